// The batch commands on tblk (discard, write-same, zero-out), block
// commands issued from inside the kernel and through the 32-bit entry,
// freezing without a file system, and the minimum block size.
#include <uapi/varno/blk_ioctl.h>
#include <uapi/varno/hdreg.h>
#include <varno/bio.h>
#include <varno/err.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/uaccess.h>

#include "blk.h"
#include "tblk_test_disk.h"

namespace {

using LibDisk = TblkTestDisk;

tblk_config lib_config(unsigned int capacity = 2048)
{
	tblk_config cfg = tblk_basic_config(capacity);
	// Commands reach the disk in the order they were issued.
	cfg.elevator = "noop";
	return cfg;
}

// Reads `bytes` at `sector` into page through a bio.
int read_back(struct block_device *bdev, sector_t sector, struct page *page, unsigned int bytes)
{
	return ktest_page_io(bdev, READ, sector, page, bytes);
}

int write_out(struct block_device *bdev, sector_t sector, struct page *page, unsigned int bytes)
{
	return ktest_page_io(bdev, WRITE, sector, page, bytes);
}

bool zero(const unsigned char *p, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

} // namespace

KTEST(block_lib, unsupported_commands_issue_nothing)
{
	LibDisk plain(lib_config());
	KT_ASSERT(plain.ok());
	unsigned int before = plain.logged();
	KT_EXPECT_EQ(blkdev_issue_discard(plain.bdev(), 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
	KT_EXPECT_EQ(blkdev_issue_write_same(plain.bdev(), 0, 8, GFP_KERNEL, zero_page()), -EOPNOTSUPP);
	KT_EXPECT_EQ(plain.logged(), before);

	tblk_config cfg = lib_config();
	cfg.max_discard_sectors = 64;
	LibDisk discard_only(cfg);
	KT_ASSERT(discard_only.ok());
	before = discard_only.logged();
	KT_EXPECT_EQ(blkdev_issue_discard(discard_only.bdev(), 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
	KT_EXPECT_EQ(discard_only.logged(), before);
	KT_EXPECT_EQ(blkdev_issue_discard(discard_only.bdev(), 0, 8, GFP_KERNEL, 0), 0);
	KT_EXPECT_EQ(discard_only.logged(), before + 1);
}

KTEST(block_lib, zeroout_without_write_same_writes_the_zero_page)
{
	LibDisk disk(lib_config());
	KT_ASSERT(disk.ok());
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	auto *data = static_cast<unsigned char *>(page_address(page));
	memset(data, 0xa5, PAGE_SIZE);
	for (sector_t s = 100; s < 132; s += 8)
		KT_EXPECT_EQ(write_out(disk.bdev(), s, page, PAGE_SIZE), 0);
	unsigned int before = disk.logged();
	// 20 sectors: one write bio of 8 + 8 + 4 sectors.
	KT_EXPECT_EQ(blkdev_issue_zeroout(disk.bdev(), 101, 20, GFP_KERNEL), 0);
	KT_EXPECT_EQ(disk.logged(), before + 1);
	struct tblk_cmd c = disk.last();
	KT_EXPECT_EQ(c.sector, 101U);
	KT_EXPECT_EQ(c.bytes, 20U * 512);
	KT_EXPECT(c.flags & REQ_WRITE);
	KT_EXPECT_EQ(read_back(disk.bdev(), 100, page, PAGE_SIZE), 0);
	KT_EXPECT_EQ(data[0], 0xa5);
	KT_EXPECT(zero(data + 512, PAGE_SIZE - 512));
	KT_EXPECT_EQ(read_back(disk.bdev(), 116, page, PAGE_SIZE), 0);
	KT_EXPECT(zero(data, 5 * 512)); // 116 .. 120
	KT_EXPECT_EQ(data[5 * 512], 0xa5);
	__free_page(page);
}

KTEST(block_lib, write_same_repeats_one_block_and_serves_zeroout)
{
	tblk_config cfg = lib_config();
	cfg.max_write_same_sectors = 16;
	LibDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	auto *data = static_cast<unsigned char *>(page_address(page));
	for (unsigned int i = 0; i < 512; i++)
		data[i] = static_cast<unsigned char>(i * 7);
	unsigned int before = disk.logged();
	KT_EXPECT_EQ(blkdev_issue_write_same(disk.bdev(), 40, 24, GFP_KERNEL, page), 0);
	struct tblk_cmd cmds[4];
	unsigned int n = disk.since(before, cmds, 4);
	unsigned int bytes = 0;
	for (unsigned int i = 0; i < n; i++) {
		KT_EXPECT(cmds[i].flags & REQ_WRITE_SAME);
		bytes += cmds[i].bytes;
	}
	KT_EXPECT(n >= 1 && cmds[0].sector == 40);
	KT_EXPECT_EQ(bytes, 24U * 512);
	memset(data, 0, PAGE_SIZE);
	KT_EXPECT_EQ(read_back(disk.bdev(), 56, page, PAGE_SIZE), 0);
	KT_EXPECT(data[1] == 7 && data[511] == static_cast<unsigned char>(511 * 7) && data[512 + 1] == 7);
	KT_EXPECT_EQ(blkdev_issue_zeroout(disk.bdev(), 40, 24, GFP_KERNEL), 0);
	KT_EXPECT(disk.last().flags & REQ_WRITE_SAME);
	KT_EXPECT_EQ(read_back(disk.bdev(), 56, page, PAGE_SIZE), 0);
	KT_EXPECT(zero(data, PAGE_SIZE));
	__free_page(page);
}

KTEST(block_lib, kernel_issued_commands_have_no_open_mode)
{
	LibDisk disk(lib_config());
	KT_ASSERT(disk.ok());
	u64 size = 0;
	KT_EXPECT_EQ(ioctl_by_bdev(disk.bdev(), BLKGETSIZE64, reinterpret_cast<unsigned long>(&size)), 0);
	KT_EXPECT_EQ(size, 2048ULL * 512);
	struct hd_geometry geo;
	memset(&geo, 0xff, sizeof(geo));
	KT_EXPECT_EQ(ioctl_by_bdev(disk.bdev(), HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo)), 0);
	KT_EXPECT(geo.heads == 64 && geo.sectors == 32 && geo.cylinders == 1 && geo.start == 0);
	u64 range[2] = {0, 4096};
	KT_EXPECT_EQ(ioctl_by_bdev(disk.bdev(), BLKZEROOUT, reinterpret_cast<unsigned long>(range)), -EBADF);
}

KTEST(block_lib, the_32_bit_entry_writes_32_bit_records)
{
	LibDisk disk(lib_config());
	KT_ASSERT(disk.ok());
	struct file file = {};
	file.f_mapping = disk.bdev()->bd_inode->i_mapping;
	file.f_mode = FMODE_READ | FMODE_WRITE;
	KernelAddrLimitGuard kernel_ds;
	const auto call = [&](unsigned int cmd, void *arg) {
		const auto a = reinterpret_cast<unsigned long>(arg);
		return compat_blkdev_ioctl_widened(&file, cmd, a, a);
	};

	unsigned char buf[16];
	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(call(HDIO_GETGEO, buf), 0);
	KT_EXPECT(buf[0] == 64 && buf[1] == 32 && buf[4] == 0 && buf[7] == 0 && buf[8] == 0xee); // 8 bytes

	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(call(BLKBSZGET_32, buf), 0);
	s32 bsz;
	memcpy(&bsz, buf, 4);
	KT_EXPECT_EQ(bsz, static_cast<s32>(disk.bdev()->bd_block_size));
	KT_EXPECT_EQ(buf[4], 0xee);

	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(call(BLKGETSIZE, buf), 0);
	u32 sectors;
	memcpy(&sectors, buf, 4);
	KT_EXPECT_EQ(sectors, 2048U);
	KT_EXPECT_EQ(buf[4], 0xee);

	u64 bytes = 0;
	KT_EXPECT_EQ(call(BLKGETSIZE64_32, &bytes), 0);
	KT_EXPECT_EQ(bytes, 2048ULL * 512);

	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(call(BLKSECTGET, buf), 0);
	KT_EXPECT_EQ(buf[2], 0xee);

	// A CD or floppy command no rule lists does not reach the driver; a
	// translated one does (tblk answers none).
	KT_EXPECT_EQ(call(0x5324, buf), -ENOIOCTLCMD);
	KT_EXPECT_EQ(call(0x0250, buf), -ENOIOCTLCMD);
	KT_EXPECT_EQ(call(0x801C0204, buf), -ENOTTY);
	KT_EXPECT_EQ(call(0x0241, buf), -ENOTTY);
	// Range commands pass unchanged; a 32-bit caller's argument keeps
	// only its low half.
	KT_EXPECT_EQ(compat_blkdev_ioctl(&file, HDIO_GETGEO, 0x100000000UL), -EINVAL);
	u64 range[2] = {100, 512};
	KT_EXPECT_EQ(call(BLKZEROOUT, range), -EINVAL);
}

KTEST(block_lib, freezing_without_a_file_system_nests)
{
	LibDisk disk(lib_config());
	KT_ASSERT(disk.ok());
	struct block_device *bdev = disk.bdev();
	KT_EXPECT(freeze_bdev(bdev) == nullptr);
	KT_EXPECT(freeze_bdev(bdev) == nullptr);
	KT_EXPECT_EQ(bdev->bd_fsfreeze_count, 2);
	KT_EXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
	KT_EXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
	KT_EXPECT_EQ(thaw_bdev(bdev, nullptr), -EINVAL);
	KT_EXPECT_EQ(bdev->bd_fsfreeze_count, 0);
}

KTEST(block_lib, the_minimum_block_size_is_the_logical_block)
{
	tblk_config cfg = lib_config();
	cfg.logical_block_size = 2048;
	cfg.physical_block_size = 2048;
	LibDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct super_block sb = {};
	sb.s_bdev = disk.bdev();
	KT_EXPECT_EQ(sb_min_blocksize(&sb, 512), 2048);
	KT_EXPECT_EQ(sb.s_blocksize, 2048UL);
	KT_EXPECT_EQ(sb_min_blocksize(&sb, 4096), 4096);
	KT_EXPECT_EQ(sb_min_blocksize(&sb, 8192), 0);
	KT_EXPECT_EQ(sb.s_blocksize, 4096UL);
}

KTEST(block_lib, discard_bios_keep_to_the_granule_grid)
{
	tblk_config cfg = lib_config();
	cfg.max_discard_sectors = 20;
	cfg.discard_granularity = 4096;
	cfg.discard_zeroes_data = true;
	LibDisk disk(cfg);
	KT_ASSERT(disk.ok());
	unsigned int zeroes = 0;
	KT_EXPECT_EQ(ioctl_by_bdev(disk.bdev(), BLKDISCARDZEROES, reinterpret_cast<unsigned long>(&zeroes)), 0);
	KT_EXPECT_EQ(zeroes, 1U);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	auto *data = static_cast<unsigned char *>(page_address(page));
	memset(data, 0x3c, PAGE_SIZE);
	for (sector_t s = 0; s < 48; s += 8)
		KT_EXPECT_EQ(write_out(disk.bdev(), s, page, PAGE_SIZE), 0);
	// At most 16 sectors a bio (20 rounded down to the granule of 8),
	// each but the last ending on the grid: 3..15, 16..31, 32..42.
	unsigned int before = disk.logged();
	KT_EXPECT_EQ(blkdev_issue_discard(disk.bdev(), 3, 40, GFP_KERNEL, 0), 0);
	struct tblk_cmd cmds[8];
	unsigned int n = disk.since(before, cmds, 8);
	KT_EXPECT_EQ(n, 3U);
	const struct {
		sector_t sector;
		unsigned int bytes;
	} want[] = {{3, 13 * 512}, {16, 16 * 512}, {32, 11 * 512}};
	for (unsigned int i = 0; i < 3 && i < n; i++) {
		KT_EXPECT_EQ(cmds[i].sector, want[i].sector);
		KT_EXPECT_EQ(cmds[i].bytes, want[i].bytes);
		KT_EXPECT(cmds[i].flags & REQ_DISCARD);
	}
	// The discarded sectors read as zeroes, their neighbours keep theirs.
	KT_EXPECT_EQ(read_back(disk.bdev(), 0, page, PAGE_SIZE), 0);
	KT_EXPECT(data[3 * 512 - 1] == 0x3c && zero(data + 3 * 512, 5 * 512));
	KT_EXPECT_EQ(read_back(disk.bdev(), 40, page, PAGE_SIZE), 0);
	KT_EXPECT(zero(data, 3 * 512) && data[3 * 512] == 0x3c);
	__free_page(page);
}

KTEST(block_lib, a_device_made_read_only_refuses_writes)
{
	tblk_config cfg = lib_config();
	cfg.read_only = true;
	struct tblk_device *dev = tblk_create(&cfg);
	KT_ASSERT(dev);
	KT_EXPECT(dev->disk->part0.policy != 0);
	struct block_device *bdev = bdget_disk(dev->disk, 0);
	if (bdev && !blkdev_get(bdev, FMODE_READ, nullptr)) {
		int ro = 0;
		KT_EXPECT_EQ(ioctl_by_bdev(bdev, BLKROGET, reinterpret_cast<unsigned long>(&ro)), 0);
		KT_EXPECT_EQ(ro, 1);
		blkdev_put(bdev, FMODE_READ);
	} else {
		KT_EXPECT(!"the read-only device opens for reading");
	}
	tblk_destroy(dev);
}

// A driver that changed the capacity has the open device's size follow at
// revalidation, and its cached pages dropped; an unchanged one is left.
KTEST(block_lib, revalidation_adopts_a_changed_capacity)
{
	LibDisk disk(lib_config());
	KT_ASSERT(disk.ok());
	struct block_device *bdev = disk.bdev();
	struct gendisk *gd = bdev->bd_disk;
	KT_EXPECT_EQ(i_size_read(bdev->bd_inode), 2048LL * 512);
	KT_EXPECT_EQ(revalidate_disk(gd), 0);
	KT_EXPECT_EQ(i_size_read(bdev->bd_inode), 2048LL * 512);

	// A cached clean page of the device goes with the change.
	struct page *page = read_mapping_page(bdev->bd_inode->i_mapping, 1, nullptr);
	KT_ASSERT(!IS_ERR(page));
	page_cache_release(page);
	KT_EXPECT(bdev->bd_inode->i_mapping->nrpages > 0);
	set_capacity(gd, 1024);
	bdev->bd_invalidated = 1;
	KT_EXPECT_EQ(revalidate_disk(gd), 0);
	KT_EXPECT_EQ(i_size_read(bdev->bd_inode), 1024LL * 512);
	KT_EXPECT_EQ(bdev->bd_invalidated, 0);
	KT_EXPECT_EQ(bdev->bd_inode->i_mapping->nrpages, 0UL);
	set_capacity(gd, 2048);
	KT_EXPECT_EQ(revalidate_disk(gd), 0);
	KT_EXPECT_EQ(i_size_read(bdev->bd_inode), 2048LL * 512);

	// Without a file system, syncing the device writes its cache.
	KT_EXPECT_EQ(__sync_blockdev(nullptr, 1), 0);
	KT_EXPECT_EQ(fsync_bdev(bdev), 0);
}

// A partition's alignment query answers the partition's own offset from
// the device's physical blocks, the whole disk the queue's.
KTEST(block_lib, a_partition_reports_its_own_alignment_offset)
{
	tblk_config cfg = lib_config();
	cfg.physical_block_size = 4096;
	LibDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	gd->flags |= GENHD_FL_EXT_DEVT; // room for partitions on a one-minor disk
	KT_ASSERT(!IS_ERR(add_partition(gd, 1, 1, 64, 0, nullptr)));
	struct block_device *part = bdget_disk(gd, 1);
	KT_ASSERT(part);
	KT_ASSERT_EQ(blkdev_get(part, FMODE_READ, nullptr), 0);
	KernelAddrLimitGuard kernel_ds;
	int off = -2;
	KT_EXPECT_EQ(blkdev_ioctl(part, FMODE_READ, BLKALIGNOFF, reinterpret_cast<unsigned long>(&off)), 0);
	// Sector 1 lies 512 bytes into a 4096-byte block: 3584 to the next.
	KT_EXPECT_EQ(off, 3584);
	off = -2;
	KT_EXPECT_EQ(blkdev_ioctl(disk.bdev(), FMODE_READ, BLKALIGNOFF, reinterpret_cast<unsigned long>(&off)), 0);
	KT_EXPECT_EQ(off, 0);
	blkdev_put(part, FMODE_READ);
	delete_partition(gd, 1);
}
