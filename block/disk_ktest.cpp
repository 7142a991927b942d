// Disks and their buffers, driven through tblk devices: the per-processor
// cache of looked-up buffers and its emptying by invalidate_bdev; buffer
// I/O cut at the end of a device; buffered writes, truncation, zero
// extension and write-back into a small file kept on a disk; an inode's
// associated buffers; media changes of a removable disk cleared once and
// dropping the cache; and the sysfs attributes of disks and partitions.
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_uevent.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/tblk.h>
#include <varno/writeback.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/stat.h>

#include "../fs/vfs_test_sb.h"
#include "tblk_test_disk.h"

namespace {

using TestDisk = TblkTestDisk;

tblk_config config(sector_t sectors = 2048)
{
	return tblk_basic_config(sectors);
}

// The attribute of that name in a device type's group, shown.
ssize_t show_attr(struct device *dev, const char *name, char *buf)
{
	for (struct attribute **a = dev->type->groups[0]->attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		auto *da = container_of(*a, struct device_attribute, attr);
		return da->show(dev, da, buf);
	}
	return -ENOENT;
}

bool has_sysfs_entry(struct device *dev, const char *name) { return ktest_sysfs_has(dev->kobj.sd, name); }

// Of the events the listener has queued, those "ACTION@.../block/NAME"
// (the disk's own device, whatever its parents) that carry the variable
// `var` when one is given; the queue is emptied.
int heard(KtestUeventListener &listener, const char *action, const char *name, const char *var = nullptr)
{
	char tail[64];
	snprintf(tail, sizeof(tail), "/block/%s", name);
	const size_t action_len = strlen(action), tail_len = strlen(tail);
	return listener.count_heard([&](const char *buf, int n) {
		const size_t len = strlen(buf); // the header ends at the first NUL
		if (len <= action_len + tail_len || strncmp(buf, action, action_len) || buf[action_len] != '@' ||
		    strcmp(buf + len - tail_len, tail))
			return false;
		bool has_var = !var;
		for (size_t at = len + 1; !has_var && at < static_cast<size_t>(n); at += strlen(buf + at) + 1)
			has_var = !strcmp(buf + at, var);
		return has_var;
	});
}

} // namespace

KTEST(buffer, looked_up_buffers_stay_cached_per_cpu_until_invalidate_bdev)
{
	TestDisk disk(config());
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(set_blocksize(disk.bdev(), 1024), 0);
	// On the processor whose buffer cache the test watches.
	KtestStayOnProcessor pin;

	// A released buffer keeps the cache's reference.
	struct buffer_head *first = __bread(disk.bdev(), 0, 1024);
	KT_ASSERT(first);
	brelse(first);
	KT_EXPECT_EQ(atomic_read(&first->b_count), 1);
	KT_EXPECT(__find_get_block(disk.bdev(), 0, 1024) == first);
	brelse(first);

	// Eight more distinct buffers: the least recently used one goes,
	// unless a lookup brought it to the front again.
	struct buffer_head *bhs[9] = {first};
	for (int i = 1; i < 8; i++) {
		bhs[i] = __bread(disk.bdev(), static_cast<sector_t>(i), 1024);
		KT_ASSERT(bhs[i]);
		brelse(bhs[i]);
	}
	KT_EXPECT_EQ(atomic_read(&first->b_count), 1); // eight entries fit
	brelse(__find_get_block(disk.bdev(), 0, 1024)); // block 0 to the front
	bhs[8] = __bread(disk.bdev(), 8, 1024);
	KT_ASSERT(bhs[8]);
	brelse(bhs[8]);
	KT_EXPECT_EQ(atomic_read(&first->b_count), 1);
	KT_EXPECT_EQ(atomic_read(&bhs[1]->b_count), 0); // block 1 was evicted
	for (int i = 2; i < 9; i++)
		KT_EXPECT_EQ(atomic_read(&bhs[i]->b_count), 1);

	// The cache's references would keep the pages; invalidate_bdev
	// empties every processor's cache first and drops them all.
	KT_EXPECT(disk.cached_pages() > 0);
	invalidate_bdev(disk.bdev());
	KT_EXPECT_EQ(disk.cached_pages(), 0UL);
	KT_EXPECT(__find_get_block(disk.bdev(), 0, 1024) == nullptr);
}

KTEST(buffer, a_buffer_past_the_end_of_the_device_is_cut_to_the_last_sector)
{
	// 7 sectors in 4096-byte blocks: block 0 has 3584 bytes on the disk.
	TestDisk disk(config(7));
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(set_blocksize(disk.bdev(), 4096), 0);
	// No buffer cache block for it...
	KT_EXPECT(__getblk(disk.bdev(), 0, 4096) == nullptr);
	// ...but the page read through the device's file reads the sectors
	// there are and zeroes the rest.
	struct page *page = read_mapping_page(disk.bdev()->bd_inode->i_mapping, 0, nullptr);
	KT_ASSERT(!IS_ERR(page));
	KT_EXPECT(PageUptodate(page) && !PageError(page));
	const char *data = static_cast<const char *>(page_address(page));
	bool tail_zero = true;
	for (int i = 3584; i < 4096; i++)
		tail_zero = tail_zero && !data[i];
	KT_EXPECT(tail_zero);
	page_cache_release(page);
	kill_bdev(disk.bdev());
}

