// The block layer driven through tblk devices: data round trips on the
// bio-based and request-based paths, the end-of-device checks, plug
// merging and the plug limit, flush and FUA order as the device saw it,
// chained completion, scheduler switches, exclusive claims and block
// sizes; the multi-queue path with its tags, freezing, busy answers,
// requeues and shared tag sets; request allocation with its cap, batching,
// one-at-a-time wake-ups, scheduler admission and starved directions; and
// the I/O statistics of partitions and disks.
#include <varno/backing-dev.h>
#include <varno/bio.h>
#include <varno/bio_map.h>
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/err.h>
#include <varno/iocontext.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_block.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/completion.h>
#include <varno/workqueue.h>

#include <trace/events/block.h>

#include "blk-mq-tag.h"
#include "blk.h"
#include "tblk_test_disk.h"
#include "../drivers/char/random_pool.h"

namespace {

using TestDisk = TblkTestDisk;

tblk_config config(tblk_personality p, unsigned int flush_flags = 0, const char *elevator = nullptr)
{
	return {p, tblk_completion::softirq, 2048, 512, 512, 0, 0, flush_flags, elevator, 0, 0, 0, nullptr};
}

// A multi-queue device with `queues` hardware queues of `depth` tags.
tblk_config mq_config(unsigned int queues, unsigned int depth = 64, unsigned int reserved = 0,
		      unsigned int flush_flags = 0)
{
	tblk_config cfg = config(tblk_personality::multi_queue, flush_flags);
	cfg.nr_hw_queues = queues;
	cfg.queue_depth = depth;
	cfg.reserved_tags = reserved;
	return cfg;
}

using Page = KtestPage;

// Submits one bio of `bytes` from `page` at `sector` and waits for it.
int rw_sync(struct block_device *bdev, int rw, sector_t sector, struct page *page, unsigned int bytes)
{
	return ktest_page_io(bdev, rw, sector, page, bytes);
}

} // namespace

KTEST(block, data_round_trips_on_both_paths)
{
	// Bio-based, request-based, and multi-queue with one hardware queue
	// (plugging path) and with two (direct dispatch of synchronous bios).
	const tblk_config cfgs[] = {config(tblk_personality::bio_based), config(tblk_personality::request_based),
				    mq_config(1), mq_config(2)};
	for (const tblk_config &cfg : cfgs) {
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		Page out, in;
		KT_ASSERT(out.get() && in.get());
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			out.data()[i] = static_cast<unsigned char>(i * 7 + 3);
		KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 100, out.get(), PAGE_SIZE), 0);
		memset(in.data(), 0, PAGE_SIZE);
		KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, 100, in.get(), PAGE_SIZE), 0);
		KT_EXPECT_EQ(memcmp(in.data(), out.data(), PAGE_SIZE), 0);
		// Never-written sectors read as zeroes.
		KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, 1000, in.get(), 512), 0);
		KT_EXPECT_EQ(in.data()[0] | in.data()[511], 0);
	}
}

// A request-based disk's completions feed its timing history to the
// entropy pool while its queue's "add_random" switch is on, and not after.
KTEST(block, completions_feed_the_disk_timing_while_add_random_is_on)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	struct timer_rand_state *state = disk.disk()->random;
	KT_ASSERT(state != nullptr);
	Page page;
	KT_ASSERT(page.get());
	KT_EXPECT(test_bit(QUEUE_FLAG_ADD_RANDOM, &disk.q()->queue_flags));
	KT_EXPECT_EQ(state->last_time, 0xfffedb08ULL);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, 0, page.get(), PAGE_SIZE), 0);
	// The bio's end wakes the reader before the completing processor
	// mixes the timing in: wait for it.
	KT_EXPECT(ktest_wait_bounded([state] { return READ_ONCE(state->last_time) != 0xfffedb08ULL; }, 60 * HZ));

	queue_flag_clear_unlocked(QUEUE_FLAG_ADD_RANDOM, disk.q());
	state->last_time = 0xfffedb08ULL;
	KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, 8, page.get(), PAGE_SIZE), 0);
	KT_EXPECT_EQ(state->last_time, 0xfffedb08ULL);
}

KTEST(block, the_end_of_the_device_is_checked)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	Page p;
	struct {
		sector_t sector;
		unsigned int bytes;
		int err;
	} cases[] = {
		{2040, 4096, 0},		 // ends exactly at the last sector
		{2041, 4096, -EIO},		 // one sector past the end
		{2048, 512, -EIO},		 // starts at the end
		{~static_cast<sector_t>(0) - 3, 4096, -EIO}, // sector plus length overflows
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, c.sector, p.get(), c.bytes), c.err);
	// An empty flush to a device without a cache succeeds at once and
	// never reaches the device.
	unsigned int before = disk.logged();
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE_FLUSH, 0, p.get(), 0), 0);
	KT_EXPECT_EQ(disk.logged(), before);
}

KTEST(block, a_device_error_completes_the_bio_with_eio)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	Page p;
	tblk_fail_sector(disk.dev(), 203, true);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 200, p.get(), PAGE_SIZE), -EIO);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 300, p.get(), PAGE_SIZE), 0);
	tblk_fail_sector(disk.dev(), 0, false);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 200, p.get(), PAGE_SIZE), 0);
}

// n adjacent page writes from sector 64 under one plug: nothing reaches the
// device until the plug is finished, then one merged command, put in *cmd.
static void plugged_adjacent_writes_merge(struct ktest *__kt, TestDisk &disk, int n, struct tblk_cmd *cmd)
{
	Page p;
	async_count c{};
	unsigned int before = disk.logged();
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < n; i++)
		submit_async(disk.bdev(), WRITE, 64 + 8 * i, p.get(), PAGE_SIZE, &c);
	// Nothing reaches the device while the plug holds the requests.
	KT_EXPECT_EQ(disk.logged(), before);
	blk_finish_plug(&plug);
	wait_for(&c, n);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	struct tblk_cmd log[4];
	KT_ASSERT_EQ(tblk_read_log(disk.dev(), before, log, 4), 1U);
	KT_EXPECT_EQ(log[0].sector, static_cast<sector_t>(64));
	KT_EXPECT_EQ(log[0].bytes, static_cast<unsigned int>(n) * PAGE_SIZE);
	*cmd = log[0];
}

KTEST(block, adjacent_writes_merge_within_a_plug)
{
	TestDisk disk(config(tblk_personality::request_based, 0, "noop"));
	KT_ASSERT(disk.ok());
	struct tblk_cmd cmd;
	plugged_adjacent_writes_merge(KT_CURRENT, disk, 8, &cmd);
}

namespace {

// Sixteen plugged writes stay plugged; the seventeenth finds the plug full
// and sends the sixteen to the device first. Where the queue's run may be
// asynchronous, they are waited for before they are counted.
void plug_of_16_is_flushed_before_the_17th(struct ktest *__kt, const tblk_config &cfg, bool run_may_be_async)
{
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	Page p;
	async_count c{};
	unsigned int before = disk.logged();
	struct blk_plug plug;
	blk_start_plug(&plug);
	// Gaps between the writes keep them apart.
	for (int i = 0; i < 16; i++)
		submit_async(disk.bdev(), WRITE, 16 * i, p.get(), 512, &c);
	KT_EXPECT_EQ(disk.logged(), before);
	submit_async(disk.bdev(), WRITE, 16 * 16, p.get(), 512, &c);
	if (run_may_be_async)
		wait_for(&c, 16);
	KT_EXPECT_EQ(disk.logged(), before + 16);
	blk_finish_plug(&plug);
	wait_for(&c, 17);
	KT_EXPECT_EQ(disk.logged(), before + 17);
}

} // namespace

KTEST(block, a_plug_holding_16_requests_is_flushed_before_the_17th)
{
	plug_of_16_is_flushed_before_the_17th(KT_CURRENT, config(tblk_personality::request_based, 0, "noop"), false);
}

KTEST(block, flush_and_fua_reach_the_device_in_order)
{
	struct {
		unsigned int flush_flags;
		unsigned int nr;
		u64 flags[3];
	} cases[] = {
		// A cache that honours FUA: the flush, then the data with FUA.
		{static_cast<unsigned int>(REQ_FLUSH | REQ_FUA), 2, {REQ_WRITE | REQ_FLUSH, REQ_WRITE | REQ_FUA, 0}},
		// Without FUA: the flush, the data, and a flush after it.
		{static_cast<unsigned int>(REQ_FLUSH), 3, {REQ_WRITE | REQ_FLUSH, REQ_WRITE, REQ_WRITE | REQ_FLUSH}},
		// No cache: the data alone.
		{0, 1, {REQ_WRITE, 0, 0}},
	};
	for (auto &c : cases) {
		// The single-queue and the multi-queue sequencing alike.
		const tblk_config cfgs[] = {config(tblk_personality::request_based, c.flush_flags),
					    mq_config(1, 64, 0, c.flush_flags)};
		for (const tblk_config &cfg : cfgs) {
			TestDisk disk(cfg);
			KT_ASSERT(disk.ok());
			Page p;
			unsigned int before = disk.logged();
			KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE_FLUSH_FUA, 8, p.get(), PAGE_SIZE), 0);
			struct tblk_cmd log[4];
			KT_ASSERT_EQ(tblk_read_log(disk.dev(), before, log, 4), c.nr);
			for (unsigned int i = 0; i < c.nr; i++)
				KT_EXPECT_EQ(log[i].flags, c.flags[i]);
			// The data step carries the data.
			KT_EXPECT_EQ(log[c.nr == 1 ? 0 : 1].bytes, PAGE_SIZE);
		}
	}
}

KTEST(block, a_chained_parent_completes_after_its_children)
{
	struct order {
		int seen[3];
		int n;
	} o{};
	auto *parent = bio_alloc(GFP_KERNEL, 0);
	auto *child1 = bio_alloc(GFP_KERNEL, 0);
	auto *child2 = bio_alloc(GFP_KERNEL, 0);
	KT_ASSERT(parent && child1 && child2);
	parent->bi_private = &o;
	parent->bi_end_io = [](struct bio *bio, int error) {
		auto *ord = static_cast<order *>(bio->bi_private);
		ord->seen[ord->n++] = error ? -1 : 1;
	};
	bio_chain(child1, parent);
	bio_chain(child2, parent);
	bio_endio(parent, 0); // the parent's own part
	KT_EXPECT_EQ(o.n, 0);
	bio_endio(child1, -EIO);
	KT_EXPECT_EQ(o.n, 0);
	bio_endio(child2, 0);
	KT_ASSERT_EQ(o.n, 1);
	// A child's error reaches the parent.
	KT_EXPECT_EQ(o.seen[0], -1);
	bio_put(parent);
}

