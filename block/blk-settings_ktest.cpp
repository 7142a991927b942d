// Stacking a member disk or partition onto a virtual device's limits: the
// partition's start counts towards the member's alignment, and a member
// that cannot be aligned is logged against the virtual disk.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/tblk.h>

#include "tblk_test_disk.h"

namespace {

// A member with 4096-byte physical blocks, so only every eighth sector
// starts an aligned block.
tblk_config member_config()
{
	tblk_config cfg = tblk_basic_config(2048);
	cfg.physical_block_size = 4096;
	return cfg;
}

} // namespace

KTEST(blk_settings, member_stacked_at_odd_sector_then_misaligned_one)
{
	TblkTestDisk member(member_config());
	KT_ASSERT(member.ok());
	struct queue_limits top;
	blk_set_stacking_limits(&top);
	KT_EXPECT_EQ(bdev_stack_limits(&top, member.bdev(), 7), 0);
	KT_EXPECT_EQ(top.alignment_offset, 512U);
	KT_EXPECT_EQ(top.physical_block_size, 4096U);
	KT_EXPECT_EQ(top.misaligned, 0);
	KT_EXPECT_EQ(bdev_stack_limits(&top, member.bdev(), 8), -1);
	KT_EXPECT_EQ(top.misaligned, 1);
}

KTEST(blk_settings, partition_start_counts_towards_alignment)
{
	TblkTestDisk member(member_config());
	KT_ASSERT(member.ok());
	struct gendisk *gd = member.disk();
	gd->flags |= GENHD_FL_EXT_DEVT; // room for a partition on a one-minor disk
	struct hd_struct *p1 = add_partition(gd, 1, 7, 128, 0, nullptr);
	KT_ASSERT(!IS_ERR(p1));
	struct block_device *part = bdget_disk(gd, 1);
	KT_ASSERT(part);
	KT_ASSERT_EQ(blkdev_get(part, FMODE_READ, nullptr), 0);
	struct queue_limits top;
	blk_set_stacking_limits(&top);
	// Offset 0 in a partition starting at sector 7 is sector 7 of the disk.
	int ret = bdev_stack_limits(&top, part, 0);
	blkdev_put(part, FMODE_READ);
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT_EQ(top.alignment_offset, 512U);
}

KTEST(blk_settings, misaligned_member_is_logged_against_the_disk)
{
	TblkTestDisk virt(tblk_basic_config(2048));
	TblkTestDisk member(member_config());
	KT_ASSERT(virt.ok() && member.ok());
	char want[96];
	snprintf(want, sizeof(want), "%s: Warning: Device %s is misaligned", virt.disk()->disk_name,
		 member.disk()->disk_name);
	blk_set_stacking_limits(&virt.q()->limits);
	unsigned long long seq = ktest_log_seq();
	// Bytes: sector 7, then sector 8 of the member.
	disk_stack_limits(virt.disk(), member.bdev(), 7 * 512);
	KT_EXPECT_EQ(ktest_log_records_since(seq, want), 0);
	disk_stack_limits(virt.disk(), member.bdev(), 8 * 512);
	KT_EXPECT_EQ(ktest_log_records_since(seq, want), 1);
	KT_EXPECT_EQ(virt.q()->limits.misaligned, 1);
}