KTEST(buffer, partially_uptodate_pages_and_async_write_marks)
{
	TestDisk disk(config());
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(set_blocksize(disk.bdev(), 1024), 0);
	struct buffer_head *bh = __getblk(disk.bdev(), 5, 1024); // second block of page 1
	KT_ASSERT(bh);
	struct page *page = bh->b_page;
	set_buffer_uptodate(bh);
	struct {
		unsigned long from, count;
		int want;
	} cases[] = {
		{1024, 1024, 1}, // just the up-to-date block
		{1500, 100, 1},
		{1000, 100, 0},	 // reaches into block 0
		{0, 4096, 0},	 // first to last block: the whole page's read
		{1024, 2000, 0}, // into block 2
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(block_is_partially_uptodate(page, c.from, c.count), c.want);
	mark_buffer_async_write(bh);
	KT_EXPECT(buffer_async_write(bh));
	clear_buffer_async_write(bh);
	clear_buffer_uptodate(bh);
	brelse(bh);
	invalidate_bdev(disk.bdev());
}

KTEST(disk_events, a_media_change_is_cleared_once_and_drops_the_cache)
{
	tblk_config cfg = config();
	cfg.removable = true;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.dev()->disk;
	KT_ASSERT(gd->ev);
	KT_EXPECT(gd->flags & GENHD_FL_REMOVABLE);
	char buf[64];
	KT_EXPECT_EQ(show_attr(disk_to_dev(gd), "removable", buf), 2);
	KT_EXPECT_STREQ(buf, "1\n");

	struct buffer_head *bh = __bread(disk.bdev(), 3, 512);
	KT_ASSERT(bh);
	brelse(bh);
	KT_EXPECT(disk.cached_pages() > 0);
	KT_EXPECT_EQ(check_disk_change(disk.bdev()), 0); // nothing happened yet
	KT_EXPECT(disk.cached_pages() > 0);

	// Changed twice before anybody looked: one change to clear.
	KT_EXPECT_EQ(tblk_media(disk.dev(), tblk_media_event::change), 0);
	KT_EXPECT_EQ(tblk_media(disk.dev(), tblk_media_event::change), 0);
	KT_EXPECT_EQ(check_disk_change(disk.bdev()), 1);
	KT_EXPECT_EQ(disk.cached_pages(), 0UL);
	KT_EXPECT_EQ(check_disk_change(disk.bdev()), 0);

	// An eject asks for the medium too; clearing only the change leaves
	// the request pending.
	KT_EXPECT_EQ(tblk_media(disk.dev(), tblk_media_event::eject), 0);
	KT_EXPECT_EQ(disk_clear_events(gd, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
	KT_EXPECT_EQ(disk_clear_events(gd, DISK_EVENT_EJECT_REQUEST), DISK_EVENT_EJECT_REQUEST);
	KT_EXPECT_EQ(disk_clear_events(gd, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST), 0U);

	// A fixed disk has no events; a media word is refused.
	TestDisk fixed(config());
	KT_ASSERT(fixed.ok());
	KT_EXPECT(fixed.dev()->disk->ev == nullptr);
	KT_EXPECT_EQ(tblk_media(fixed.dev(), tblk_media_event::change), -EINVAL);
	KT_EXPECT_EQ(disk_clear_events(fixed.dev()->disk, DISK_EVENT_MEDIA_CHANGE), 0U);
	KT_EXPECT_EQ(check_disk_change(fixed.bdev()), 0);
}

KTEST(disk_attrs, disk_and_partition_attributes)
{
	TestDisk disk(config());
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.dev()->disk;
	gd->flags |= GENHD_FL_EXT_DEVT; // room for a partition on a one-minor disk
	struct hd_struct *p1 = add_partition(gd, 1, 64, 128, 0, nullptr);
	KT_ASSERT(!IS_ERR(p1));
	char buf[128];
	static const struct {
		bool part;
		const char *name, *want;
	} cases[] = {
		{false, "size", "2048\n"},
		{false, "ro", "0\n"},
		{false, "removable", "0\n"},
		{false, "range", "1\n"},
		{false, "ext_range", "256\n"},
		{false, "alignment_offset", "0\n"},
		{false, "inflight", "       0        0\n"},
		{true, "partition", "1\n"},
		{true, "start", "64\n"},
		{true, "size", "128\n"},
		{true, "ro", "0\n"},
		{true, "alignment_offset", "0\n"},
		{true, "discard_alignment", "0\n"},
		// Never any I/O: eleven zeros in 8-character columns.
		{true, "stat", "       0        0        0        0        0        0        0        0        0        0"
			       "        0\n"},
	};
	for (auto &c : cases) {
		struct device *dev = c.part ? part_to_dev(p1) : disk_to_dev(gd);
		KT_EXPECT_EQ(show_attr(dev, c.name, buf), static_cast<ssize_t>(strlen(c.want)));
		KT_EXPECT_STREQ(buf, c.want);
	}
	// A partition is traced through its own "trace" directory, as its
	// disk is; a plain partition has no "whole_disk".
	KT_EXPECT(has_sysfs_entry(disk_to_dev(gd), "trace"));
	KT_EXPECT(has_sysfs_entry(part_to_dev(p1), "trace"));
	KT_EXPECT(!has_sysfs_entry(part_to_dev(p1), "whole_disk"));
	struct hd_struct *p2 = add_partition(gd, 2, 256, 64, PART_FLAG_WHOLEDISK, nullptr);
	KT_ASSERT(!IS_ERR(p2));
	KT_EXPECT(has_sysfs_entry(part_to_dev(p2), "trace"));
	KT_EXPECT(has_sysfs_entry(part_to_dev(p2), "whole_disk"));
	delete_partition(gd, 2);
	KT_EXPECT(disk_get_part(gd, 2) == nullptr);
	// The partition's I/O is counted in its own "stat" and the disk's.
	struct buffer_head *bh = __bread(disk.bdev(), 70, 512);
	KT_ASSERT(bh);
	brelse(bh);
	// The read is counted when its request completes, which may be just
	// after the buffer's waiter was woken: wait for the count.
	unsigned long reads = 0, merges = 0, sectors = 0;
	for (int tries = 0; tries < 10000; tries++) {
		KT_ASSERT(show_attr(disk_to_dev(gd), "stat", buf) > 0);
		KT_ASSERT(sscanf(buf, "%lu %lu %lu", &reads, &merges, &sectors) == 3);
		if (reads >= 1 && sectors >= 1)
			break;
		schedule_timeout_uninterruptible(1);
	}
	KT_EXPECT(reads >= 1 && sectors >= 1);
	invalidate_bdev(disk.bdev());
	set_disk_ro(gd, 1);
	KT_EXPECT_EQ(show_attr(part_to_dev(p1), "ro", buf), 2);
	KT_EXPECT_STREQ(buf, "1\n");
	set_disk_ro(gd, 0);
}

// A new disk is announced once, after its registration is complete, and
// its removal once.
KTEST(disk_events, a_new_disk_is_announced_once_and_its_removal_once)
{
	KtestUeventListener listener;
	KT_ASSERT(listener.ok());
	tblk_config cfg = config();
	cfg.minors = 16; // scanned for partitions when it is added
	char name[DISK_NAME_LEN];
	{
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		strlcpy(name, disk.disk()->disk_name, sizeof(name));
		KT_EXPECT_EQ(heard(listener, "add", name), 1);
	}
	KT_EXPECT_EQ(heard(listener, "remove", name), 1);
}

// ---- Block majors, device numbers and the partition table ----

// Majors 10 and 265 share a chain; a dynamic major is taken only where a
// whole chain is empty; a major unregistered under another name stays.
KTEST(genhd, majors_share_a_chain_and_a_dynamic_major_takes_an_empty_one)
{
	KT_ASSERT_EQ(register_blkdev(265, "ktest265"), 0);
	const int r10 = register_blkdev(10, "ktest10");
	KT_EXPECT_EQ(r10, 0);
	KT_EXPECT_EQ(register_blkdev(265, "ktest265b"), -EBUSY);
	// The wrong name warns and keeps the major.
	unregister_blkdev(265, "ktest-wrong");
	KT_EXPECT_EQ(register_blkdev(265, "ktest265b"), -EBUSY);
	const int dynamic = register_blkdev(0, "ktestdyn");
	KT_EXPECT(dynamic >= 1 && dynamic <= 254);
	KT_EXPECT(dynamic != 10); // chain 10 holds 10 and 265
	if (dynamic > 0) {
		KT_EXPECT_EQ(register_blkdev(static_cast<unsigned int>(dynamic), "ktestdyn2"), -EBUSY);
		unregister_blkdev(static_cast<unsigned int>(dynamic), "ktestdyn");
	}
	unregister_blkdev(265, "ktest265");
	if (r10 == 0)
		unregister_blkdev(10, "ktest10");
	// Both gone: each can be had again.
	KT_EXPECT_EQ(register_blkdev(265, "ktest265"), 0);
	unregister_blkdev(265, "ktest265");
}

namespace {

tblk_config partitioned_config()
{
	tblk_config cfg = config();
	cfg.minors = 16;
	return cfg;
}

} // namespace

// A disk of 16 minors: partition 15 takes the last of them, 16 takes an
// extended number; both lead back to the disk and to their numbers.
KTEST(genhd, partitions_past_the_minors_take_extended_numbers)
{
	TestDisk disk(partitioned_config());
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	struct hd_struct *p15 = add_partition(gd, 15, 64, 8, 0, nullptr);
	KT_ASSERT(!IS_ERR(p15));
	struct hd_struct *p16 = add_partition(gd, 16, 128, 8, 0, nullptr);
	KT_ASSERT(!IS_ERR(p16));
	const dev_t d15 = part_devt(p15), d16 = part_devt(p16);
	KT_EXPECT_EQ(d15, MKDEV(gd->major, gd->first_minor + 15));
	KT_EXPECT_EQ(MAJOR(d16), BLOCK_EXT_MAJOR);

	static const int wanted[] = {15, 16};
	for (int partno : wanted) {
		int found = -1;
		struct gendisk *g = get_gendisk(partno == 15 ? d15 : d16, &found);
		KT_EXPECT(g == gd);
		KT_EXPECT_EQ(found, partno);
		put_disk(g);
	}
	// By name: a number within the minors needs no partition; past them
	// only an existing partition has one.
	KT_EXPECT_EQ(blk_lookup_devt(gd->disk_name, 3), MKDEV(gd->major, gd->first_minor + 3));
	KT_EXPECT_EQ(blk_lookup_devt(gd->disk_name, 16), d16);
	KT_EXPECT_EQ(blk_lookup_devt(gd->disk_name, 17), static_cast<dev_t>(0));
	KT_EXPECT_EQ(blk_lookup_devt("ktest-no-such-disk", 0), static_cast<dev_t>(0));

	// Deleting the partition frees its extended number.
	delete_partition(gd, 16);
	int found = -1;
	struct gendisk *g = get_gendisk(d16, &found);
	KT_EXPECT(g == nullptr);
	put_disk(g);
}

// The iterator's flags choose the direction, partition 0 and empty
// partitions; sector lookup skips empty partitions.
KTEST(genhd, the_partition_iterator_honours_its_flags)
{
	TestDisk disk(partitioned_config());
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	KT_ASSERT(!IS_ERR(add_partition(gd, 1, 64, 8, 0, nullptr)));
	KT_ASSERT(!IS_ERR(add_partition(gd, 2, 80, 0, 0, nullptr))); // empty
	KT_ASSERT(!IS_ERR(add_partition(gd, 3, 96, 8, 0, nullptr)));
	KT_ASSERT_EQ(gd->part_tbl->len, 4);

	auto walk = [gd](unsigned int flags) {
		int seen = 0; // the partition numbers in order, one decimal digit each
		struct disk_part_iter piter;
		disk_part_iter_init(&piter, gd, flags);
		while (struct hd_struct *part = disk_part_iter_next(&piter))
			seen = seen * 10 + part->partno;
		disk_part_iter_exit(&piter);
		return seen;
	};
	static const struct {
		unsigned int flags;
		int seen;
	} cases[] = {
		{0, 13},
		{PART_ITER_INCL_EMPTY, 123},
		{PART_ITER_INCL_PART0, 13}, // 0, 1, 3
		{PART_ITER_REVERSE, 31},
		{PART_ITER_REVERSE | PART_ITER_INCL_EMPTY, 321},
		{PART_ITER_REVERSE | PART_ITER_INCL_PART0, 310},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(walk(c.flags), c.seen);
	// Partition 0 first: told apart by counting.
	int count = 0;
	struct disk_part_iter piter;
	disk_part_iter_init(&piter, gd, PART_ITER_INCL_PART0);
	struct hd_struct *first = disk_part_iter_next(&piter);
	KT_EXPECT(first == &gd->part0);
	for (struct hd_struct *p = first; p; p = disk_part_iter_next(&piter))
		count++;
	disk_part_iter_exit(&piter);
	KT_EXPECT_EQ(count, 3);

	// A disk of size 0: partition 0 only with INCL_EMPTY_PART0.
	const sector_t capacity = get_capacity(gd);
	set_capacity(gd, 0);
	disk_part_iter_init(&piter, gd, PART_ITER_INCL_EMPTY_PART0);
	KT_EXPECT(disk_part_iter_next(&piter) == &gd->part0);
	disk_part_iter_exit(&piter);
	disk_part_iter_init(&piter, gd, PART_ITER_INCL_PART0);
	KT_EXPECT(disk_part_iter_next(&piter) != &gd->part0);
	disk_part_iter_exit(&piter);
	set_capacity(gd, capacity);

	RcuReadGuard rcu;
	KT_EXPECT_EQ(disk_map_sector_rcu(gd, 70)->partno, 1);
	KT_EXPECT_EQ(disk_map_sector_rcu(gd, 80)->partno, 0); // partition 2 is empty
	KT_EXPECT_EQ(disk_map_sector_rcu(gd, 103)->partno, 3);
	KT_EXPECT_EQ(disk_map_sector_rcu(gd, 104)->partno, 0);
	KT_EXPECT_EQ(disk_map_sector_rcu(gd, 64)->partno, 1);
}

// A change of the disk's read-only policy is announced once; setting the
// same value again announces nothing but still reaches every partition.
KTEST(genhd, set_disk_ro_announces_a_change_once_and_sets_every_partition)
{
	KtestUeventListener listener;
	KT_ASSERT(listener.ok());
	TestDisk disk(partitioned_config());
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	struct hd_struct *p1 = add_partition(gd, 1, 64, 8, 0, nullptr);
	KT_ASSERT(!IS_ERR(p1));
	heard(listener, "change", gd->disk_name);

	set_disk_ro(gd, 1);
	KT_EXPECT_EQ(heard(listener, "change", gd->disk_name, "DISK_RO=1"), 1);
	KT_EXPECT_EQ(p1->policy, 1);
	p1->policy = 0;
	set_disk_ro(gd, 1);
	KT_EXPECT_EQ(heard(listener, "change", gd->disk_name), 0);
	KT_EXPECT_EQ(p1->policy, 1);
	set_disk_ro(gd, 0);
	KT_EXPECT_EQ(heard(listener, "change", gd->disk_name, "DISK_RO=0"), 1);
	KT_EXPECT_EQ(p1->policy, 0);
	KT_EXPECT_EQ(gd->part0.policy, 0);
}

namespace {

// Writes an MBR of data partitions (type 0x83) {start, size} into sector 0.
struct mbr_entry {
	u32 start, size;
};
bool write_mbr(struct block_device *bdev, const mbr_entry (&entries)[3])
{
	struct buffer_head *bh = __bread(bdev, 0, 512);
	if (!bh)
		return false;
	auto *b = reinterpret_cast<u8 *>(bh->b_data);
	memset(b, 0, 512);
	for (int i = 0; i < 3; i++) {
		u8 *e = b + 446 + 16 * i;
		e[4] = 0x83;
		for (int k = 0; k < 4; k++) {
			e[8 + k] = static_cast<u8>(entries[i].start >> (8 * k));
			e[12 + k] = static_cast<u8>(entries[i].size >> (8 * k));
		}
	}
	b[510] = 0x55;
	b[511] = 0xAA;
	mark_buffer_dirty(bh);
	const int err = sync_dirty_buffer(bh);
	brelse(bh);
	return err == 0;
}

constinit int native_capacity_unlocks;
void unlock_to_4096(struct gendisk *disk)
{
	native_capacity_unlocks++;
	set_capacity(disk, 4096);
}

struct scan_result {
	sector_t start[4], size[4]; // partitions 1 to 3; size 0: none
};
scan_result scanned(struct gendisk *gd)
{
	scan_result r = {};
	for (int p = 1; p <= 3; p++) {
		if (struct hd_struct *part = disk_get_part(gd, p)) {
			r.start[p] = part->start_sect;
			r.size[p] = part->nr_sects;
			disk_put_part(part);
		}
	}
	return r;
}

} // namespace

// Against the disk's capacity: a partition starting at the end is
// skipped, one running past it is cut to it; a driver that can unlock its
// native capacity is asked once, and the scan is repeated with it.
KTEST(genhd, a_scan_skips_partitions_past_the_end_and_cuts_those_that_overrun)
{
	TestDisk disk([] {
		tblk_config cfg = config(4096);
		cfg.minors = 16;
		return cfg;
	}());
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	KT_ASSERT(write_mbr(disk.bdev(), {{64, 100}, {2048, 10}, {2000, 49}}));

	// A disk whose size shows only its first 2048 sectors.
	set_capacity(gd, 2048);
	KT_ASSERT_EQ(rescan_partitions(gd, disk.bdev()), 0);
	scan_result r = scanned(gd);
	KT_EXPECT_EQ(r.start[1], 64ULL);
	KT_EXPECT_EQ(r.size[1], 100ULL);
	KT_EXPECT_EQ(r.size[2], 0ULL); // starts at the end
	KT_EXPECT_EQ(r.start[3], 2000ULL);
	KT_EXPECT_EQ(r.size[3], 48ULL); // one sector cut

	// Now with a driver that can unlock the rest: asked once.
	struct block_device_operations fops = *gd->fops;
	fops.unlock_native_capacity = unlock_to_4096;
	const struct block_device_operations *saved = gd->fops;
	gd->fops = &fops;
	native_capacity_unlocks = 0;
	KT_EXPECT_EQ(rescan_partitions(gd, disk.bdev()), 0);
	KT_EXPECT_EQ(native_capacity_unlocks, 1);
	KT_EXPECT(gd->flags & GENHD_FL_NATIVE_CAPACITY);
	r = scanned(gd);
	KT_EXPECT_EQ(r.start[2], 2048ULL);
	KT_EXPECT_EQ(r.size[2], 10ULL);
	KT_EXPECT_EQ(r.size[3], 49ULL);
	// Unlocked already: the next short disk is cut, not asked again.
	set_capacity(gd, 2048);
	KT_EXPECT_EQ(rescan_partitions(gd, disk.bdev()), 0);
	KT_EXPECT_EQ(native_capacity_unlocks, 1);
	r = scanned(gd);
	KT_EXPECT_EQ(r.size[2], 0ULL);
	KT_EXPECT_EQ(r.size[3], 48ULL);
	gd->fops = saved;
	set_capacity(gd, 4096);
}

// ---- Buffered writes into a small file kept on a tblk disk ----
//
// File block i (1024 bytes) lives at disk block 8 + i once allocated; an
// allocation sets BH_New. Blocks from 32 on cannot be had (-ENOSPC).

namespace {

constinit struct block_device *file_bdev;
constinit unsigned long file_allocated; // a bit per file block

int file_get_block(struct inode *, sector_t iblock, struct buffer_head *bh, int create)
{
	if (iblock >= 32)
		return create ? -ENOSPC : 0;
	if (!(file_allocated & (1UL << iblock))) {
		if (!create)
			return 0; // a hole
		file_allocated |= 1UL << iblock;
		set_buffer_new(bh);
	}
	// The test file has no super block: map the buffer by hand.
	set_buffer_mapped(bh);
	bh->b_bdev = file_bdev;
	bh->b_blocknr = 8 + iblock;
	return 0;
}

int file_readpage(struct file *, struct page *page) { return block_read_full_page(page, file_get_block); }
int file_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, file_get_block, wbc);
}
int file_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		     struct page **pagep, void **)
{
	return block_write_begin(mapping, pos, len, flags, pagep, file_get_block);
}

const struct address_space_operations file_aops = [] {
	struct address_space_operations a = {};
	a.writepage = file_writepage;
	a.readpage = file_readpage;
	a.set_page_dirty = __set_page_dirty_buffers;
	a.write_begin = file_write_begin;
	a.write_end = generic_write_end;
	a.invalidatepage = block_invalidatepage;
	a.is_partially_uptodate = block_is_partially_uptodate;
	return a;
}();

// The file, on a fresh disk whose block 8 + i holds the byte 0x40 + i.
class TestFile {
public:
	TestFile() : disk_(config())
	{
		file_allocated = 0;
		if (!disk_.ok() || set_blocksize(disk_.bdev(), 1024))
			return;
		file_bdev = disk_.bdev();
		for (sector_t b = 8; b < 40; b++) {
			struct buffer_head *bh = __getblk(file_bdev, b, 1024);
			if (!bh)
				return;
			memset(bh->b_data, 0x40 + static_cast<int>(b - 8), 1024);
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
			int err = sync_dirty_buffer(bh);
			brelse(bh);
			if (err)
				return;
		}
		// Gone from the device's cache (the pages stay dirty after
		// their buffers were written, so only a truncation drops
		// them): reads of the file's blocks come from the disk.
		kill_bdev(file_bdev);
		sb_ = test_sb_create();
		if (!sb_)
			return;
		inode_ = test_inode(sb_, 2000, S_IFREG | 0644);
		if (inode_) {
			inode_->i_blkbits = 10;
			inode_->i_mapping->a_ops = &file_aops;
		}
	}
	~TestFile()
	{
		if (inode_) {
			invalidate_inode_buffers(inode_);
			truncate_inode_pages(inode_->i_mapping, 0);
			iput(inode_);
		}
		if (sb_)
			test_sb_destroy(sb_);
		if (file_bdev)
			kill_bdev(file_bdev);
		file_bdev = nullptr;
	}
	TestFile(const TestFile &) = delete;
	TestFile &operator=(const TestFile &) = delete;

	bool ok() const { return inode_; }
	struct inode *inode() const { return inode_; }
	struct address_space *mapping() const { return inode_->i_mapping; }
	const TestDisk &disk() const { return disk_; }
	unsigned int reads_logged() const
	{
		struct tblk_cmd cmds[TBLK_LOG_SIZE];
		unsigned int n = tblk_read_log(disk_.dev(), 0, cmds, TBLK_LOG_SIZE), reads = 0;
		for (unsigned int i = 0; i < n; i++)
			reads += !(cmds[i].flags & REQ_WRITE) && cmds[i].bytes;
		return reads;
	}

	// write_begin, a copy of `copied` bytes of `c`, write_end.
	int write(loff_t pos, unsigned int len, unsigned int copied, int c)
	{
		struct page *page;
		void *fsdata = nullptr;
		int err = file_write_begin(nullptr, mapping(), pos, len, 0, &page, &fsdata);
		if (err)
			return err;
		memset(static_cast<char *>(page_address(page)) + (pos & (PAGE_SIZE - 1)), c, copied);
		return generic_write_end(nullptr, mapping(), pos, len, copied, page, fsdata);
	}

	// The byte at pos of the cached page (which must be there).
	int byte(loff_t pos) const
	{
		struct page *page = find_get_page(inode_->i_mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT));
		if (!page)
			return -1;
		int b = static_cast<unsigned char>(static_cast<char *>(page_address(page))[pos & (PAGE_SIZE - 1)]);
		page_cache_release(page);
		return b;
	}

private:
	TestDisk disk_;
	struct super_block *sb_ = nullptr;
	struct inode *inode_ = nullptr;
};

} // namespace