KTEST(block, the_scheduler_switches_during_io)
{
	TestDisk disk(config(tblk_personality::request_based, 0, "noop"));
	KT_ASSERT(disk.ok());
	Page p;
	async_count c{};
	const char *names[] = {"deadline", "noop", "deadline\n", " noop "};
	int submitted = 0;
	for (const char *name : names) {
		for (int i = 0; i < 8; i++, submitted++)
			submit_async(disk.bdev(), (i & 1) ? WRITE : READ, 8 * (submitted % 200), p.get(), 512, &c);
		KT_EXPECT_EQ(elevator_change(disk.q(), name), 0);
	}
	wait_for(&c, submitted);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	KT_EXPECT_STREQ(disk.q()->elevator->type->elevator_name, "noop");
	// Unknown, blank and over-long names are refused and change nothing.
	const char *bad[] = {"cfq-nope", "", "   ", "deadlinedeadlinedeadline"};
	for (const char *name : bad)
		KT_EXPECT_EQ(elevator_change(disk.q(), name), -EINVAL);
	KT_EXPECT_STREQ(disk.q()->elevator->type->elevator_name, "noop");
}

KTEST(block, exclusive_claims)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	int holder_a, holder_b;
	struct block_device *bdev = disk.bdev();
	KT_ASSERT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ | FMODE_EXCL, &holder_a), 0);
	// The same holder may claim again; another may not.
	KT_EXPECT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ | FMODE_EXCL, &holder_a), 0);
	KT_EXPECT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ | FMODE_EXCL, &holder_b), -EBUSY);
	blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
	KT_EXPECT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ | FMODE_EXCL, &holder_b), -EBUSY);
	blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
	KT_EXPECT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ | FMODE_EXCL, &holder_b), 0);
	blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
}

KTEST(block, block_sizes)
{
	tblk_config cfg = config(tblk_personality::request_based);
	cfg.logical_block_size = 1024;
	cfg.physical_block_size = 1024;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct {
		int size;
		int err;
	} cases[] = {
		{512, -EINVAL},	 // below the logical block
		{1024, 0},	 {2048, 0}, {4096, 0},
		{3072, -EINVAL}, // not a power of two
		{8192, -EINVAL}, // above the page size
		{0, -EINVAL},	 {-4096, -EINVAL},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(set_blocksize(disk.bdev(), c.size), c.err);
	KT_EXPECT_EQ(disk.bdev()->bd_block_size, 4096U);
}

KTEST(block, the_buffer_cache_reads_and_writes_device_blocks)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	KT_ASSERT_EQ(set_blocksize(disk.bdev(), 1024), 0);
	Page p;
	for (unsigned int i = 0; i < 1024; i++)
		p.data()[i] = static_cast<unsigned char>(i ^ 0x5a);
	KT_ASSERT_EQ(rw_sync(disk.bdev(), WRITE, 8, p.get(), 1024), 0);

	struct buffer_head *bh = __bread(disk.bdev(), 4, 1024);
	KT_ASSERT(bh);
	KT_EXPECT(buffer_uptodate(bh) && buffer_mapped(bh) && !buffer_dirty(bh));
	KT_EXPECT_EQ(memcmp(bh->b_data, p.data(), 1024), 0);
	// The same block is found in the cache.
	struct buffer_head *again = __find_get_block(disk.bdev(), 4, 1024);
	KT_EXPECT(again == bh);
	brelse(again);

	memset(bh->b_data, 0xab, 1024);
	mark_buffer_dirty(bh);
	KT_EXPECT(buffer_dirty(bh));
	KT_EXPECT_EQ(sync_dirty_buffer(bh), 0);
	KT_EXPECT(!buffer_dirty(bh) && !buffer_locked(bh));
	brelse(bh);
	// The device has the new contents.
	memset(p.data(), 0, 1024);
	KT_ASSERT_EQ(rw_sync(disk.bdev(), READ, 8, p.get(), 1024), 0);
	KT_EXPECT_EQ(p.data()[0], 0xab);
	KT_EXPECT_EQ(p.data()[1023], 0xab);

	// Past the end and with a size that is no block size: nothing.
	KT_EXPECT(__getblk(disk.bdev(), 1024, 1024) == nullptr);
	KT_EXPECT(__bread(disk.bdev(), 5000, 1024) == nullptr);
	KT_EXPECT(__getblk(disk.bdev(), 0, 3000) == nullptr);
	// A held buffer keeps its page; released, the page can be dropped.
	bh = __getblk(disk.bdev(), 0, 1024);
	KT_ASSERT(bh);
	lock_page(bh->b_page);
	KT_EXPECT_EQ(try_to_free_buffers(bh->b_page), 0);
	unlock_page(bh->b_page);
	brelse(bh);
	invalidate_bdev(disk.bdev());
	KT_EXPECT(__find_get_block(disk.bdev(), 0, 1024) == nullptr);
}

KTEST(block, partitions_are_named_added_and_dropped_by_a_rescan)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.dev()->disk;
	gd->flags |= GENHD_FL_EXT_DEVT; // room for partitions on a one-minor disk
	char name[BDEVNAME_SIZE], want[BDEVNAME_SIZE];
	KT_EXPECT_STREQ(disk_name(gd, 0, name), gd->disk_name);
	// The disk's name ends in a digit: "p" before the number.
	snprintf(want, sizeof(want), "%sp2", gd->disk_name);
	KT_EXPECT_STREQ(disk_name(gd, 2, name), want);

	struct hd_struct *p1 = add_partition(gd, 1, 64, 128, 0, nullptr);
	KT_ASSERT(!IS_ERR(p1));
	snprintf(want, sizeof(want), "%sp1", gd->disk_name);
	KT_EXPECT_STREQ(dev_name(part_to_dev(p1)), want);
	KT_EXPECT(disk_map_sector_rcu(gd, 100) == p1);
	KT_EXPECT(disk_map_sector_rcu(gd, 10) == &gd->part0);
	// A used number and a number past the disk's limit are refused.
	KT_EXPECT_EQ(PTR_ERR(add_partition(gd, 1, 0, 8, 0, nullptr)), -EBUSY);
	KT_EXPECT_EQ(p1->start_sect, static_cast<sector_t>(64));
	KT_EXPECT_EQ(PTR_ERR(add_partition(gd, DISK_MAX_PARTS, 0, 8, 0, nullptr)), -EINVAL);

	// Numbers that would index outside any table: a negative one, and the
	// largest int, whose table length does not fit an int.
	static constexpr int bad_numbers[] = {-1, -2, INT_MAX, 256};
	for (int bad : bad_numbers)
		KT_EXPECT_EQ(PTR_ERR(add_partition(gd, bad, 0, 8, 0, nullptr)), -EINVAL);
	KT_EXPECT(!IS_ERR(add_partition(gd, 255, 512, 8, 0, nullptr)));
	KT_EXPECT_EQ(gd->part_tbl->len, 256);

	// An open partition keeps a rescan off.
	disk.bdev()->bd_part_count = 1;
	KT_EXPECT_EQ(rescan_partitions(gd, disk.bdev()), -EBUSY);
	disk.bdev()->bd_part_count = 0;
	KT_EXPECT(disk_map_sector_rcu(gd, 100) == p1);
	// No reader recognises the disk: the rescan leaves it whole.
	KT_EXPECT_EQ(rescan_partitions(gd, disk.bdev()), 0);
	KT_EXPECT(disk_map_sector_rcu(gd, 100) == &gd->part0);
	KT_EXPECT(disk_get_part(gd, 1) == nullptr);
	// A partition left at the end goes with the disk.
	KT_EXPECT(!IS_ERR(add_partition(gd, 2, 200, 8, PART_FLAG_WHOLEDISK, nullptr)));
}

// A partition opens through its whole disk, which it holds open until its
// own last close; its I/O lands at its start on the disk; and exclusive
// claims follow the whole-disk and partition rules.
KTEST(block, a_partition_opens_through_its_whole_disk_and_claims_follow_the_rules)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.dev()->disk;
	gd->flags |= GENHD_FL_EXT_DEVT;
	KT_ASSERT(!IS_ERR(add_partition(gd, 1, 64, 128, 0, nullptr)));
	KT_ASSERT(!IS_ERR(add_partition(gd, 2, 256, 64, 0, nullptr)));
	struct block_device *whole = disk.bdev();
	int whole_openers = whole->bd_openers;

	struct block_device *p1 = bdget_disk(gd, 1);
	KT_ASSERT(p1);
	KT_ASSERT_EQ(blkdev_get(p1, FMODE_READ | FMODE_WRITE, nullptr), 0);
	KT_EXPECT(p1->bd_contains == whole);
	KT_EXPECT_EQ(whole->bd_part_count, 1U);
	KT_EXPECT_EQ(whole->bd_openers, whole_openers + 1);
	KT_EXPECT_EQ(i_size_read(p1->bd_inode), static_cast<loff_t>(128 * 512));

	// Sector 0 of the partition is sector 64 of the disk.
	Page out, in;
	KT_ASSERT(out.get() && in.get());
	memset(out.data(), 0x5a, PAGE_SIZE);
	KT_EXPECT_EQ(rw_sync(p1, WRITE, 0, out.get(), 512), 0);
	memset(in.data(), 0, PAGE_SIZE);
	KT_EXPECT_EQ(rw_sync(whole, READ, 64, in.get(), 512), 0);
	KT_EXPECT_EQ(in.data()[0], 0x5a);
	KT_EXPECT_EQ(in.data()[511], 0x5a);

	// Claims: a claimed partition marks its disk; a second partition may
	// still be claimed by another holder, the whole disk may not.
	int holder_a, holder_b;
	KT_ASSERT_EQ(blkdev_get(bdgrab(p1), FMODE_READ | FMODE_EXCL, &holder_a), 0);
	struct block_device *p2 = bdget_disk(gd, 2);
	KT_ASSERT(p2);
	KT_EXPECT_EQ(blkdev_get(bdgrab(p2), FMODE_READ | FMODE_EXCL, &holder_b), 0);
	KT_EXPECT_EQ(blkdev_get(bdgrab(whole), FMODE_READ | FMODE_EXCL, &holder_b), -EBUSY);
	KT_EXPECT_EQ(blkdev_get(bdgrab(p1), FMODE_READ | FMODE_EXCL, &holder_b), -EBUSY);
	blkdev_put(p2, FMODE_READ | FMODE_EXCL);
	blkdev_put(p1, FMODE_READ | FMODE_EXCL);
	KT_EXPECT(whole->bd_holder == nullptr);
	KT_EXPECT_EQ(whole->bd_holders, 0);
	// With no claim left, the whole disk can be claimed, and then no
	// partition can.
	KT_EXPECT_EQ(blkdev_get(bdgrab(whole), FMODE_READ | FMODE_EXCL, &holder_b), 0);
	KT_EXPECT_EQ(blkdev_get(bdgrab(p2), FMODE_READ | FMODE_EXCL, &holder_a), -EBUSY);
	blkdev_put(whole, FMODE_READ | FMODE_EXCL);

	blkdev_put(p1, FMODE_READ | FMODE_WRITE);
	dev_t p2_dev = p2->bd_dev;
	bdput(p2);
	KT_EXPECT_EQ(whole->bd_part_count, 0U);
	KT_EXPECT_EQ(whole->bd_openers, whole_openers);
	// A partition that is gone does not open, and leaves the disk as it was.
	delete_partition(gd, 2);
	struct block_device *gone = bdget(p2_dev);
	KT_ASSERT(gone);
	KT_EXPECT_EQ(blkdev_get(gone, FMODE_READ, nullptr), -ENXIO);
	KT_EXPECT_EQ(whole->bd_openers, whole_openers);
	delete_partition(gd, 1);
}

