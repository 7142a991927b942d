// The simple file-system library: a file system built from a table of
// files, the cache directory listing with its cursor and seeks, the buffer
// copies, transaction files, number attribute files, the generic fsync
// and the generic file-handle decoders.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/exportfs.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/libfs.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

namespace {

const struct file_operations table_fops = {};

const struct tree_descr table_files[] = {
	{nullptr, nullptr, 0},
	{"one", &table_fops, 0444},
	{"two", &table_fops, 0600},
	{nullptr, nullptr, 0},
	{"four", &table_fops, 0640},
	{"", nullptr, 0},
};

int table_fill(struct super_block *sb, void *, int)
{
	return simple_fill_super(sb, 0x7461626c, table_files);
}

struct dentry *table_mount(struct file_system_type *t, int flags, const char *, void *data)
{
	return mount_nodev(t, flags, data, table_fill);
}

struct file_system_type table_fs = {
	.name = "libfs_ktest",
	.mount = table_mount,
	.kill_sb = kill_litter_super,
};
bool table_registered;

// The next entry's name through a 24-byte buffer (one short entry per
// call); "" at the end.
void next_name(long fd, char *out)
{
	alignas(8) char buf[24];
	out[0] = '\0';
	long n = sys_getdents64(static_cast<unsigned>(fd), reinterpret_cast<struct varno_dirent64 *>(buf), sizeof(buf));
	if (n > 0)
		strcpy(out, reinterpret_cast<struct varno_dirent64 *>(buf)->d_name);
}

} // namespace

KTEST(libfs, table_file_system_and_listing)
{
	KernelAddrLimitGuard ds;
	if (!table_registered) {
		KT_ASSERT(register_filesystem(&table_fs) == 0);
		table_registered = true;
	}
	KT_ASSERT(sys_mkdir("/lkt", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("x"), const_cast<char *>("/lkt"), const_cast<char *>("libfs_ktest"), 0,
			    nullptr) == 0);
	struct stat st;
	KT_ASSERT(sys_newlstat("/lkt", &st) == 0);
	KT_EXPECT_EQ(st.st_ino, 1ul);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
	KT_EXPECT_EQ(st.st_nlink, 2ul);
	// Index 1 is warned about and made all the same, with the root's
	// number.
	KT_ASSERT(sys_newlstat("/lkt/one", &st) == 0);
	KT_EXPECT_EQ(st.st_ino, 1ul);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
	KT_ASSERT(sys_newlstat("/lkt/four", &st) == 0);
	KT_EXPECT_EQ(st.st_ino, 4ul);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
	KT_EXPECT_EQ(sys_newlstat("/lkt/three", &st), -ENOENT);

	long fd = sys_open("/lkt", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(fd >= 0);
	char name[32];
	// A buffer that fills after "." resumes with "..".
	next_name(fd, name);
	KT_EXPECT_STREQ(name, ".");
	next_name(fd, name);
	KT_EXPECT_STREQ(name, "..");
	int children = 0;
	for (;;) {
		next_name(fd, name);
		if (!name[0])
			break;
		children++;
		KT_EXPECT(!strcmp(name, "one") || !strcmp(name, "two") || !strcmp(name, "four"));
	}
	KT_EXPECT_EQ(children, 3);
	// Position 2 is the first child again; beyond the children, the end.
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 2, SEEK_SET), 2);
	next_name(fd, name);
	KT_EXPECT(name[0] && strcmp(name, ".") && strcmp(name, ".."));
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 40, SEEK_SET), 40);
	next_name(fd, name);
	KT_EXPECT_STREQ(name, "");
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_END), -EINVAL);
	sys_close(static_cast<unsigned>(fd));
	flush_delayed_fput();

	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/lkt"), 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/lkt"), 0);
}

KTEST(libfs, buffer_copies)
{
	KernelAddrLimitGuard ds;
	const char src[] = "0123456789";
	char dst[16];
	loff_t pos = -1;
	KT_EXPECT_EQ(simple_read_from_buffer(dst, 4, &pos, src, 10), -EINVAL);
	pos = 10;
	KT_EXPECT_EQ(simple_read_from_buffer(dst, 4, &pos, src, 10), 0);
	pos = 8;
	memset(dst, 0, sizeof(dst));
	KT_EXPECT_EQ(simple_read_from_buffer(dst, 4, &pos, src, 10), 2);
	KT_EXPECT_EQ(pos, 10);
	KT_EXPECT(memcmp(dst, "89", 2) == 0);
	pos = 3;
	KT_EXPECT_EQ(simple_write_to_buffer(dst, 6, &pos, "abcdef", 6), 3);
	KT_EXPECT(memcmp(dst + 3, "abc", 3) == 0);
	pos = 0;
	KT_EXPECT_EQ(memory_read_from_buffer(dst, 0, &pos, src, 10), 0);
	KT_EXPECT_EQ(memory_read_from_buffer(dst, 16, &pos, src, 10), 10);
	KT_EXPECT_EQ(pos, 10);
}