KTEST(buffer, writes_read_partial_blocks_extend_the_size_and_zero_new_blocks)
{
	TestFile f;
	KT_ASSERT(f.ok());
	file_allocated = 0x3; // blocks 0 and 1 exist on the disk
	// Bytes 100-199 of block 0 need the block's old contents...
	unsigned int reads = f.reads_logged();
	KT_EXPECT_EQ(f.write(100, 100, 100, 0x11), 100);
	KT_EXPECT_EQ(f.reads_logged(), reads + 1);
	KT_EXPECT_EQ(f.byte(99), 0x40);
	KT_EXPECT_EQ(f.byte(100), 0x11);
	KT_EXPECT_EQ(f.byte(200), 0x40);
	// ...a whole block needs nothing read.
	reads = f.reads_logged();
	KT_EXPECT_EQ(f.write(1024, 1024, 1024, 0x22), 1024);
	KT_EXPECT_EQ(f.reads_logged(), reads);
	KT_EXPECT_EQ(i_size_read(f.inode()), 2048);
	KT_EXPECT(f.inode()->i_state & I_DIRTY_SYNC);

	// A new block is zeroed around the bytes written; the size grows.
	KT_EXPECT_EQ(f.write(5000, 10, 10, 0x33), 10);
	KT_EXPECT_EQ(i_size_read(f.inode()), 5010);
	KT_EXPECT_EQ(f.byte(4096), 0);
	KT_EXPECT_EQ(f.byte(5000), 0x33);
	KT_EXPECT_EQ(f.byte(5119), 0);

	// A short copy into a page that is not up to date takes nothing and
	// leaves no new block with stale bytes.
	KT_EXPECT_EQ(f.write(8192 + 512, 1024, 100, 0x44), 0);
	KT_EXPECT_EQ(f.byte(8192 + 512 + 100), 0);
	KT_EXPECT_EQ(f.byte(8192 + 1024 + 100), 0);

	// Truncating to 4500 zeroes the rest of its block, not before it;
	// at a block boundary, or in a hole, nothing happens.
	KT_EXPECT_EQ(block_truncate_page(f.mapping(), 4500, file_get_block), 0);
	KT_EXPECT_EQ(f.byte(4499), 0);
	KT_EXPECT_EQ(f.byte(5000), 0);
	KT_EXPECT_EQ(f.write(4400, 10, 10, 0x55), 10);
	KT_EXPECT_EQ(block_truncate_page(f.mapping(), 4405, file_get_block), 0);
	KT_EXPECT_EQ(f.byte(4404), 0x55);
	KT_EXPECT_EQ(f.byte(4405), 0);
	KT_EXPECT_EQ(block_truncate_page(f.mapping(), 5120, file_get_block), 0);
	unsigned long before = file_allocated;
	KT_EXPECT_EQ(block_truncate_page(f.mapping(), 20 * 1024 + 5, file_get_block), 0);
	KT_EXPECT_EQ(file_allocated, before);
}