// Requests the device ends from a timer or on another processor: the data
// arrives either way, and with the queue forcing completion on the
// submitting processor the completion work comes back to it.
KTEST(block, deferred_and_remote_completions_return_to_the_submitter)
{
	struct {
		const char *what;
		tblk_config cfg;
		bool needs_two;
	} cases[] = {
		{"request-based, from a timer", config(tblk_personality::request_based), false},
		{"request-based, on another processor", config(tblk_personality::request_based), true},
		{"multi-queue, on another processor", mq_config(1), true},
	};
	cases[0].cfg.completion = tblk_completion::timer;
	cases[1].cfg.completion = tblk_completion::remote;
	cases[2].cfg.completion = tblk_completion::remote;
	for (auto &c : cases) {
		if (c.needs_two && num_online_cpus() < 2)
			continue;
		TestDisk disk(c.cfg);
		KT_ASSERT(disk.ok());
		queue_flag_set_unlocked(QUEUE_FLAG_SAME_FORCE, disk.q());
		Page out, in;
		KT_ASSERT(out.get() && in.get());
		for (unsigned int round = 0; round < 8; round++) {
			memset(out.data(), 0x30 + round, PAGE_SIZE);
			KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 8 * round, out.get(), PAGE_SIZE), 0);
			memset(in.data(), 0, PAGE_SIZE);
			KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, 8 * round, in.get(), PAGE_SIZE), 0);
			KT_EXPECT_EQ(in.data()[PAGE_SIZE - 1], 0x30 + round);
		}
		if (c.needs_two)
			KT_EXPECT(disk.dev()->completed_remotely > 0);
		KT_EXPECT_EQ(disk.dev()->done_off_submitter, 0);
	}
	if (num_online_cpus() < 2)
		KT_SKIP("one processor online: only the timer case ran");
}

// Inside a make-request function, a bio set whose allocator fails and
// whose reserve is held by a bio this task queued but has not submitted:
// the allocation hands that bio to the set's rescuer, which submits it;
// its completion refills the reserve and the allocation gets it.
KTEST(block, a_bio_set_makes_progress_when_its_allocator_fails)
{
	TestDisk disk(config(tblk_personality::bio_based));
	KT_ASSERT(disk.ok());
	struct bio_set *bs = bioset_create(1, 0);
	KT_ASSERT(bs);
	// The set's allocator fails until the end of the test.
	struct failing {
		struct bio_set *bs;
		mempool_alloc_t *real;
		~failing()
		{
			bs->bio_pool->alloc = real;
			bioset_free(bs);
		}
	} hook{bs, bs->bio_pool->alloc};
	bs->bio_pool->alloc = [](gfp_t, void *) -> void * { return nullptr; };
	// The reserve's one bio.
	struct bio *queued = bio_alloc_bioset(GFP_NOIO, 1, bs);
	KT_ASSERT(queued);
	KT_EXPECT(bio_alloc_bioset(GFP_NOWAIT, 1, bs) == nullptr);
	Page p;
	async_count c{};
	queued->bi_bdev = disk.bdev();
	queued->bi_iter.bi_sector = 8;
	queued->bi_rw = WRITE;
	bio_add_page(queued, p.get(), PAGE_SIZE, 0);
	queued->bi_private = &c;
	queued->bi_end_io = count_end_io;
	struct bio_list pending;
	bio_list_init(&pending);
	bio_list_add(&pending, queued);
	unsigned int before = disk.logged();
	current->bio_list = &pending;
	struct bio *next = bio_alloc_bioset(GFP_NOIO, 1, bs);
	current->bio_list = nullptr;
	KT_EXPECT(next != nullptr);
	KT_EXPECT(bio_list_empty(&pending));
	KT_EXPECT_EQ(atomic_read(&c.done), 1);
	KT_EXPECT_EQ(disk.logged(), before + 1);
	if (next)
		bio_put(next);
}

// The limit setters clamp what a driver asks for; each row starts from
// the defaults.
KTEST(block, queue_limit_setters_clamp)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KT_ASSERT(q);
	using setter = void (*)(struct request_queue *);
	using getter = unsigned long (*)(const struct queue_limits *);
	const struct {
		const char *what;
		setter set;
		getter get;
		unsigned long want;
	} rows[] = {
		{"max_hw_sectors below a page", [](struct request_queue *q) { blk_queue_max_hw_sectors(q, 1); },
		 [](const struct queue_limits *l) -> unsigned long { return l->max_hw_sectors; }, 8},
		{"max_sectors follows max_hw_sectors up to the default",
		 [](struct request_queue *q) { blk_queue_max_hw_sectors(q, 4096); },
		 [](const struct queue_limits *l) -> unsigned long { return l->max_sectors; }, BLK_DEF_MAX_SECTORS},
		{"no segments", [](struct request_queue *q) { blk_queue_max_segments(q, 0); },
		 [](const struct queue_limits *l) -> unsigned long { return l->max_segments; }, 1},
		{"segments under a page", [](struct request_queue *q) { blk_queue_max_segment_size(q, 100); },
		 [](const struct queue_limits *l) -> unsigned long { return l->max_segment_size; }, 4096},
		{"a boundary inside a page", [](struct request_queue *q) { blk_queue_segment_boundary(q, 0xff); },
		 [](const struct queue_limits *l) -> unsigned long { return l->seg_boundary_mask; }, 4095},
		{"the logical size raises the physical",
		 [](struct request_queue *q) { blk_queue_logical_block_size(q, 4096); },
		 [](const struct queue_limits *l) -> unsigned long { return l->physical_block_size; }, 4096},
		{"and io_min", [](struct request_queue *q) { blk_queue_logical_block_size(q, 4096); },
		 [](const struct queue_limits *l) -> unsigned long { return l->io_min; }, 4096},
		{"a physical size below the logical",
		 [](struct request_queue *q) {
			 blk_queue_logical_block_size(q, 4096);
			 blk_queue_physical_block_size(q, 512);
		 },
		 [](const struct queue_limits *l) -> unsigned long { return l->physical_block_size; }, 4096},
		{"io_min below the physical size",
		 [](struct request_queue *q) {
			 blk_queue_physical_block_size(q, 4096);
			 blk_queue_io_min(q, 512);
		 },
		 [](const struct queue_limits *l) -> unsigned long { return l->io_min; }, 4096},
		{"an alignment offset past the physical block",
		 [](struct request_queue *q) {
			 blk_queue_physical_block_size(q, 4096);
			 blk_queue_alignment_offset(q, 4096 + 512);
		 },
		 [](const struct queue_limits *l) -> unsigned long { return l->alignment_offset; }, 512},
	};
	for (const auto &r : rows) {
		blk_set_default_limits(&q->limits);
		r.set(q);
		KT_EXPECT_EQ(r.get(&q->limits), r.want);
	}
	blk_cleanup_queue(q);
}

// A virtual device's limits stacked from its members: the tightest
// sizes, the least common multiple of the optimal sizes, and alignment
// that must agree between members placed at different starts.
KTEST(block, queue_limits_stack)
{
	struct member {
		unsigned int pbs, io_opt, alignment_offset;
		sector_t start;
	};
	const struct {
		member m[2];
		unsigned int nr;
		int ret;
		unsigned int misaligned, alignment_offset, io_opt, pbs;
	} rows[] = {
		{{{4096, 0, 0, 0}}, 1, 0, 0, 0, 0, 4096},
		// Starting a sector into 4 KiB blocks: 3584 bytes to the next.
		{{{4096, 0, 0, 1}}, 1, 0, 0, 3584, 0, 4096},
		{{{4096, 0, 3584, 1}}, 1, 0, 0, 3072, 0, 4096},
		// Two members that disagree on where blocks begin.
		{{{4096, 0, 0, 0}, {4096, 0, 0, 1}}, 2, -1, 1, 3584, 0, 4096},
		{{{512, 65536, 0, 0}, {512, 24576, 0, 0}}, 2, 0, 0, 0, 196608, 512},
	};
	for (const auto &r : rows) {
		struct queue_limits t;
		blk_set_stacking_limits(&t);
		int ret = 0;
		for (unsigned int i = 0; i < r.nr; i++) {
			struct queue_limits b;
			blk_set_default_limits(&b);
			b.max_segments = 128;
			b.physical_block_size = b.io_min = r.m[i].pbs;
			b.io_opt = r.m[i].io_opt;
			b.alignment_offset = r.m[i].alignment_offset;
			ret = min(ret, blk_stack_limits(&t, &b, r.m[i].start));
		}
		KT_EXPECT_EQ(ret, r.ret);
		KT_EXPECT_EQ(t.misaligned, r.misaligned);
		if (!r.misaligned)
			KT_EXPECT_EQ(t.alignment_offset, r.alignment_offset);
		KT_EXPECT_EQ(t.io_opt, r.io_opt);
		KT_EXPECT_EQ(t.physical_block_size, r.pbs);
		KT_EXPECT_EQ(t.max_segments, 128U);
		KT_EXPECT_EQ(t.max_sectors, static_cast<unsigned int>(BLK_SAFE_MAX_SECTORS));
	}
}