KTEST(libfs, transaction_files)
{
	KernelAddrLimitGuard ds;
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KT_ASSERT(f);
	char *big = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KT_EXPECT_EQ(PTR_ERR(simple_transaction_get(f, big, 4088)), -EFBIG);
	char *data = simple_transaction_get(f, "ping", 4);
	KT_ASSERT(!IS_ERR(data));
	KT_EXPECT(memcmp(data, "ping", 4) == 0);
	KT_EXPECT_EQ(PTR_ERR(simple_transaction_get(f, "again", 5)), -EBUSY);
	char reply[16];
	loff_t pos = 0;
	KT_EXPECT_EQ(simple_transaction_read(f, reply, sizeof(reply), &pos), 0);
	memcpy(data, "pong!", 5);
	simple_transaction_set(f, 5);
	KT_EXPECT_EQ(simple_transaction_read(f, reply, sizeof(reply), &pos), 5);
	KT_EXPECT(memcmp(reply, "pong!", 5) == 0);
	simple_transaction_release(nullptr, f);
	kfree(big);
	kfree(f);
}

namespace {

u64 attr_value = 42;
int attr_gets;

int attr_get(void *data, u64 *val)
{
	attr_gets++;
	*val = *static_cast<u64 *>(data);
	return 0;
}

int attr_set(void *data, u64 val)
{
	*static_cast<u64 *>(data) = val;
	return 0;
}

} // namespace

KTEST(libfs, number_attribute_files)
{
	KernelAddrLimitGuard ds;
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KT_ASSERT(inode && f);
	inode->i_private = &attr_value;
	KT_ASSERT(simple_attr_open(inode, f, attr_get, attr_set, "%llu\n") == 0);

	// Read in two pieces: one consistent value, one call of get.
	char buf[16];
	memset(buf, 0, sizeof(buf));
	loff_t pos = 0;
	attr_gets = 0;
	KT_EXPECT_EQ(simple_attr_read(f, buf, 1, &pos), 1);
	attr_value = 7;
	KT_EXPECT_EQ(simple_attr_read(f, buf + 1, sizeof(buf) - 2, &pos), 2);
	KT_EXPECT_STREQ(buf, "42\n");
	KT_EXPECT_EQ(attr_gets, 1);

	KT_EXPECT_EQ(simple_attr_write(f, "0x10", 4, &pos), 4);
	KT_EXPECT_EQ(attr_value, 16u);
	const char digits[] = "123456789012345678901234567890";
	KT_EXPECT_EQ(simple_attr_write(f, digits, 30, &pos), 30);
	// The first 23 digits, modulo 2 to the 64 (the conversion does not
	// check for overflow).
	KT_EXPECT_EQ(attr_value, static_cast<u64>(4807115922877859019ULL));
	simple_attr_release(inode, f);

	KT_ASSERT(simple_attr_open(inode, f, nullptr, nullptr, "%llu\n") == 0);
	pos = 0;
	KT_EXPECT_EQ(simple_attr_read(f, buf, sizeof(buf), &pos), -EACCES);
	KT_EXPECT_EQ(simple_attr_write(f, "1", 1, &pos), -EACCES);
	simple_attr_release(inode, f);
	kfree(f);
	kfree(inode);
}

namespace {

const struct tree_descr sync_files[] = {
	{nullptr, nullptr, 0},
	{nullptr, nullptr, 0},
	{"file", &table_fops, 0644},
	{"", nullptr, 0},
};

int inodes_written;

int count_write_inode(struct inode *, struct writeback_control *)
{
	inodes_written++;
	return 0;
}

const struct super_operations sync_super_operations = {
	.write_inode = count_write_inode,
	.statfs = simple_statfs,
};

int sync_fill(struct super_block *sb, void *, int)
{
	int err = simple_fill_super(sb, 0x73796e63, sync_files);
	if (!err)
		sb->s_op = &sync_super_operations;
	return err;
}

struct dentry *sync_mount(struct file_system_type *t, int flags, const char *, void *data)
{
	return mount_nodev(t, flags, data, sync_fill);
}

struct file_system_type sync_fs = {
	.name = "libfs_sync_ktest",
	.mount = sync_mount,
	.kill_sb = kill_litter_super,
};
bool sync_registered;

} // namespace