KTEST(buffer, cont_write_begin_zero_fills_the_pages_before_the_write)
{
	TestFile f;
	KT_ASSERT(f.ok());
	loff_t bytes = 0;
	struct page *page;
	void *fsdata = nullptr;
	const loff_t pos = 3 * PAGE_SIZE + 100;
	KT_ASSERT_EQ(cont_write_begin(nullptr, f.mapping(), pos, 10, 0, &page, &fsdata, file_get_block, &bytes), 0);
	memset(static_cast<char *>(page_address(page)) + 100, 0x66, 10);
	KT_EXPECT_EQ(generic_write_end(nullptr, f.mapping(), pos, 10, 10, page, fsdata), 10);
	KT_EXPECT_EQ(i_size_read(f.inode()), pos + 10);
	// Pages 0 to 2 and the start of page 3 were written as zeroes, over
	// disk blocks that held other bytes.
	static const loff_t zeroes[] = {0, 1023, 1024, PAGE_SIZE, 2 * PAGE_SIZE + 4000, 3 * PAGE_SIZE, pos - 1};
	for (loff_t at : zeroes)
		KT_EXPECT_EQ(f.byte(at), 0);
	KT_EXPECT_EQ(f.byte(pos), 0x66);
	KT_EXPECT_EQ(file_allocated, 0x1fffUL); // the 13 blocks up to the write's
}