// A bio larger than the queue takes fails whole; a dying queue takes no
// more requests (the single-queue path answers -ENODEV, the multi-queue
// entry -EIO); neither leaves a request or the bio's pages behind.
KTEST(block, bios_over_the_limits_and_to_a_dying_queue_are_refused)
{
	struct {
		tblk_config cfg;
		int dying_err;
	} cases[] = {
		{config(tblk_personality::request_based), -ENODEV},
		{mq_config(1), -EIO},
	};
	for (auto &c : cases) {
		TestDisk disk(c.cfg);
		KT_ASSERT(disk.ok());
		Page pages[4];
		// Built while the queue takes 4 pages, sent when it takes 2.
		struct bio *bio = bio_alloc(GFP_KERNEL, 4);
		bio->bi_bdev = disk.bdev();
		bio->bi_iter.bi_sector = 0;
		for (auto &p : pages)
			KT_ASSERT_EQ(bio_add_page(bio, p.get(), PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
		blk_queue_max_hw_sectors(disk.q(), 16);
		unsigned int before = disk.logged();
		KT_EXPECT_EQ(submit_bio_wait(WRITE, bio), -EIO);
		bio_put(bio);
		KT_EXPECT_EQ(disk.logged(), before);
		blk_queue_max_hw_sectors(disk.q(), 1024);
		KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 0, pages[0].get(), PAGE_SIZE), 0);

		queue_flag_set_unlocked(QUEUE_FLAG_DYING, disk.q());
		KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 0, pages[0].get(), PAGE_SIZE), c.dying_err);
		queue_flag_clear_unlocked(QUEUE_FLAG_DYING, disk.q());
		KT_EXPECT_EQ(disk.logged(), before + 1);
		KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 0, pages[0].get(), PAGE_SIZE), 0);
	}
}

// Advancing, trimming and splitting a bio of three vectors (4096 bytes,
// 2048 at offset 1024 of their page, 4096) that starts at sector 100.
KTEST(block, bios_advance_trim_and_split)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	Page pages[3];
	auto make = [&]() {
		struct bio *bio = bio_alloc(GFP_KERNEL, 3);
		bio->bi_bdev = disk.bdev();
		bio->bi_iter.bi_sector = 100;
		bio_add_page(bio, pages[0].get(), 4096, 0);
		bio_add_page(bio, pages[1].get(), 2048, 1024);
		bio_add_page(bio, pages[2].get(), 4096, 0);
		return bio;
	};
	// Where the bio stands after each advance from the start.
	const struct {
		unsigned int bytes;
		unsigned int idx, done, size, cur_len, cur_offset;
		sector_t sector;
	} advances[] = {
		{0, 0, 0, 10240, 4096, 0, 100},	     {512, 0, 512, 9728, 3584, 512, 101},
		{4096, 1, 0, 6144, 2048, 1024, 108}, {5120, 1, 1024, 5120, 1024, 2048, 110},
		{6144, 2, 0, 4096, 4096, 0, 112},    {9728, 2, 3584, 512, 512, 3584, 119},
	};
	for (const auto &a : advances) {
		struct bio *bio = make();
		KT_ASSERT_EQ(bio->bi_iter.bi_size, 10240U);
		bio_advance(bio, a.bytes);
		KT_EXPECT_EQ(bio->bi_iter.bi_idx, a.idx);
		KT_EXPECT_EQ(bio->bi_iter.bi_bvec_done, a.done);
		KT_EXPECT_EQ(bio->bi_iter.bi_size, a.size);
		KT_EXPECT_EQ(bio->bi_iter.bi_sector, a.sector);
		struct bio_vec cur = bio_iovec(bio);
		KT_EXPECT_EQ(cur.bv_len, a.cur_len);
		KT_EXPECT_EQ(cur.bv_offset, a.cur_offset);
		bio_put(bio);
	}
	// Trims keep a window, in sectors from the bio's start.
	const struct {
		int offset, size;
		sector_t sector;
		unsigned int segments;
	} trims[] = {{0, 20, 100, 3}, {2, 4, 102, 1}, {7, 5, 107, 2}, {8, 12, 108, 2}};
	for (const auto &t : trims) {
		struct bio *bio = make();
		bio_trim(bio, t.offset, t.size);
		KT_EXPECT_EQ(bio->bi_iter.bi_sector, t.sector);
		KT_EXPECT_EQ(bio_sectors(bio), static_cast<unsigned int>(t.size));
		unsigned int segments = 0, bytes = 0;
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			segments++;
			bytes += bv.bv_len;
		}
		KT_EXPECT_EQ(segments, t.segments);
		KT_EXPECT_EQ(bytes, static_cast<unsigned int>(t.size) << 9);
		bio_put(bio);
	}
	// A split takes the front; the rest stays with the bio.
	const int splits[] = {1, 8, 11, 19};
	for (int at : splits) {
		struct bio *bio = make();
		struct bio *front = bio_split(bio, at, GFP_NOIO, fs_bio_set);
		KT_ASSERT(front);
		KT_EXPECT_EQ(front->bi_iter.bi_sector, static_cast<sector_t>(100));
		KT_EXPECT_EQ(bio_sectors(front), static_cast<unsigned int>(at));
		KT_EXPECT_EQ(bio->bi_iter.bi_sector, static_cast<sector_t>(100 + at));
		KT_EXPECT_EQ(bio_sectors(bio), static_cast<unsigned int>(20 - at));
		// Both see the same vectors.
		KT_EXPECT(front->bi_io_vec == bio->bi_io_vec);
		bio_put(front);
		bio_put(bio);
	}
}

// A device with a volatile cache: what a flush or FUA carried to the
// medium survives a drop of the cache; what was only written is lost,
// though reads saw it until then. Each personality and flush model.
KTEST(block, the_volatile_cache_loses_what_no_flush_carried)
{
	enum class after { nothing, flush };
	struct step {
		int rw;
		sector_t sector;
		after then;
		bool survives;
	};
	const step steps[] = {
		{WRITE, 0, after::flush, true},		  // written, then an empty flush
		{WRITE_FUA, 16, after::nothing, true},	  // forced to the medium
		{WRITE, 24, after::nothing, true},	  // carried by the flush before the next
		{WRITE_FLUSH, 32, after::nothing, false}, // the flush goes before its own data
		{WRITE, 8, after::nothing, false},	  // written only, after the last flush
	};
	const unsigned int flush_models[] = {REQ_FLUSH, REQ_FLUSH | REQ_FUA};
	const tblk_personality personalities[] = {tblk_personality::bio_based, tblk_personality::request_based,
						  tblk_personality::multi_queue};
	for (unsigned int flush : flush_models) {
		for (tblk_personality p : personalities) {
			tblk_config cfg = p == tblk_personality::multi_queue ? mq_config(1, 64, 0, flush) : config(p, flush);
			cfg.volatile_cache = true;
			TestDisk disk(cfg);
			KT_ASSERT(disk.ok());
			Page out, in;
			for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
				memset(out.data(), 0x41 + i, PAGE_SIZE);
				KT_EXPECT_EQ(rw_sync(disk.bdev(), steps[i].rw, steps[i].sector, out.get(), PAGE_SIZE), 0);
				if (steps[i].then == after::flush)
					KT_EXPECT_EQ(blkdev_issue_flush(disk.bdev(), GFP_KERNEL, nullptr), 0);
			}
			// Before the drop every write reads back.
			for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
				KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, steps[i].sector, in.get(), PAGE_SIZE), 0);
				KT_EXPECT_EQ(in.data()[100], 0x41 + i);
			}
			tblk_drop_cache(disk.dev());
			for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
				KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, steps[i].sector, in.get(), PAGE_SIZE), 0);
				KT_EXPECT_EQ(in.data()[100], steps[i].survives ? 0x41 + i : 0);
			}
		}
	}
	// A cache nothing could flush is refused.
	tblk_config no_flush = config(tblk_personality::request_based, 0);
	no_flush.volatile_cache = true;
	KT_EXPECT(tblk_create(&no_flush) == nullptr);
}

namespace {

// Four adjacent page writes, merged into one request: the order their
// bios end in and how many pieces of the request had ended each time.
struct piece_record {
	struct tblk_device *dev;
	unsigned int steps_before;
	struct bio *bios[4];
	int order[4];
	unsigned int steps_at[4];
	atomic_t n;
};

void piece_end_io(struct bio *bio, int error)
{
	auto *r = static_cast<piece_record *>(bio->bi_private);
	int i = atomic_read(&r->n);
	if (i < 4 && !error) {
		// The bio's position has moved on as it completed: known by address.
		r->order[i] = -1;
		for (int k = 0; k < 4; k++)
			if (r->bios[k] == bio)
				r->order[i] = k;
		r->steps_at[i] = __atomic_load_n(&r->dev->partial_steps, __ATOMIC_RELAXED) - r->steps_before;
	}
	bio_put(bio);
	atomic_inc(&r->n);
}

} // namespace

// A request ended 2048 bytes at a time: its bios end in order, each on
// the piece that finishes it, and the request is pending after every
// piece but the last.
KTEST(block, a_request_ended_in_pieces_completes_its_bios_in_order)
{
	struct {
		const char *what;
		tblk_config cfg;
	} cases[] = {
		{"request-based, from the softirq", config(tblk_personality::request_based, 0, "noop")},
		{"request-based, inline", config(tblk_personality::request_based, 0, "noop")},
		{"multi-queue", mq_config(1)},
	};
	cases[1].cfg.completion = tblk_completion::inline_;
	for (auto &c : cases) {
		c.cfg.partial_bytes = 2048;
		TestDisk disk(c.cfg);
		KT_ASSERT(disk.ok());
		Page p;
		piece_record r{};
		r.dev = disk.dev();
		r.steps_before = disk.dev()->partial_steps;
		unsigned int left_before = disk.dev()->partial_left;
		unsigned int logged = disk.logged();
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (int i = 0; i < 4; i++) {
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			bio->bi_bdev = disk.bdev();
			bio->bi_iter.bi_sector = 64 + 8 * i;
			bio_add_page(bio, p.get(), PAGE_SIZE, 0);
			bio->bi_private = &r;
			bio->bi_end_io = piece_end_io;
			r.bios[i] = bio;
			submit_bio(WRITE, bio);
		}
		blk_finish_plug(&plug);
		while (atomic_read(&r.n) < 4)
			schedule();
		// One request reached the device.
		KT_EXPECT_EQ(disk.logged(), logged + 1);
		for (int i = 0; i < 4; i++) {
			KT_EXPECT_EQ(r.order[i], i);
			KT_EXPECT_EQ(r.steps_at[i], static_cast<unsigned int>(2 * i + 2));
		}
		KT_EXPECT_EQ(disk.dev()->partial_steps - r.steps_before, 8U);
		KT_EXPECT_EQ(disk.dev()->partial_left - left_before, 7U);
	}
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	KT_EXPECT_EQ(tblk_set_partial(disk.dev(), 1000), -EINVAL);
}

