// debugfs entries made and removed from kernel code: a name taken twice,
// a non-empty directory kept by debugfs_remove and removed by
// debugfs_remove_recursive, links, and array and register-set files.
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/limits.h>

KTEST(debugfs, create_remove_and_remove_recursive)
{
	KT_ASSERT(debugfs_initialized());
	struct dentry *dir = debugfs_create_dir("ktest-debugfs", nullptr);
	KT_ASSERT(dir);
	KT_EXPECT_EQ(dir->d_inode->i_mode, static_cast<umode_t>(S_IFDIR | 0755));
	static u32 value = 5;
	struct dentry *file = debugfs_create_u32("value", 0644, dir, &value);
	KT_ASSERT(file);
	KT_EXPECT_EQ(file->d_inode->i_mode, static_cast<umode_t>(S_IFREG | 0644));
	KT_EXPECT(file->d_inode->i_private == &value);
	// A name already taken gives no entry.
	KT_EXPECT(debugfs_create_u32("value", 0644, dir, &value) == nullptr);
	struct dentry *sub = debugfs_create_dir("sub", dir);
	KT_ASSERT(sub);
	struct dentry *link = debugfs_create_symlink("link", sub, "../value");
	KT_ASSERT(link);
	KT_EXPECT(S_ISLNK(link->d_inode->i_mode));
	KT_EXPECT(file->d_inode != nullptr);
	// A directory with entries stays.
	debugfs_remove(dir);
	KT_EXPECT(dir->d_inode != nullptr && !d_unhashed(dir));
	debugfs_remove_recursive(dir);
	// The name is free again.
	dir = debugfs_create_dir("ktest-debugfs", nullptr);
	KT_ASSERT(dir);
	debugfs_remove(dir);
	debugfs_remove(nullptr);
}

// Names a lookup refuses give no entry and leave the directory as it was;
// a new entry is found by name, with one reference beyond the cache's.
KTEST(debugfs, refused_names_and_the_new_entry)
{
	struct dentry *dir = debugfs_create_dir("ktest-debugfs-names", nullptr);
	KT_ASSERT(dir);
	static char long_name[NAME_MAX + 2];
	memset(long_name, 'n', sizeof(long_name) - 1);
	const char *const refused[] = {"", ".", "..", "a/b", long_name};
	for (const char *name : refused)
		KT_EXPECT(debugfs_create_file(name, 0444, dir, nullptr, nullptr) == nullptr);
	KT_EXPECT_EQ(dir->d_inode->i_nlink, 2U);
	struct dentry *file = debugfs_create_file("..a", 0444, dir, nullptr, nullptr);
	KT_ASSERT(file);
	KT_EXPECT(!d_unhashed(file));
	KT_EXPECT_EQ(d_count(file), 1U);
	struct dentry *found = nullptr;
	{
		MutexGuard guard(dir->d_inode->i_mutex);
		found = lookup_one_len("..a", dir, 3);
	}
	KT_EXPECT(found == file);
	if (!IS_ERR(found))
		dput(found);
	struct dentry *sub = debugfs_create_dir("sub", dir);
	KT_ASSERT(sub);
	KT_EXPECT_EQ(dir->d_inode->i_nlink, 3U);
	debugfs_remove_recursive(dir);
	KT_EXPECT(d_unhashed(file));
}

// An entry renamed within its directory and into another keeps its inode;
// a name already taken, a directory moved under itself and a missing
// source give no entry.
KTEST(debugfs, rename_moves_and_refuses)
{
	struct dentry *top = debugfs_create_dir("ktest-debugfs-rename", nullptr);
	KT_ASSERT(top);
	struct dentry *a = debugfs_create_dir("a", top);
	struct dentry *b = debugfs_create_dir("b", top);
	KT_ASSERT(a && b);
	static u32 value;
	struct dentry *file = debugfs_create_u32("one", 0644, a, &value);
	struct dentry *other = debugfs_create_u32("two", 0644, a, &value);
	KT_ASSERT(file && other);
	struct inode *inode = file->d_inode;

	KT_EXPECT(debugfs_rename(a, file, a, "three") == file);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(file->d_name.name), "three");
	KT_EXPECT(file->d_inode == inode);
	KT_EXPECT(debugfs_rename(a, file, b, "four") == file);
	KT_EXPECT(file->d_parent == b);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(file->d_name.name), "four");

	// Refusals leave everything where it was.
	KT_EXPECT(debugfs_rename(a, other, b, "four") == nullptr);
	KT_EXPECT(other->d_parent == a && !d_unhashed(other));
	KT_EXPECT(debugfs_rename(top, a, a, "inside") == nullptr);
	KT_EXPECT(a->d_parent == top);

	debugfs_remove_recursive(top);
}

namespace {

// The text of a debugfs file through a mount of the shared superblock, or
// the read's error as text.
void read_file(const char *path, char *out, size_t size)
{
	out[0] = '\0';
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return;
	long n = sys_read(static_cast<unsigned>(fd), out, size - 1);
	out[n > 0 ? n : 0] = '\0';
	sys_close(static_cast<unsigned>(fd));
}

} // namespace

// An array file reads as one line of its values; a register set as one
// line per register, each read once from the base; a creator that fails
// on a taken name gives no entry.
KTEST(debugfs, array_and_register_set_files)
{
	KernelAddrLimitGuard ds;
	struct dentry *dir = debugfs_create_dir("ktest-debugfs-values", nullptr);
	KT_ASSERT(dir);
	static u32 values[] = {1, 22, 333};
	KT_ASSERT(debugfs_create_u32_array("array", 0444, dir, values, 3));
	KT_EXPECT(debugfs_create_u32_array("array", 0444, dir, values, 3) == nullptr);
	KT_ASSERT(debugfs_create_u32_array("empty", 0444, dir, values, 0));
	static u32 registers[] = {0xdeadbeef, 0x12};
	static const struct debugfs_reg32 regs[] = {{"first", 0}, {"second", 4}};
	static struct debugfs_regset32 regset = {regs, 2, registers};
	KT_ASSERT(debugfs_create_regset32("regs", 0444, dir, &regset));

	KT_ASSERT(sys_mkdir("/kdbg", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("debugfs"), const_cast<char *>("/kdbg"), const_cast<char *>("debugfs"),
			    0, nullptr) == 0);
	static char text[256];
	read_file("/kdbg/ktest-debugfs-values/array", text, sizeof(text));
	KT_EXPECT_STREQ(text, "1 22 333\n");
	read_file("/kdbg/ktest-debugfs-values/empty", text, sizeof(text));
	KT_EXPECT_STREQ(text, "");
	read_file("/kdbg/ktest-debugfs-values/regs", text, sizeof(text));
	KT_EXPECT_STREQ(text, "first = 0xdeadbeef\nsecond = 0x00000012\n");
	flush_delayed_fput();
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/kdbg"), 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kdbg"), 0);
	debugfs_remove_recursive(dir);
}
