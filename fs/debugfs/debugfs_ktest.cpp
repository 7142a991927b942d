// debugfs entries made and removed from kernel code: a name taken twice,
// a non-empty directory kept by debugfs_remove and removed by
// debugfs_remove_recursive, and links.
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/stat.h>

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