namespace {

// How often one bio was ended, and with what.
struct bio_end_seen {
	int ends;
	int error;
};

void seen_bio_end_io(struct bio *bio, int error)
{
	auto *seen = static_cast<bio_end_seen *>(bio->bi_private);
	seen->ends++;
	seen->error = error;
	bio_put(bio);
}

// How often a request's owner was handed it back, and with what.
struct rq_end_seen {
	int calls;
	int error;
};

void seen_rq_end_io(struct request *rq, int error)
{
	auto *seen = static_cast<rq_end_seen *>(rq->end_io_data);
	seen->calls++;
	seen->error = error;
}

// Appends a bio of `bytes` from `page` whose end is recorded in `seen`.
bool append_seen_bio(struct request_queue *q, struct request *rq, int rw, struct page *page, unsigned int bytes,
		     bio_end_seen *seen)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	if (!bio)
		return false;
	bio->bi_rw = rw;
	bio->bi_private = seen;
	bio->bi_end_io = seen_bio_end_io;
	if (bio_add_pc_page(q, bio, page, bytes, 0) != static_cast<int>(bytes) || blk_rq_append_bio(q, rq, bio)) {
		bio_put(bio);
		return false;
	}
	return true;
}

} // namespace

// Ending a bidirectional request whole ends every bio of both requests
// once, with the request's error, and hands the pair back to its owner;
// the bidirectional end completes each part by its own byte count.
KTEST(block, ending_a_bidirectional_request_whole_ends_both_parts)
{
	TestDisk disk(config(tblk_personality::request_based, 0, "noop"));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	Page p;
	KT_ASSERT(p.get());
	struct {
		bool locked;       // __blk_end_request_all under the queue lock
		int error;
		bool first_piece;  // end 1024 + 512 bytes before the rest
	} cases[] = {
		{false, 0, false},
		{true, -EIO, false},
		{false, 0, true},
		{true, 0, true},
	};
	// Outgoing: 1024 + 2048 bytes; incoming: 512 + 1536 bytes.
	constexpr unsigned int out_bytes[2] = {1024, 2048}, in_bytes[2] = {512, 1536};
	for (const auto &c : cases) {
		bio_end_seen out[2] = {}, in[2] = {};
		rq_end_seen owner = {};
		struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
		KT_ASSERT(!IS_ERR_OR_NULL(rq));
		struct request *next = blk_get_request(q, READ, GFP_KERNEL);
		KT_ASSERT(!IS_ERR_OR_NULL(next));
		blk_rq_set_block_pc(rq);
		blk_rq_set_block_pc(next);
		for (int i = 0; i < 2; i++) {
			KT_ASSERT(append_seen_bio(q, rq, WRITE, p.get(), out_bytes[i], &out[i]));
			KT_ASSERT(append_seen_bio(q, next, READ, p.get(), in_bytes[i], &in[i]));
		}
		rq->next_rq = next;
		rq->end_io = seen_rq_end_io;
		rq->end_io_data = &owner;
		KT_EXPECT_EQ(blk_rq_bytes(rq), 3072U);
		KT_EXPECT_EQ(blk_rq_bytes(next), 2048U);

		if (c.first_piece) {
			bool pending;
			if (c.locked) {
				QueueLockGuard guard(q);
				pending = __blk_end_bidi_request(rq, 0, 1024, 512);
			} else {
				pending = blk_end_bidi_request(rq, 0, 1024, 512);
			}
			KT_EXPECT(pending);
			KT_EXPECT_EQ(out[0].ends, 1);
			KT_EXPECT_EQ(in[0].ends, 1);
			KT_EXPECT_EQ(out[1].ends + in[1].ends, 0);
			KT_EXPECT_EQ(blk_rq_bytes(rq), 2048U);
			KT_EXPECT_EQ(blk_rq_bytes(next), 1536U);
			// Ending all of the first part leaves the second pending.
			if (c.locked) {
				QueueLockGuard guard(q);
				pending = __blk_end_request(rq, 0, 2048);
			} else {
				pending = blk_end_request(rq, 0, 2048);
			}
			KT_EXPECT(pending);
			KT_EXPECT_EQ(out[1].ends, 1);
			KT_EXPECT_EQ(in[1].ends, 0);
			KT_EXPECT_EQ(owner.calls, 0);
		}
		if (c.locked) {
			QueueLockGuard guard(q);
			__blk_end_request_all(rq, c.error);
		} else {
			blk_end_request_all(rq, c.error);
		}
		const bio_end_seen *all[] = {&out[0], &out[1], &in[0], &in[1]};
		for (const bio_end_seen *seen : all) {
			KT_EXPECT_EQ(seen->ends, 1);
			KT_EXPECT_EQ(seen->error, c.error);
		}
		KT_EXPECT(rq->bio == nullptr && next->bio == nullptr);
		KT_EXPECT_EQ(blk_rq_bytes(rq), 0U);
		KT_EXPECT_EQ(blk_rq_bytes(next), 0U);
		KT_EXPECT_EQ(owner.calls, 1);
		KT_EXPECT_EQ(owner.error, c.error);
		KT_EXPECT(rq->next_rq == next);
		rq->next_rq = nullptr;
		blk_put_request(next);
		blk_put_request(rq);
	}
}

// The control file's lines for a running device: faults armed and
// disarmed, tags held and given back; bad words change nothing.
KTEST(block, the_control_file_drives_a_running_device)
{
	TestDisk disk(mq_config(1, 4));
	KT_ASSERT(disk.ok());
	char line[64];
	auto ctl = [&](const char *words) {
		snprintf(line, sizeof(line), "%s %s", disk.dev()->disk->disk_name, words);
		return tblk_control(line);
	};
	Page p;
	KT_EXPECT_EQ(ctl("fail=203"), 0);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 200, p.get(), PAGE_SIZE), -EIO);
	KT_EXPECT_EQ(ctl("fail=off"), 0);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 200, p.get(), PAGE_SIZE), 0);
	// Out of tags: nothing is free until they are given back.
	KT_EXPECT_EQ(ctl("out_of_tags=1"), 0);
	KT_EXPECT_EQ(disk.dev()->nr_held, 4U);
	KT_EXPECT(blk_mq_alloc_request(disk.q(), WRITE, GFP_ATOMIC, false) == nullptr);
	KT_EXPECT_EQ(ctl("out_of_tags=0"), 0);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 200, p.get(), PAGE_SIZE), 0);
	KT_EXPECT_EQ(ctl("busy=1   requeue=1\tpartial=4096"), 0);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 200, p.get(), PAGE_SIZE), 0);
	KT_EXPECT_EQ(disk.dev()->partial_bytes, 4096U);
	const char *bad[] = {
		"fail=",	  "fail=12x",	    "fail=-1",	       "partial=1000",	  "busy=4294967296",
		"drop",		  "timeout=handled", "stall=8 timeout=maybe", "out_of_tags=2", "lbs=4096",
		"fail=5 bogus",	  "release=1",	    "",
	};
	for (const char *b : bad) {
		KT_EXPECT_EQ(ctl(b), -EINVAL);
	}
	// The bad line with a good word first left the fault unarmed.
	KT_EXPECT(!disk.dev()->fail_armed);
	const char *bad_lines[] = {"", "   ", "tblk", "tblk64 fail=1", "tblk63 fail=1", "tblkx fail=1", "remove tblk0",
				   "add personality=scsi", "add cache=1 flush=none", "add lbs=1000", "add partial=7",
				   "add share=tblk0 personality=mq", "add elevator=bogus", "add fail=1",
				   "add chunk_sectors=24", "add pbs=1536", "add capacity=68719476737",
				   "add personality=bio partial=512", "add personality=mq hw_queues=65"};
	for (const char *b : bad_lines)
		KT_EXPECT_EQ(tblk_control(b), -EINVAL);
}

// ---- Multi-queue ----

KTEST(block, multi_queue_plugged_writes_merge_and_log_their_hardware_queue)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	struct tblk_cmd cmd = {};
	cmd.hw_queue = ~0U;
	plugged_adjacent_writes_merge(KT_CURRENT, disk, 4, &cmd);
	KT_EXPECT_EQ(cmd.hw_queue, 0U);
}

KTEST(block, multi_queue_plug_of_16_requests_is_flushed_before_the_17th)
{
	plug_of_16_is_flushed_before_the_17th(KT_CURRENT, mq_config(1), true);
}

namespace {

// The block_plug events one queue fired.
struct plug_marks {
	struct request_queue *q;
	atomic_t seen;
};

void count_plug_mark(void *data, struct request_queue *q)
{
	auto *marks = static_cast<plug_marks *>(data);
	if (q == marks->q)
		atomic_inc(&marks->seen);
}

} // namespace

// With merging off the plug merge is never tried, so its count of plugged
// requests stays 0: the plug's start is still marked once, not at every
// request.
KTEST(block, multi_queue_plug_without_merges_marks_only_its_start)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	queue_flag_set_unlocked(QUEUE_FLAG_NOMERGES, disk.q());
	Page p;
	async_count c{};
	plug_marks marks = {disk.q(), ATOMIC_INIT(0)};
	{
		KtestProbe probe(trace_block_plug, count_plug_mark, &marks);
		KT_ASSERT_EQ(probe.result(), 0);
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (int i = 0; i < 3; i++)
			submit_async(disk.bdev(), WRITE, 16 * i, p.get(), 512, &c);
		blk_finish_plug(&plug);
		wait_for(&c, 3);
	}
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	KT_EXPECT_EQ(atomic_read(&marks.seen), 1);
	queue_flag_clear_unlocked(QUEUE_FLAG_NOMERGES, disk.q());
}