// A data sync writes the inode only for data-sync dirt; a full sync for
// any dirt; a clean inode is not written at all.
KTEST(libfs, fsync_writes_the_inode_by_its_dirt)
{
	KernelAddrLimitGuard ds;
	if (!sync_registered) {
		KT_ASSERT(register_filesystem(&sync_fs) == 0);
		sync_registered = true;
	}
	KT_ASSERT(sys_mkdir("/lkf", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("x"), const_cast<char *>("/lkf"),
			    const_cast<char *>("libfs_sync_ktest"), 0, nullptr) == 0);
	long fd = sys_open("/lkf/file", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	struct file *file = fget(static_cast<unsigned>(fd));
	KT_ASSERT(file);
	struct inode *inode = file_inode(file);

	inodes_written = 0;
	KT_EXPECT_EQ(__generic_file_fsync(file, 0, LLONG_MAX, 0), 0);
	KT_EXPECT_EQ(inodes_written, 0);
	mark_inode_dirty_sync(inode);
	KT_EXPECT_EQ(__generic_file_fsync(file, 0, LLONG_MAX, 1), 0);
	KT_EXPECT_EQ(inodes_written, 0);
	KT_EXPECT(inode->i_state & I_DIRTY_SYNC);
	KT_EXPECT_EQ(__generic_file_fsync(file, 0, LLONG_MAX, 0), 0);
	KT_EXPECT_EQ(inodes_written, 1);
	KT_EXPECT(!(inode->i_state & I_DIRTY));
	__mark_inode_dirty(inode, I_DIRTY_DATASYNC);
	// No device under this file system: nothing to flush after the inode.
	KT_EXPECT_EQ(generic_file_fsync(file, 0, LLONG_MAX, 1), 0);
	KT_EXPECT_EQ(inodes_written, 2);

	fput(file);
	sys_close(static_cast<unsigned>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/lkf"), 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/lkf"), 0);
}

namespace {

struct handle_lookup {
	u64 ino;
	u32 gen;
	int calls;
} last_lookup;

// Hands out the root of the super block whatever number is asked for.
struct inode *lookup_root(struct super_block *sb, u64 ino, u32 gen)
{
	last_lookup.ino = ino;
	last_lookup.gen = gen;
	last_lookup.calls++;
	return igrab(sb->s_root->d_inode);
}

} // namespace

KTEST(libfs, generic_handles_decode_by_type_and_length)
{
	KernelAddrLimitGuard ds;
	if (!table_registered) {
		KT_ASSERT(register_filesystem(&table_fs) == 0);
		table_registered = true;
	}
	KT_ASSERT(sys_mkdir("/lkh", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("x"), const_cast<char *>("/lkh"), const_cast<char *>("libfs_ktest"), 0,
			    nullptr) == 0);
	long fd = sys_open("/lkh", O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(fd >= 0);
	struct file *dir = fget(static_cast<unsigned>(fd));
	KT_ASSERT(dir);
	struct super_block *sb = file_inode(dir)->i_sb;
	struct fid fid = {};
	fid.i32.ino = 11;
	fid.i32.gen = 12;
	fid.i32.parent_ino = 13;
	fid.i32.parent_gen = 14;

	last_lookup = {};
	KT_EXPECT(generic_fh_to_dentry(sb, &fid, 1, FILEID_INO32_GEN, lookup_root) == nullptr);
	KT_EXPECT(generic_fh_to_parent(sb, &fid, 2, FILEID_INO32_GEN_PARENT, lookup_root) == nullptr);
	KT_EXPECT_EQ(last_lookup.calls, 0);

	struct dentry *found = generic_fh_to_dentry(sb, &fid, 2, FILEID_INO32_GEN, lookup_root);
	KT_EXPECT(found == sb->s_root);
	KT_EXPECT(last_lookup.ino == 11 && last_lookup.gen == 12);
	if (!IS_ERR_OR_NULL(found))
		dput(found);
	found = generic_fh_to_parent(sb, &fid, 4, FILEID_INO32_GEN_PARENT, lookup_root);
	KT_EXPECT(found == sb->s_root);
	KT_EXPECT(last_lookup.ino == 13 && last_lookup.gen == 14);
	if (!IS_ERR_OR_NULL(found))
		dput(found);
	// Three words: the parent without its generation.
	found = generic_fh_to_parent(sb, &fid, 3, FILEID_INO32_GEN_PARENT, lookup_root);
	KT_EXPECT(last_lookup.ino == 13 && last_lookup.gen == 0);
	if (!IS_ERR_OR_NULL(found))
		dput(found);
	KT_EXPECT_EQ(last_lookup.calls, 3);

	// Types the library does not know are stale without a lookup.
	KT_EXPECT_EQ(PTR_ERR(generic_fh_to_dentry(sb, &fid, 4, 0x81, lookup_root)), -ESTALE);
	KT_EXPECT_EQ(PTR_ERR(generic_fh_to_parent(sb, &fid, 4, FILEID_INO32_GEN, lookup_root)), -ESTALE);
	KT_EXPECT_EQ(last_lookup.calls, 3);

	fput(dir);
	sys_close(static_cast<unsigned>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/lkh"), 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/lkh"), 0);
}
