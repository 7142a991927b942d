// Comparing a stored attribute with a value, on a tmpfs file.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xattr.h>

KTEST(xattr, compare_tells_equal_from_different_and_unreadable)
{
	struct file *file = shmem_file_setup("ktest-xattr", 0, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	struct dentry *dentry = file->f_path.dentry;
	KT_ASSERT_EQ(vfs_setxattr(dentry, "trusted.k", "abc", 3, XATTR_CREATE), 0);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.k", "abc", 3, GFP_KERNEL), 0);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.k", "abd", 3, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.k", "ab", 2, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.k", "abcd", 4, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.missing", "abc", 3, GFP_KERNEL), -ENODATA);
	// An empty value is a value.
	KT_ASSERT_EQ(vfs_setxattr(dentry, "trusted.empty", nullptr, 0, 0), 0);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.empty", "", 0, GFP_KERNEL), 0);
	KT_EXPECT_EQ(vfs_xattr_cmp(dentry, "trusted.empty", "a", 1, GFP_KERNEL), -EINVAL);
	// The grown buffer comes back with the value and a terminator.
	char *value = nullptr;
	KT_EXPECT_EQ(vfs_getxattr_alloc(dentry, "trusted.k", &value, 0, GFP_KERNEL), 3L);
	KT_ASSERT(value);
	KT_EXPECT_EQ(memcmp(value, "abc", 4), 0);
	kfree(value);
	fput(file);
}