KTEST(block, tag_sets_are_checked)
{
	struct blk_mq_ops ops = {};
	ops.queue_rq = [](struct blk_mq_hw_ctx *, struct request *) { return static_cast<int>(BLK_MQ_RQ_QUEUE_OK); };
	ops.map_queue = blk_mq_map_queue;
	struct {
		unsigned int queues, depth, reserved;
		bool with_queue_rq;
		int err;
		unsigned int depth_after;
	} cases[] = {
		{1, 20000, 0, true, 0, BLK_MQ_MAX_DEPTH}, // lowered to the maximum
		{1, 4, 4, true, -EINVAL, 4},		   // no normal tag left
		{0, 4, 0, true, -EINVAL, 4},
		{1, 0, 0, true, -EINVAL, 0},
		{2, 8, 1, false, -EINVAL, 8}, // queue_rq is mandatory
		{2, 8, 1, true, 0, 8},
	};
	for (auto &c : cases) {
		struct blk_mq_ops o = ops;
		if (!c.with_queue_rq)
			o.queue_rq = nullptr;
		struct blk_mq_tag_set set = {};
		set.ops = &o;
		set.nr_hw_queues = c.queues;
		set.queue_depth = c.depth;
		set.reserved_tags = c.reserved;
		set.numa_node = -1;
		KT_EXPECT_EQ(blk_mq_alloc_tag_set(&set), c.err);
		KT_EXPECT_EQ(set.queue_depth, c.depth_after);
		if (!c.err)
			blk_mq_free_tag_set(&set);
	}
}

KTEST(block, out_of_tags_and_reserved_tags)
{
	TestDisk disk(mq_config(1, 4, 1));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct request *normal[4] = {};
	unsigned int got = 0;
	// Without sleeping, the normal tags run out after depth - reserved.
	while (got < 4 && (normal[got] = blk_mq_alloc_request(q, WRITE, GFP_ATOMIC, false)))
		got++;
	KT_EXPECT_EQ(got, 3U);
	for (unsigned int i = 0; i < got; i++)
		KT_EXPECT(normal[i]->tag >= 1 && normal[i]->tag <= 3);
	KT_EXPECT(!blk_mq_can_queue(q->queue_hw_ctx[0]));
	// The reserved tag is apart, and there is only one.
	struct request *reserved = blk_mq_alloc_request(q, WRITE, GFP_ATOMIC, true);
	KT_ASSERT(reserved);
	KT_EXPECT_EQ(reserved->tag, 0);
	KT_EXPECT(blk_mq_alloc_request(q, WRITE, GFP_ATOMIC, true) == nullptr);
	// A freed tag is the hint of its software queue: taken again next.
	int freed = normal[1]->tag;
	blk_mq_free_request(normal[1]);
	normal[1] = blk_mq_alloc_request(q, WRITE, GFP_ATOMIC, false);
	KT_ASSERT(normal[1]);
	KT_EXPECT_EQ(normal[1]->tag, freed);
	for (unsigned int i = 0; i < got; i++)
		blk_mq_free_request(normal[i]);
	blk_mq_free_request(reserved);
	KT_EXPECT(blk_mq_can_queue(q->queue_hw_ctx[0]));
	// The usable depth: above the set's or down to the reserved count
	// is refused; the full depth is fine.
	KT_EXPECT_EQ(blk_mq_update_nr_requests(q, 5), -EINVAL);
	KT_EXPECT_EQ(blk_mq_update_nr_requests(q, 1), -EINVAL);
	KT_EXPECT_EQ(blk_mq_update_nr_requests(q, 2), 0);
	KT_EXPECT_EQ(q->queue_hw_ctx[0]->tags->bitmap_tags.depth, 1U);
	KT_EXPECT_EQ(blk_mq_update_nr_requests(q, 4), 0);
	KT_EXPECT_EQ(q->nr_requests, 4UL);
	// I/O still flows.
	Page p;
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 0, p.get(), PAGE_SIZE), 0);
}

KTEST(block, a_second_queue_on_a_tag_set_shares_its_tags)
{
	TestDisk first(mq_config(1, 16));
	KT_ASSERT(first.ok());
	struct blk_mq_hw_ctx *hctx = first.q()->queue_hw_ctx[0];
	KT_EXPECT(!(hctx->flags & BLK_MQ_F_TAG_SHARED));
	{
		tblk_config cfg = mq_config(1);
		cfg.share_tags_with = first.dev();
		TestDisk second(cfg);
		KT_ASSERT(second.ok());
		KT_EXPECT(hctx->flags & BLK_MQ_F_TAG_SHARED);
		KT_EXPECT(second.q()->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED);
		KT_EXPECT(second.q()->queue_hw_ctx[0]->tags == hctx->tags);
		// Both queues' I/O goes through the one set.
		Page p;
		KT_EXPECT_EQ(rw_sync(first.bdev(), WRITE, 8, p.get(), 512), 0);
		KT_EXPECT_EQ(rw_sync(second.bdev(), WRITE, 8, p.get(), 512), 0);
	}
	// Cleaning the second queue up ends the sharing.
	KT_EXPECT(!(hctx->flags & BLK_MQ_F_TAG_SHARED));
}

struct frozen_writer {
	struct block_device *bdev;
	struct page *page;
	int err;
	struct completion done;
};

int frozen_writer_fn(void *data)
{
	auto *w = static_cast<frozen_writer *>(data);
	w->err = rw_sync(w->bdev, WRITE, 24, w->page, 512);
	complete(&w->done);
	return 0;
}

KTEST(block, a_frozen_queue_holds_submitters_until_the_last_unfreeze)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	Page p;
	frozen_writer w{disk.bdev(), p.get(), 1, {}};
	init_completion(&w.done);
	unsigned int before = disk.logged();
	blk_mq_freeze_queue(q);
	blk_mq_freeze_queue(q);
	struct task_struct *t = kthread_run(frozen_writer_fn, &w, "blk-frozen");
	KT_ASSERT(!IS_ERR(t));
	// The writer waits at the queue's entrance.
	while (!waitqueue_active(&q->mq_freeze_wq))
		schedule();
	blk_mq_unfreeze_queue(q);
	KT_EXPECT(blk_queue_bypass(q));
	KT_EXPECT(waitqueue_active(&q->mq_freeze_wq));
	KT_EXPECT_EQ(disk.logged(), before);
	blk_mq_unfreeze_queue(q);
	wait_for_completion(&w.done);
	KT_EXPECT_EQ(w.err, 0);
	KT_EXPECT_EQ(disk.logged(), before + 1);
}

KTEST(block, requeued_requests_go_back_to_the_head_in_their_order)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	blk_mq_stop_hw_queues(q);
	struct request *rqs[3];
	for (unsigned int i = 0; i < 3; i++) {
		rqs[i] = blk_mq_alloc_request(q, WRITE, GFP_KERNEL, false);
		KT_ASSERT(rqs[i]);
		blk_rq_set_block_pc(rqs[i]);
		rqs[i]->__sector = 100 + i;
	}
	// Queued at the tail first, so that the requeued ones must overtake.
	struct request *tail = blk_mq_alloc_request(q, WRITE, GFP_KERNEL, false);
	KT_ASSERT(tail);
	blk_rq_set_block_pc(tail);
	tail->__sector = 200;
	blk_mq_insert_request(tail, false, false, false);
	unsigned int before = disk.logged();
	for (struct request *rq : rqs)
		blk_mq_requeue_request(rq);
	blk_mq_kick_requeue_list(q);
	flush_work(&q->requeue_work);
	KT_EXPECT_EQ(disk.logged(), before); // the queue is stopped
	blk_mq_start_hw_queues(q);
	struct tblk_cmd log[4];
	KT_ASSERT_EQ(tblk_read_log(disk.dev(), before, log, 4), 4U);
	// Each went to the head in the order the requeue list holds them, so
	// the first requeued leads.
	const sector_t order[] = {100, 101, 102, 200};
	for (unsigned int i = 0; i < 4; i++)
		KT_EXPECT_EQ(log[i].sector, order[i]);
}

KTEST(block, busy_answers_and_driver_requeues_keep_the_order)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	Page p;
	async_count c{};
	unsigned int before = disk.logged();
	tblk_answer_busy(disk.dev(), 1);
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < 3; i++)
		submit_async(disk.bdev(), WRITE, 16 * i, p.get(), 512, &c);
	blk_finish_plug(&plug);
	wait_for(&c, 3);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	KT_EXPECT_EQ(disk.dev()->busy_answers, 1U);
	struct tblk_cmd log[3];
	KT_ASSERT_EQ(tblk_read_log(disk.dev(), before, log, 3), 3U);
	for (unsigned int i = 0; i < 3; i++)
		KT_EXPECT_EQ(log[i].sector, static_cast<sector_t>(16 * i));

	// A request the driver gives back runs again and completes once.
	TestDisk two(mq_config(2));
	KT_ASSERT(two.ok());
	before = two.logged();
	tblk_requeue_next(two.dev(), 1);
	KT_EXPECT_EQ(rw_sync(two.bdev(), WRITE, 40, p.get(), 512), 0);
	KT_EXPECT_EQ(two.dev()->requeues, 1U);
	KT_EXPECT_EQ(two.logged(), before + 1);
}

// A queue with a drain buffer: each start counts the drain's segment
// once, and a start undone by a busy answer gives it back, so the request
// sent again carries it once, not twice.
KTEST(block, a_busy_answer_gives_back_the_drain_segment)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	Page p;
	disk.dev()->q->dma_drain_size = 512;
	disk.dev()->mq_segments_max = 0;
	tblk_answer_busy(disk.dev(), 1);
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 24, p.get(), 512), 0);
	KT_EXPECT_EQ(disk.dev()->busy_answers, 1U);
	// One data segment and the drain's.
	KT_EXPECT_EQ(disk.dev()->mq_segments_max, 2U);
	disk.dev()->q->dma_drain_size = 0;
}

namespace {

// An attribute of a multi-queue directory as a read of its file gives it.
ssize_t show_attr(struct kobject *kobj, const char *name, char *page)
{
	for (struct attribute **a = kobj->ktype->default_attrs; *a; a++) {
		if (!strcmp((*a)->name, name))
			return kobj->ktype->sysfs_ops->show(kobj, *a, page);
	}
	return -ENOENT;
}

} // namespace

