// Block control groups and I/O throttling on tblk disks, driven through
// the blkio files of a mounted hierarchy: held reads leave in submission
// order and never before the byte limit allows them, and the counters show
// them; a group removed while it holds bios still releases every one; a
// disk removed while its queue holds bios ends them all; a request of a
// task in a group comes from the group's own request list; policies share
// two slots.
#include <asm/timex.h>
#include <uapi/varno/fcntl.h>
#include <varno/atomic.h>
#include <varno/bio.h>
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_files.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>

#include "blk-throttle.h"
#include "blk.h"
#include "blkio_ktest.h"
#include "tblk_test_disk.h"

namespace {

// Reads of 4 KiB through the bio layer, with the tick and order in which
// each one ended.
struct ReadBatch {
	static constexpr int max = 64;
	struct Slot {
		ReadBatch *batch;
		int index;
	} slots[max];
	int ended_order[max];
	unsigned long ended_at[max];
	int errors = 0;
	atomic_t next = ATOMIC_INIT(0);	 // slots taken in ended_order
	atomic_t ended = ATOMIC_INIT(0); // slots filled
	struct page *page = alloc_page(GFP_KERNEL);

	~ReadBatch()
	{
		if (page)
			__free_page(page);
	}

	static void end_io(struct bio *bio, int error)
	{
		auto *slot = static_cast<Slot *>(bio->bi_private);
		ReadBatch *b = slot->batch;
		const int n = atomic_inc_return(&b->next) - 1;
		b->ended_order[n] = slot->index;
		b->ended_at[n] = jiffies;
		if (error)
			__atomic_add_fetch(&b->errors, 1, __ATOMIC_RELAXED);
		atomic_inc(&b->ended);
		bio_put(bio);
	}