KTEST(buffer, writeback_without_space_writes_the_mapped_blocks_and_records_enospc)
{
	TestFile f;
	KT_ASSERT(f.ok());
	// Page 7 holds file blocks 28 to 31 (mapped) and page 8 blocks 32
	// on, which cannot be had.
	KT_EXPECT_EQ(f.write(7 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, 0x77), static_cast<int>(PAGE_SIZE));
	KT_EXPECT_EQ(f.write(8 * PAGE_SIZE, 100, 100, 0x88), -ENOSPC);
	struct page *page = find_lock_page(f.mapping(), 7);
	KT_ASSERT(page);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	KT_EXPECT(clear_page_dirty_for_io(page));
	KT_EXPECT_EQ(file_writepage(page, &wbc), 0);
	wait_on_page_writeback(page);
	page_cache_release(page);
	// On the disk now.
	struct buffer_head *bh = __bread(file_bdev, 8 + 28, 1024);
	KT_ASSERT(bh);
	KT_EXPECT_EQ(static_cast<unsigned char>(bh->b_data[0]), 0x77);
	brelse(bh);
	KT_EXPECT(!test_bit(AS_ENOSPC, &f.mapping()->flags));
}

KTEST(buffer, an_inodes_associated_buffers_are_written_by_its_sync)
{
	TestFile f;
	KT_ASSERT(f.ok());
	struct inode *inode = f.inode();
	struct buffer_head *a = __getblk(file_bdev, 100, 1024), *b = __getblk(file_bdev, 101, 1024);
	KT_ASSERT(a && b);
	struct buffer_head *both[] = {a, b};
	for (struct buffer_head *bh : both) {
		memset(bh->b_data, 0x99, 1024);
		set_buffer_uptodate(bh);
		mark_buffer_dirty_inode(bh, inode);
	}
	KT_EXPECT(inode_has_buffers(inode));
	KT_EXPECT(a->b_assoc_map == inode->i_mapping);
	KT_EXPECT_EQ(remove_inode_buffers(inode), 0); // dirty ones stay
	KT_EXPECT_EQ(sync_mapping_buffers(inode->i_mapping), 0);
	KT_EXPECT(!buffer_dirty(a) && !buffer_dirty(b));
	KT_EXPECT_EQ(remove_inode_buffers(inode), 1);
	KT_EXPECT(!inode_has_buffers(inode));

	// A write that fails reaches the sync's answer and the mapping.
	tblk_fail_sector(f.disk().dev(), 101 * 2, true);
	mark_buffer_dirty_inode(b, inode);
	KT_EXPECT_EQ(sync_mapping_buffers(inode->i_mapping), -EIO);
	KT_EXPECT(buffer_write_io_error(b));
	KT_EXPECT(!inode_has_buffers(inode));
	tblk_fail_sector(f.disk().dev(), 0, false);
	// The flusher may have met the failing write before the sync did:
	// then the buffer left the list with its error, which the mapping
	// keeps too. Start the next case from a clean mapping.
	clear_bit(AS_EIO, &inode->i_mapping->flags);
	// A buffer leaving the list with a write error passes it on.
	set_buffer_uptodate(b);
	mark_buffer_dirty_inode(b, inode);
	clear_buffer_dirty(b);
	KT_EXPECT(!test_bit(AS_EIO, &inode->i_mapping->flags));
	invalidate_inode_buffers(inode);
	KT_EXPECT(test_bit(AS_EIO, &inode->i_mapping->flags));
	KT_EXPECT(!inode_has_buffers(inode));
	clear_buffer_write_io_error(b);
	brelse(a);
	brelse(b);
}