KTEST(block, multi_queue_disks_have_an_mq_directory)
{
	TestDisk disk(mq_config(2, 64, 2));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_EXPECT_STREQ(kobject_name(&q->mq_kobj), "mq");
	KT_EXPECT(q->mq_kobj.parent == &disk_to_dev(disk.dev()->disk)->kobj);
	static char page[PAGE_SIZE];
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		// Only contexts that processors feed have a directory.
		KT_EXPECT_EQ(static_cast<bool>(hctx->kobj.state_in_sysfs), hctx->nr_ctx != 0);
		if (!hctx->nr_ctx)
			continue;
		char want[256];
		snprintf(want, sizeof(want), "%u", i);
		KT_EXPECT_STREQ(kobject_name(&hctx->kobj), want);
		KT_EXPECT(hctx->kobj.parent == &q->mq_kobj);
		struct blk_mq_ctx *ctx = hctx->ctxs[0];
		snprintf(want, sizeof(want), "cpu%u", ctx->cpu);
		KT_EXPECT_STREQ(kobject_name(&ctx->kobj), want);
		KT_EXPECT(ctx->kobj.parent == &hctx->kobj);

		KT_ASSERT(show_attr(&hctx->kobj, "tags", page) > 0);
		KT_EXPECT_STREQ(page, "nr_tags=64, reserved_tags=2, bits_per_word=3\n"
				      "nr_free=62, nr_reserved=2\nactive_queues=0\n");
		KT_ASSERT(show_attr(&hctx->kobj, "dispatched", page) > 0);
		char *p = want;
		p += sprintf(p, "%8u\t%lu\n", 0U, hctx->dispatched[0]);
		for (unsigned int b = 1; b < 10; b++)
			p += sprintf(p, "%8lu\t%lu\n", 1UL << (b - 1), hctx->dispatched[b]);
		KT_EXPECT_STREQ(page, want);
		KT_ASSERT(show_attr(&hctx->kobj, "cpu_list", page) > 0);
		p = want;
		int cpu;
		for_each_cpu(cpu, &hctx->cpumask) p += sprintf(p, p == want ? "%u" : ", %u", static_cast<unsigned int>(cpu));
		sprintf(p, "\n");
		KT_EXPECT_STREQ(page, want);
		KT_ASSERT(show_attr(&ctx->kobj, "rq_list", page) > 0);
		KT_EXPECT_STREQ(page, "CTX pending:\n");
	}
}

KTEST(block, mq_attributes_refuse_writes_and_reads_of_a_dying_queue)
{
	TestDisk disk(mq_config(1));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
	KT_ASSERT(hctx->nr_ctx);
	struct blk_mq_ctx *ctx = hctx->ctxs[0];
	static char page[PAGE_SIZE];
	struct kobject *const objs[] = {&hctx->kobj, &ctx->kobj};
	// Nothing here has a store routine: every write is -EIO.
	for (struct kobject *kobj : objs) {
		struct attribute *attr = kobj->ktype->default_attrs[0];
		KT_EXPECT_EQ(kobj->ktype->sysfs_ops->store(kobj, attr, "1\n", 2), -EIO);
	}
	KT_EXPECT(show_attr(&hctx->kobj, "active", page) > 0);
	// A queue being torn down answers no read, and writes stay -EIO.
	{
		SpinLockIrqGuard guard(*q->queue_lock);
		queue_flag_set(QUEUE_FLAG_DYING, q);
	}
	for (struct kobject *kobj : objs) {
		for (struct attribute **a = kobj->ktype->default_attrs; *a; a++) {
			KT_EXPECT_EQ(kobj->ktype->sysfs_ops->show(kobj, *a, page), -ENOENT);
			KT_EXPECT_EQ(kobj->ktype->sysfs_ops->store(kobj, *a, "1\n", 2), -EIO);
		}
	}
	{
		SpinLockIrqGuard guard(*q->queue_lock);
		queue_flag_clear(QUEUE_FLAG_DYING, q);
	}
	KT_EXPECT(show_attr(&hctx->kobj, "active", page) > 0);
}

// Time-outs fire on whole seconds: a few seconds of waiting, so the case
// runs in a boot of its own rather than with every other test.
KTEST_MANUAL(block_timeout, each_answer)
{
	struct {
		enum blk_eh_timer_return answer;
		unsigned int timeouts; // time-outs the device saw
		bool driver_completes; // the driver must end it itself
	} cases[] = {
		{BLK_EH_HANDLED, 1, false},
		{BLK_EH_RESET_TIMER, 2, false},
		{BLK_EH_NOT_HANDLED, 1, true},
	};
	const tblk_config cfgs[] = {config(tblk_personality::request_based), mq_config(1)};
	for (const tblk_config &cfg : cfgs)
	for (auto &c : cases) {
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		Page p;
		async_count done{};
		tblk_stall_sector(disk.dev(), 40, true, c.answer);
		submit_async(disk.bdev(), WRITE, 40, p.get(), 512, &done);
		if (c.driver_completes) {
			// Claimed by the time-out, the request waits for its driver.
			while (!disk.dev()->timeouts)
				schedule();
			KT_EXPECT_EQ(atomic_read(&done.done), 0);
			KT_EXPECT_EQ(tblk_release_stalled(disk.dev()), 1U);
		}
		// Every answer ends the request with an error.
		wait_for(&done, 1);
		KT_EXPECT_EQ(atomic_read(&done.errors), 1);
		KT_EXPECT_EQ(disk.dev()->timeouts, c.timeouts);
		tblk_stall_sector(disk.dev(), 0, false, BLK_EH_HANDLED);
		// The device goes on serving other requests.
		KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 80, p.get(), 512), 0);
	}
}

// A request the device still means to complete (its completion deferred
// and late on a loaded machine) is not one a test stalled: whatever answer
// the test set, its timer starts again, so that the late completion is not
// lost to a request the core already holds as completed.
KTEST(block_timeout, a_request_on_its_way_gets_its_timer_again)
{
	const tblk_config cfgs[] = {config(tblk_personality::request_based), mq_config(1)};
	for (const tblk_config &cfg : cfgs) {
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		tblk_stall_sector(disk.dev(), 40, true, BLK_EH_NOT_HANDLED);
		struct request rq {};
		rq.q = disk.q();
		INIT_LIST_HEAD(&rq.queuelist);
		enum blk_eh_timer_return answer;
		if (disk.q()->mq_ops) {
			answer = disk.q()->mq_ops->timeout(&rq);
		} else {
			SpinLockIrqSaveGuard guard(disk.dev()->lock);
			answer = disk.q()->rq_timed_out_fn(&rq);
		}
		KT_EXPECT_EQ(answer, BLK_EH_RESET_TIMER);
		KT_EXPECT_EQ(disk.dev()->timeouts, 0U);
		tblk_stall_sector(disk.dev(), 0, false, BLK_EH_HANDLED);
	}
}

// Booted with elevator=deadline: queues that name no scheduler get it.
KTEST_MANUAL(block_elevator, the_boot_choice_is_the_default)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	KT_ASSERT(disk.q()->elevator);
	KT_EXPECT_EQ(strcmp(disk.q()->elevator->type->elevator_name, "deadline"), 0);
	Page p;
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 0, p.get(), PAGE_SIZE), 0);
}

// ---- Request allocation: the cap, batching, waiters, I/O statistics ----

namespace {

// Requests of a queue held by the test and given back at the end.
struct HeldRequests {
	struct request_queue *q;
	struct request *rqs[8] = {};
	int n = 0;
	explicit HeldRequests(struct request_queue *queue) : q(queue) {}
	~HeldRequests()
	{
		while (n)
			blk_put_request(rqs[--n]);
	}
	HeldRequests(const HeldRequests &) = delete;
	HeldRequests &operator=(const HeldRequests &) = delete;
	// An asynchronous write request without waiting; whether one came.
	bool take()
	{
		struct request *rq = blk_get_request(q, WRITE, GFP_NOWAIT);
		if (rq)
			rqs[n++] = rq;
		return rq != nullptr;
	}
	void give_one() { blk_put_request(rqs[--n]); }
};

int wait_list_length(wait_queue_head_t *wq)
{
	int n = 0;
	SpinLockIrqSaveGuard guard(wq->lock);
	struct list_head *p;
	list_for_each(p, &wq->task_list) n++;
	return n;
}

// A task that sleeps for an asynchronous write request and then holds it.
struct RequestWaiter {
	struct request_queue *q;
	struct request *rq;
	struct completion got;
	struct completion release;
};

int request_waiter_fn(void *data)
{
	auto *w = static_cast<RequestWaiter *>(data);
	w->rq = blk_get_request(w->q, WRITE, GFP_NOIO);
	complete(&w->got);
	wait_for_completion(&w->release);
	if (w->rq)
		blk_put_request(w->rq);
	return 0;
}

int requests_got(RequestWaiter *w, int n)
{
	int got = 0;
	for (int i = 0; i < n; i++)
		got += completion_done(&w[i].got);
	return got;
}

// The scheduler's admission answer for the gate scheduler below.
int gate_answer = ELV_MQUEUE_MAY;

int gate_may_queue(struct request_queue *, int)
{
	return READ_ONCE(gate_answer);
}

struct elevator_type gate_elevator;

} // namespace