	// Submits reads first..first+n-1, one after the other.
	void submit(struct block_device *bdev, int first, int n)
	{
		for (int i = first; i < first + n; i++) {
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			bio->bi_bdev = bdev;
			bio->bi_iter.bi_sector = static_cast<sector_t>(i) * 8;
			bio_add_page(bio, page, PAGE_SIZE, 0);
			slots[i] = {this, i};
			bio->bi_private = &slots[i];
			bio->bi_end_io = end_io;
			submit_bio(READ, bio);
		}
	}
	int count() { return atomic_read(&ended); }
};

tblk_config bio_disk()
{
	tblk_config cfg = {};
	cfg.personality = tblk_personality::bio_based;
	cfg.capacity_sectors = 8192;
	return cfg;
}

// "MAJ:MIN VALUE" for the disk.
void setting(char *buf, size_t size, struct gendisk *disk, unsigned long long v)
{
	snprintf(buf, size, "%u:%u %llu", MAJOR(disk_devt(disk)), MINOR(disk_devt(disk)), v);
}

// The "Read" count of a statistics file for the disk, or -1 without a line.
long long read_count(const char *path, struct gendisk *disk)
{
	char buf[512], key[32];
	if (ktest_read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	snprintf(key, sizeof(key), "%u:%u Read ", MAJOR(disk_devt(disk)), MINOR(disk_devt(disk)));
	const char *p = strstr(buf, key);
	if (!p)
		return -1;
	return static_cast<long long>(simple_strtoull(p + strlen(key), nullptr, 10));
}

unsigned int held_reads(struct request_queue *q)
{
	QueueLockGuard guard(q);
	return q->td->nr_queued[READ];
}

// The test's own files, the blkio hierarchy mounted and a bio-based
// test disk, ready when ok().
struct ThrottledDisk {
	KtestPrivateFiles files;
	BlkioHierarchy h;
	TblkTestDisk disk{bio_disk()};
	bool ok() const { return h.mounted == 0 && disk.ok(); }
};

} // namespace

KTEST(blk_throttle, held_reads_leave_in_order_and_never_before_the_byte_limit_allows)
{
	ThrottledDisk fixture;
	KT_ASSERT(fixture.ok());
	auto &[files, h, disk] = fixture;
	ReadBatch batch;
	KT_ASSERT(batch.page);

	constexpr unsigned long long bps = 1048576;
	char text[64], want[64];
	// The group's slice may start when its rule is written, and the first
	// reads then share its allowance: the soonest times count from here.
	const unsigned long start = jiffies;
	setting(text, sizeof(text), disk.disk(), bps);
	KT_ASSERT_EQ(ktest_write_text(h.path("blkio.throttle.read_bps_device"), text), static_cast<long>(strlen(text)));
	snprintf(want, sizeof(want), "%s\n", text);
	char buf[256];
	KT_EXPECT(ktest_read_text(h.path("blkio.throttle.read_bps_device"), buf, sizeof(buf)) > 0);
	KT_EXPECT(!strcmp(buf, want));
	// Statistics come some time after the group: wait for their line.
	ktest_wait_until([&] { return read_count(h.path("blkio.throttle.io_serviced"), disk.disk()) >= 0; });
	const long long serviced_before = read_count(h.path("blkio.throttle.io_serviced"), disk.disk());

	batch.submit(disk.bdev(), 0, ReadBatch::max);
	ktest_wait_until([&] { return batch.count() == ReadBatch::max; });
	KT_EXPECT_EQ(batch.errors, 0);
	KT_EXPECT_EQ(held_reads(disk.q()), 0u);
	for (int n = 0; n < ReadBatch::max; n++) {
		KT_EXPECT_EQ(batch.ended_order[n], n);
		// n + 1 reads of 4 KiB need (n + 1) × 4096 × 250 / bps ticks of
		// allowance; a slice counts whole, so one slice (and a tick of
		// rounding) earlier is the soonest.
		const long need = static_cast<long>((n + 1) * 4096ULL * HZ / bps) - 26;
		if (need > 0)
			KT_EXPECT(static_cast<long>(batch.ended_at[n] - start) >= need);
	}
	KT_EXPECT_EQ(read_count(h.path("blkio.throttle.io_serviced"), disk.disk()), serviced_before + ReadBatch::max);

	// 0 removes the rule: the file shows no line for the disk.
	setting(text, sizeof(text), disk.disk(), 0);
	KT_EXPECT_EQ(ktest_write_text(h.path("blkio.throttle.read_bps_device"), text), static_cast<long>(strlen(text)));
	KT_EXPECT_EQ(ktest_read_text(h.path("blkio.throttle.read_bps_device"), buf, sizeof(buf)), 0L);
}

KTEST(blk_throttle, bad_settings_are_refused_and_change_nothing)
{
	ThrottledDisk fixture;
	KT_ASSERT(fixture.ok());
	auto &[files, h, disk] = fixture;
	char text[64];
	const unsigned int major = MAJOR(disk_devt(disk.disk())), minor = MINOR(disk_devt(disk.disk()));
	struct {
		const char *what;
		unsigned int major, minor;
		const char *tail;
	} cases[] = {
		{"no value", major, minor, ""},
		{"not a number", major, minor, " lots"},
		{"a partition", major, minor + 1, " 4096"},
		{"no such disk", 4000, 7, " 4096"},
	};
	for (const auto &c : cases) {
		snprintf(text, sizeof(text), "%u:%u%s", c.major, c.minor, c.tail);
		const long ret = ktest_write_text(h.path("blkio.throttle.write_iops_device"), text);
		if (ret != -EINVAL)
			printk(KERN_INFO "blk_throttle: %s answered %ld\n", c.what, ret);
		KT_EXPECT_EQ(ret, static_cast<long>(-EINVAL));
	}
	KT_EXPECT_EQ(ktest_write_text(h.path("blkio.throttle.write_iops_device"), "8-0 1"), static_cast<long>(-EINVAL));
	char buf[128];
	KT_EXPECT_EQ(ktest_read_text(h.path("blkio.throttle.write_iops_device"), buf, sizeof(buf)), 0L);
}

KTEST(blk_throttle, a_group_removed_while_it_holds_reads_still_releases_them_all)
{
	ThrottledDisk fixture;
	KT_ASSERT(fixture.ok());
	auto &[files, h, disk] = fixture;
	ReadBatch batch;
	KT_ASSERT(batch.page);
	KT_ASSERT_EQ(sys_mkdir(h.path("g"), 0755), 0L);
	char text[64];
	snprintf(text, sizeof(text), "%d", current->pid);
	KT_ASSERT(ktest_write_text(h.path("g/tasks"), text) > 0);
	// One read per second: even the first waits a second.
	setting(text, sizeof(text), disk.disk(), 1);
	KT_EXPECT(ktest_write_text(h.path("g/blkio.throttle.read_iops_device"), text) > 0);
	constexpr int reads = 3;
	batch.submit(disk.bdev(), 0, reads);
	snprintf(text, sizeof(text), "%d", current->pid);
	KT_EXPECT(ktest_write_text(h.path("tasks"), text) > 0);
	KT_EXPECT_EQ(sys_rmdir(h.path("g")), 0L);
	KT_EXPECT(held_reads(disk.q()) > 0);
	ktest_wait_until([&] { return batch.count() == reads; });
	KT_EXPECT_EQ(batch.errors, 0);
	KT_EXPECT_EQ(held_reads(disk.q()), 0u);
	for (int n = 0; n < reads; n++)
		KT_EXPECT_EQ(batch.ended_order[n], n);
}

KTEST(blk_throttle, a_parent_limit_binds_its_children_only_in_a_nested_hierarchy)
{
	struct {
		const char *options;
		bool nested;
	} cases[] = {
		{"blkio", false},
		{"__DEVEL__sane_behavior,blkio", true},
	};
	for (const auto &c : cases) {
		KtestPrivateFiles files;
		BlkioHierarchy h(c.options);
		KT_ASSERT_EQ(h.mounted, 0L);
		TblkTestDisk disk(bio_disk());
		KT_ASSERT(disk.ok());
		ReadBatch batch;
		KT_ASSERT(batch.page);
		KT_ASSERT_EQ(sys_mkdir(h.path("g"), 0755), 0L);
		KT_ASSERT_EQ(sys_mkdir(h.path("g/h"), 0755), 0L);
		char text[64], pid[16];
		// One read per second on the parent; none on the child.
		setting(text, sizeof(text), disk.disk(), 1);
		KT_EXPECT(ktest_write_text(h.path("g/blkio.throttle.read_iops_device"), text) > 0);
		snprintf(pid, sizeof(pid), "%d", current->pid);
		KT_ASSERT(ktest_write_text(h.path("g/h/cgroup.procs"), pid) > 0);
		constexpr int reads = 2;
		batch.submit(disk.bdev(), 0, reads);
		// The disk ends a read as it is issued: a read not held has
		// ended already.
		if (c.nested)
			KT_EXPECT_EQ(held_reads(disk.q()), static_cast<unsigned int>(reads));
		else
			KT_EXPECT_EQ(batch.count(), reads);
		KT_EXPECT(ktest_write_text(h.path("cgroup.procs"), pid) > 0);
		ktest_wait_until([&] { return batch.count() == reads; });
		KT_EXPECT_EQ(batch.errors, 0);
		KT_EXPECT_EQ(sys_rmdir(h.path("g/h")), 0L);
		KT_EXPECT_EQ(sys_rmdir(h.path("g")), 0L);
	}
}

KTEST(blk_throttle, a_disk_removed_while_its_queue_holds_reads_ends_them_all)
{
	KtestPrivateFiles files;
	BlkioHierarchy h;
	KT_ASSERT_EQ(h.mounted, 0L);
	const tblk_personality personalities[] = {tblk_personality::bio_based, tblk_personality::request_based,
						  tblk_personality::multi_queue};
	for (tblk_personality personality : personalities) {
		ReadBatch batch;
		KT_ASSERT(batch.page);
		constexpr int reads = 4;
		// The reads keep a hold on the disk of their own across its
		// removal, as an opener that has not closed yet would.
		struct block_device *bdev = nullptr;
		struct request_queue *q = nullptr;
		{
			tblk_config cfg = bio_disk();
			cfg.personality = personality;
			TblkTestDisk disk(cfg);
			KT_ASSERT(disk.ok());
			char text[64];
			setting(text, sizeof(text), disk.disk(), 1);
			KT_ASSERT(ktest_write_text(h.path("blkio.throttle.read_iops_device"), text) > 0);
			bdev = bdget_disk(disk.disk(), 0);
			KT_ASSERT(bdev);
			KT_ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
			batch.submit(bdev, 0, reads);
			q = disk.q();
			KT_EXPECT(held_reads(q) > 0);
		}
		// Removal issued the held reads at once (the queue lives on
		// while the disk is open); the disk ends them.
		KT_EXPECT_EQ(held_reads(q), 0u);
		ktest_wait_until([&] { return batch.count() == reads; });
		blkdev_put(bdev, FMODE_READ);
	}
}

KTEST(blk_cgroup, a_request_for_a_group_comes_from_its_own_request_list)
{
	KtestPrivateFiles files;
	BlkioHierarchy h;
	KT_ASSERT_EQ(h.mounted, 0L);
	tblk_config cfg = bio_disk();
	cfg.personality = tblk_personality::request_based;
	TblkTestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT_EQ(sys_mkdir(h.path("g"), 0755), 0L);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", current->pid);
	KT_ASSERT(ktest_write_text(h.path("g/tasks"), pid) > 0);

	struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
	KT_EXPECT(rq && rq->rl != &q->root_rl);
	if (rq) {
		struct request_list *rl = rq->rl;
		auto *blkg = static_cast<struct blkcg_gq *>(rl->blkg);
		{
			RcuReadGuard rcu;
			KT_EXPECT(blkg && blkg->blkcg == task_blkcg(current));
		}
		KT_EXPECT_EQ(rl->count[1], 1);
		KT_EXPECT_EQ(q->root_rl.count[1], 0);
		// The request holds its group beside the group's creation.
		KT_EXPECT(blkg && atomic_read(&blkg->refcnt) >= 2);
		blk_put_request(rq);
		KT_EXPECT_EQ(rl->count[1], 0);
	}
	KT_EXPECT(ktest_write_text(h.path("tasks"), pid) > 0);
	KT_EXPECT_EQ(sys_rmdir(h.path("g")), 0L);
	// Back in the root group, requests come from the queue's own list.
	rq = blk_get_request(q, READ, GFP_KERNEL);
	KT_EXPECT(rq && rq->rl == &q->root_rl);
	if (rq)
		blk_put_request(rq);
}

namespace {

void no_op_pd(struct blkcg_gq *) {}

} // namespace

KTEST(blk_cgroup, policies_take_the_free_slots_and_a_third_is_refused)
{
	// Throttling holds one slot from start-up; the proportional-weight
	// policy, when registered, holds the other.
	struct blkcg_policy first = {}, second = {}, small = {};
	first.pd_size = second.pd_size = sizeof(struct blkg_policy_data);
	first.pd_init_fn = second.pd_init_fn = small.pd_init_fn = no_op_pd;
	small.pd_size = sizeof(struct blkg_policy_data) - 1;
	KT_EXPECT_EQ(blkcg_policy_register(&small), -EINVAL);
	const int ret = blkcg_policy_register(&first);
	if (ret == -ENOSPC) {
		// Both slots are held: a third policy is refused each time.
		KT_EXPECT_EQ(blkcg_policy_register(&second), -ENOSPC);
		return;
	}
	KT_ASSERT_EQ(ret, 0);
	KT_EXPECT(first.plid != blkcg_policy_throtl.plid);
	KT_EXPECT_EQ(blkcg_policy_register(&second), -ENOSPC);
	blkcg_policy_unregister(&first);
	// The slot is free again.
	KT_EXPECT_EQ(blkcg_policy_register(&second), 0);
	KT_EXPECT_EQ(second.plid, first.plid);
	blkcg_policy_unregister(&second);
}

// Guest instructions per 4 KiB read held by throttling (admission into the
// group's queue) and per held read released and issued (the drain moves it
// up and issues it, the timer's wait left out), against a read of the same
// disk with no rule; printed, never judged. Run under -icount, where the
// time-stamp counter counts instructions.
KTEST_MANUAL(throttle_bench, held_and_released_reads)
{
	ThrottledDisk fixture;
	KT_ASSERT(fixture.ok());
	auto &[files, h, disk] = fixture;
	ReadBatch held, free_running;
	KT_ASSERT(held.page && free_running.page);
	char text[64];
	// One read per second: in a fresh slice every read is held.
	setting(text, sizeof(text), disk.disk(), 1);
	KT_ASSERT(ktest_write_text(h.path("blkio.throttle.read_iops_device"), text) > 0);

	const u64 t0 = get_cycles();
	held.submit(disk.bdev(), 0, ReadBatch::max);
	const u64 t1 = get_cycles();
	KT_EXPECT_EQ(held_reads(disk.q()), static_cast<unsigned int>(ReadBatch::max));
	const u64 t2 = get_cycles();
	blk_throtl_drain(disk.q());
	const u64 t3 = get_cycles();
	ktest_wait_until([&] { return held.count() == ReadBatch::max; });

	setting(text, sizeof(text), disk.disk(), 0);
	KT_ASSERT(ktest_write_text(h.path("blkio.throttle.read_iops_device"), text) > 0);
	const u64 t4 = get_cycles();
	free_running.submit(disk.bdev(), 0, ReadBatch::max);
	const u64 t5 = get_cycles();
	KT_EXPECT_EQ(free_running.count(), ReadBatch::max);
	printk("bench: one 4 KiB read held by throttling: %llu instructions; released and issued: %llu; "
	       "the same read with no rule, issued and completed: %llu\n",
	       static_cast<unsigned long long>((t1 - t0) / ReadBatch::max),
	       static_cast<unsigned long long>((t3 - t2) / ReadBatch::max),
	       static_cast<unsigned long long>((t5 - t4) / ReadBatch::max));
}