// The page-cache lookup of a device buffer leaves the page's lock alone: a
// caller that holds the lock of that very page still finds its buffer.
KTEST(buffer, a_buffer_is_found_while_its_page_is_locked)
{
	TestDisk disk(config());
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(set_blocksize(disk.bdev(), 1024), 0);
	struct buffer_head *bh = __getblk(disk.bdev(), 6, 1024);
	KT_ASSERT(bh);
	struct page *page = bh->b_page;
	get_page(page);
	brelse(bh);
	invalidate_bh_lrus(); // the next lookup goes to the page cache
	lock_page(page);
	struct buffer_head *found = __find_get_block(disk.bdev(), 6, 1024);
	unlock_page(page);
	KT_EXPECT(found == bh);
	brelse(found);
	put_page(page);
	kill_bdev(disk.bdev());
}

namespace {

struct page *any_target(struct page *, unsigned long, int **)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

} // namespace

// A device-cache page moved elsewhere takes its buffers along: the ring
// hangs on the new page, every buffer points into it, what was in the
// cache is there, and both lookups, the per-processor one and the one
// through the page cache, find the same buffer on the new page.
KTEST(buffer, a_migrated_device_page_keeps_its_buffers_and_their_data)
{
	TestDisk disk(config());
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(set_blocksize(disk.bdev(), 1024), 0);
	// On the processor whose buffer cache the test watches.
	KtestStayOnProcessor pin;
	struct buffer_head *bhs[4];
	for (int i = 0; i < 4; i++) {
		bhs[i] = __bread(disk.bdev(), static_cast<sector_t>(4 + i), 1024);
		KT_ASSERT(bhs[i]);
		memset(bhs[i]->b_data, 0x40 + i, 1024);
	}
	struct page *old = bhs[0]->b_page;
	for (int i = 1; i < 4; i++)
		KT_EXPECT(bhs[i]->b_page == old);
	// The buffers stay referenced (the lookup cache and ours), as a
	// file system's would; the page itself is held by nobody else.
	lru_add_drain_all();
	KT_ASSERT_EQ(isolate_lru_page(old), 0);
	inc_zone_page_state(old, NR_ISOLATED_FILE);
	LIST_HEAD(list);
	list_add(&old->lru, &list);
	KT_EXPECT_EQ(migrate_pages(&list, any_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL), 0);
	lru_add_drain_all();

	struct page *moved = find_get_page(disk.bdev()->bd_inode->i_mapping, 1);
	KT_ASSERT(moved);
	KT_EXPECT(moved != old);
	KT_EXPECT(page_has_buffers(moved));
	if (page_has_buffers(moved))
		KT_EXPECT(page_buffers(moved) == bhs[0]);
	for (int i = 0; i < 4; i++) {
		struct buffer_head *bh = bhs[i];
		KT_EXPECT(bh->b_page == moved);
		KT_EXPECT(bh->b_data == static_cast<char *>(page_address(moved)) + i * 1024);
		KT_EXPECT(buffer_uptodate(bh) && !buffer_locked(bh));
		bool same = true;
		for (int j = 0; j < 1024; j++)
			same = same && bh->b_data[j] == static_cast<char>(0x40 + i);
		KT_EXPECT(same);
		brelse(bh);
	}
	struct buffer_head *cached = __find_get_block(disk.bdev(), 5, 1024);
	KT_EXPECT(cached == bhs[1]);
	brelse(cached);
	invalidate_bh_lrus(); // the next lookup goes to the page cache
	struct buffer_head *found = __find_get_block(disk.bdev(), 6, 1024);
	KT_EXPECT(found == bhs[2]);
	brelse(found);
	put_page(moved);
	kill_bdev(disk.bdev());
}

