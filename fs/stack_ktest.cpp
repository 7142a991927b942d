// The attribute copies of stacked file systems, on two inodes of a bare
// test superblock.
#include <varno/fs.h>
#include <varno/fs_stack.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>

#include "vfs_test_sb.h"

KTEST(fs_stack, copies_size_and_every_attribute)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *lower = new_inode(sb);
	KT_ASSERT(lower);
	struct inode *upper = new_inode(sb);
	if (!upper) {
		iput(lower);
		KT_ASSERT(upper);
	}
	lower->i_mode = S_IFCHR | 0640;
	lower->i_uid = KUIDT_INIT(7);
	lower->i_gid = KGIDT_INIT(8);
	lower->i_rdev = MKDEV(4, 5);
	lower->i_atime = {11, 1};
	lower->i_mtime = {12, 2};
	lower->i_ctime = {13, 3};
	lower->i_blkbits = 9;
	lower->i_flags = S_APPEND;
	set_nlink(lower, 3);
	i_size_write(lower, 123456);
	lower->i_blocks = 242;

	fsstack_copy_inode_size(upper, lower);
	KT_EXPECT_EQ(i_size_read(upper), static_cast<loff_t>(123456));
	KT_EXPECT_EQ(upper->i_blocks, 242ULL);
	// The size copy leaves the attributes alone.
	KT_EXPECT(upper->i_mode != lower->i_mode);

	fsstack_copy_attr_all(upper, lower);
	KT_EXPECT_EQ(upper->i_mode, lower->i_mode);
	KT_EXPECT(uid_eq(upper->i_uid, lower->i_uid));
	KT_EXPECT(gid_eq(upper->i_gid, lower->i_gid));
	KT_EXPECT_EQ(upper->i_rdev, lower->i_rdev);
	KT_EXPECT_EQ(upper->i_atime.tv_sec, 11L);
	KT_EXPECT_EQ(upper->i_mtime.tv_nsec, 2L);
	KT_EXPECT_EQ(upper->i_ctime.tv_sec, 13L);
	KT_EXPECT_EQ(upper->i_blkbits, 9U);
	KT_EXPECT_EQ(upper->i_flags, static_cast<unsigned int>(S_APPEND));
	KT_EXPECT_EQ(upper->i_nlink, 3U);
	iput(upper);
	iput(lower);
}
