// The simple file-system library: a file system built from a table of
// files, the cache directory listing with its cursor and seeks, the buffer
// copies, transaction files and number attribute files.
#include <varno/err.h>
#include <varno/errno.h>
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