// nr_requests 4: the first task to fill a direction becomes a batcher and
// may go on up to one and a half times the cap while its batch lasts;
// others are refused; congestion follows the thresholds.
KTEST(block_alloc, a_full_list_admits_batchers_up_to_half_again_the_cap)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT_EQ(blk_update_nr_requests(q, 4), 0);
	KT_EXPECT_EQ(q->nr_congestion_on, 4u);
	KT_EXPECT_EQ(q->nr_congestion_off, 3u);
	unsigned long *bdi_state = &q->backing_dev_info.state;
	HeldRequests held(q);
	for (int i = 0; i < 3; i++)
		KT_ASSERT(held.take());
	KT_EXPECT(!test_bit(BDI_async_congested, bdi_state));
	KT_EXPECT_EQ(q->root_rl.flags & (1U << RL_ASYNC_FULL), 0u);
	// The fourth fills the list: congested, full, and this task batches.
	KT_ASSERT(held.take());
	KT_EXPECT(test_bit(BDI_async_congested, bdi_state));
	KT_EXPECT(q->root_rl.flags & (1U << RL_ASYNC_FULL));
	struct io_context *ioc = current->io_context;
	KT_ASSERT(ioc);
	KT_EXPECT_EQ(ioc->nr_batch_requests, static_cast<int>(q->nr_batching) - 1);
	// Within its batch time the batcher goes past the cap, to 6 and no
	// further.
	ioc->last_waited = jiffies;
	KT_EXPECT(held.take());
	ioc->last_waited = jiffies;
	KT_EXPECT(held.take());
	KT_EXPECT_EQ(q->root_rl.count[0], 6);
	ioc->last_waited = jiffies;
	KT_EXPECT(!held.take());
	// A batch that has run out of time, or of requests, is refused too.
	held.give_one();
	ioc->last_waited = jiffies - 2 * HZ;
	KT_EXPECT(!held.take());
	ioc->last_waited = jiffies;
	ioc->nr_batch_requests = 0;
	KT_EXPECT(!held.take());
	// Frees: congestion ends below the off-threshold (3), the full mark
	// once a request fits under the cap again.
	while (held.n > 3)
		held.give_one();
	KT_EXPECT(test_bit(BDI_async_congested, bdi_state));
	KT_EXPECT_EQ(q->root_rl.flags & (1U << RL_ASYNC_FULL), 0u);
	held.give_one();
	KT_EXPECT(!test_bit(BDI_async_congested, bdi_state));
	// Reads are counted apart: the full write side does not hold them.
	KT_EXPECT_EQ(q->root_rl.count[1], 0);
}

// Sleepers wait exclusively: each freed request wakes one of them, which
// then takes it; the others stay queued.
KTEST(block_alloc, each_freed_request_wakes_one_sleeper)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT_EQ(blk_update_nr_requests(q, 4), 0);
	HeldRequests held(q);
	for (int i = 0; i < 4; i++)
		KT_ASSERT(held.take());
	current->io_context->nr_batch_requests = 0;

	constexpr int nr_waiters = 3;
	RequestWaiter w[nr_waiters];
	struct task_struct *tasks[nr_waiters];
	for (int i = 0; i < nr_waiters; i++) {
		w[i].q = q;
		w[i].rq = nullptr;
		init_completion(&w[i].got);
		init_completion(&w[i].release);
		tasks[i] = kthread_run(request_waiter_fn, &w[i], "ktest-rqwait%d", i);
		KT_ASSERT(!IS_ERR(tasks[i]));
	}
	wait_queue_head_t *wq = &q->root_rl.wait[0];
	while (wait_list_length(wq) < nr_waiters)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(requests_got(w, nr_waiters), 0);

	for (int round = 1; round <= nr_waiters; round++) {
		{
			// Looked at under the queue lock, before a woken
			// sleeper could queue itself again.
			QueueLockGuard guard(q);
			__blk_put_request(q, held.rqs[--held.n]);
			KT_EXPECT_EQ(wait_list_length(wq), nr_waiters - round);
		}
		while (requests_got(w, nr_waiters) < round)
			schedule_timeout_uninterruptible(1);
		KT_EXPECT_EQ(requests_got(w, nr_waiters), round);
	}
	for (auto &waiter : w) {
		KT_EXPECT(waiter.rq != nullptr);
		complete(&waiter.release);
	}
	// The waiters give their requests back before the disk goes.
	while (q->root_rl.count[0] > held.n)
		schedule_timeout_uninterruptible(1);
}

// A direction refused with nothing of its own outstanding is starved: a
// free in the other direction wakes its sleepers. The scheduler's
// admission answer is asked first: "no" refuses, "must" admits past a
// full list.
KTEST(block_alloc, the_scheduler_admits_and_a_starved_direction_is_woken)
{
	TestDisk disk(config(tblk_personality::request_based, 0, "noop"));
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT(q->elevator);
	gate_elevator = *q->elevator->type;
	gate_elevator.ops.elevator_may_queue_fn = gate_may_queue;
	strlcpy(gate_elevator.elevator_name, "ktest-gate", sizeof(gate_elevator.elevator_name));
	INIT_LIST_HEAD(&gate_elevator.list);
	KT_ASSERT_EQ(elv_register(&gate_elevator), 0);
	struct Unregister {
		struct request_queue *q;
		~Unregister()
		{
			WRITE_ONCE(gate_answer, ELV_MQUEUE_MAY);
			elevator_change(q, "noop");
			elv_unregister(&gate_elevator);
		}
	} unregister{q};
	KT_ASSERT_EQ(elevator_change(q, "ktest-gate"), 0);
	KT_ASSERT_EQ(blk_update_nr_requests(q, 4), 0);

	struct request *read = blk_get_request(q, READ, GFP_NOWAIT);
	KT_ASSERT(read);
	WRITE_ONCE(gate_answer, ELV_MQUEUE_NO);
	HeldRequests held(q);
	KT_EXPECT(!held.take());
	KT_EXPECT_EQ(q->root_rl.starved[0], 1);

	// A sleeper on the write side, woken by the free of the read.
	RequestWaiter w = {q, nullptr, {}, {}};
	init_completion(&w.got);
	init_completion(&w.release);
	struct task_struct *task = kthread_run(request_waiter_fn, &w, "ktest-starved");
	KT_ASSERT(!IS_ERR(task));
	while (wait_list_length(&q->root_rl.wait[0]) < 1)
		schedule_timeout_uninterruptible(1);
	WRITE_ONCE(gate_answer, ELV_MQUEUE_MAY);
	blk_put_request(read);
	wait_for_completion(&w.got);
	KT_EXPECT(w.rq != nullptr);
	KT_EXPECT_EQ(q->root_rl.starved[0], 0);
	complete(&w.release);
	while (q->root_rl.count[0])
		schedule_timeout_uninterruptible(1);

	// "Must" admits past a full list for a task that is not batching.
	for (int i = 0; i < 4; i++)
		KT_ASSERT(held.take());
	current->io_context->nr_batch_requests = 0;
	KT_EXPECT(!held.take());
	WRITE_ONCE(gate_answer, ELV_MQUEUE_MUST);
	KT_EXPECT(held.take());
	WRITE_ONCE(gate_answer, ELV_MQUEUE_MAY);
}

// A request in a partition counts for the partition and its disk; one
// outside for the disk alone. Time in flight moves io_ticks and
// time_in_queue; nothing stays in flight and the partition's references
// come back.
KTEST(block_alloc, io_statistics_charge_the_partition_and_its_disk)
{
	tblk_config cfg = config(tblk_personality::request_based);
	cfg.completion = tblk_completion::timer; // a tick in flight at least
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct gendisk *gd = disk.dev()->disk;
	gd->flags |= GENHD_FL_EXT_DEVT;
	struct hd_struct *p1 = add_partition(gd, 1, 64, 128, 0, nullptr);
	KT_ASSERT(!IS_ERR(p1));
	struct hd_struct *p0 = &gd->part0;
	const struct disk_stats d0 = p0->dkstats, d1 = p1->dkstats;

	Page page;
	KT_EXPECT_EQ(rw_sync(disk.bdev(), WRITE, 100, page.get(), 4096), 0); // in partition 1
	KT_EXPECT_EQ(rw_sync(disk.bdev(), READ, 8, page.get(), 4096), 0);    // before it
	KT_EXPECT_EQ(p1->dkstats.ios[1] - d1.ios[1], 1ul);
	KT_EXPECT_EQ(p1->dkstats.sectors[1] - d1.sectors[1], 8ul);
	KT_EXPECT_EQ(p1->dkstats.ios[0] - d1.ios[0], 0ul);
	KT_EXPECT_EQ(p0->dkstats.ios[1] - d0.ios[1], 1ul);
	KT_EXPECT_EQ(p0->dkstats.ios[0] - d0.ios[0], 1ul);
	KT_EXPECT_EQ(p0->dkstats.sectors[0] - d0.sectors[0], 8ul);
	KT_EXPECT(p1->dkstats.io_ticks - d1.io_ticks >= 1);
	KT_EXPECT(p0->dkstats.io_ticks - d0.io_ticks >= 2);
	KT_EXPECT(p0->dkstats.time_in_queue - d0.time_in_queue >= p0->dkstats.io_ticks - d0.io_ticks);
	KT_EXPECT_EQ(part_in_flight(p0), 0u);
	KT_EXPECT_EQ(part_in_flight(p1), 0u);
	KT_EXPECT_EQ(atomic_read(&p1->ref), 1);
	delete_partition(gd, 1);
}

// A nested plug stays inactive: the outer plug keeps the task's place,
// and finishing the inner one leaves it there.
KTEST(block, a_nested_plug_leaves_the_outer_one_active)
{
	struct blk_plug *before = current->plug;
	KT_ASSERT(before == nullptr);
	struct blk_plug outer, inner;
	blk_start_plug(&outer);
	blk_start_plug(&inner);
	const bool outer_active = current->plug == &outer;
	blk_finish_plug(&inner);
	const bool still_outer = current->plug == &outer;
	blk_finish_plug(&outer);
	KT_EXPECT(outer_active);
	KT_EXPECT(still_outer);
	KT_EXPECT(current->plug == nullptr);
}

// Inside an active make-request call (the task's bio list set), a bio is
// only queued on that list; it reaches the device once handed on.
KTEST(block, a_bio_submitted_inside_a_make_request_call_waits_on_the_task_list)
{
	TestDisk disk(config(tblk_personality::request_based));
	KT_ASSERT(disk.ok());
	Page p;
	KT_ASSERT(p.get());
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KT_ASSERT(bio);
	bio->bi_bdev = disk.bdev();
	bio->bi_iter.bi_sector = 0;
	KT_ASSERT_EQ(bio_add_page(bio, p.get(), PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
	bio->bi_rw = REQ_WRITE;

	const unsigned int before = disk.logged();
	struct bio_list inside;
	bio_list_init(&inside);
	current->bio_list = &inside;
	generic_make_request(bio);
	const bool queued = inside.head == bio && inside.tail == bio;
	current->bio_list = nullptr;
	KT_EXPECT(queued);
	KT_EXPECT_EQ(disk.logged(), before);

	// Handed on once no make-request call is active, it is written.
	if (queued)
		bio_list_pop(&inside);
	KT_EXPECT_EQ(submit_bio_wait(WRITE, bio), 0);
	KT_EXPECT_EQ(disk.logged(), before + 1);
	bio_put(bio);
}