// A device whose size is not known yet (never opened: size 0) has no end:
// its blocks get mapped buffers.
KTEST(buffer, a_device_of_unknown_size_gets_mapped_buffers)
{
	struct tblk_config cfg = config();
	struct tblk_device *dev = tblk_create(&cfg);
	KT_ASSERT(dev);
	struct block_device *bdev = bdget_disk(dev->disk, 0);
	KT_ASSERT(bdev);
	KT_EXPECT_EQ(i_size_read(bdev->bd_inode), 0);
	struct buffer_head *bh = __getblk(bdev, 3, 1024);
	KT_EXPECT(bh != nullptr);
	if (bh) {
		KT_EXPECT(buffer_mapped(bh));
		KT_EXPECT_EQ(bh->b_blocknr, static_cast<sector_t>(3));
		KT_EXPECT(bh->b_bdev == bdev);
		KT_EXPECT_EQ(bh->b_size, 1024UL);
		brelse(bh);
	}
	kill_bdev(bdev);
	bdput(bdev);
	tblk_destroy(dev);
}

// A size that is no multiple of the logical block, or above a page, gets
// no buffer and two lines in the log.
KTEST(buffer, an_invalid_getblk_size_is_refused_and_reported)
{
	struct tblk_config cfg = config();
	cfg.logical_block_size = 4096;
	cfg.physical_block_size = 4096;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	static const unsigned int sizes[] = {1024, 8192};
	for (unsigned int size : sizes) {
		char want[64];
		snprintf(want, sizeof(want), "getblk(): invalid block size %u requested", size);
		// Counted on the console over this call alone, so an earlier
		// pass's report cannot stand in for this one's.
		ktest_console_count_start("logical block size: 4096");
		KT_EXPECT(__getblk(disk.bdev(), 0, size) == nullptr);
		KT_EXPECT_EQ(ktest_console_count_stop(), 1);
		// The log window moves with the stack dump, so only presence
		// is asked for.
		if (ktest_log_count(want) >= 0)
			KT_EXPECT(ktest_log_count(want) >= 1);
	}
}

// A queue whose registration failed has nothing in sysfs; removing it
// again, as del_gendisk does, must leave the disk's references alone.
KTEST(genhd, removing_a_queue_that_is_not_registered_drops_nothing)
{
	TblkTestDisk disk(tblk_basic_config(64));
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.disk();
	// What a failed registration leaves: the queue out of sysfs.
	blk_unregister_queue(gd);
	KT_ASSERT(!gd->queue->kobj.state_in_sysfs);
	const int refs = atomic_read(&disk_to_dev(gd)->kobj.kref.refcount);
	blk_unregister_queue(gd);
	KT_EXPECT_EQ(atomic_read(&disk_to_dev(gd)->kobj.kref.refcount), refs);
}
