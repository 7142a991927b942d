// CFQ's groups on a tblk disk whose requests take a fixed time each, driven
// through the blkio files of a mounted hierarchy: two groups of weights
// 1000 and 100 share the disk about ten to one by their own statistics; a
// group removed while its requests wait still has them all served; weight
// files refuse values out of range and device weights set and clear.
#include <uapi/varno/fcntl.h>
#include <varno/atomic.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_files.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>

#include "blk.h"
#include "blkio_ktest.h"
#include "cfq-internal.h"
#include "tblk_test_disk.h"

namespace {

tblk_config group_disk(unsigned int service_ticks)
{
	tblk_config cfg{};
	cfg.personality = tblk_personality::request_based;
	cfg.completion = tblk_completion::timer;
	cfg.service_ticks = service_ticks;
	cfg.capacity_sectors = 16384;
	cfg.logical_block_size = 512;
	cfg.physical_block_size = 512;
	cfg.elevator = "cfq";
	return cfg;
}

// What every case works on: a descriptor table of its own, the blkio
// hierarchy mounted, and a CFQ disk whose requests take service_ticks
// each. The disk goes first, then the hierarchy, then the descriptors.
struct GroupTest {
	KtestPrivateFiles files;
	BlkioHierarchy m;
	TblkTestDisk disk;

	explicit GroupTest(unsigned int service_ticks) : disk(group_disk(service_ticks)) {}
	// 0 once both are there: else the mount's error, or -ENODEV for the
	// disk.
	long ready() const
	{
		if (m.mounted)
			return m.mounted;
		return disk.ok() ? 0 : -ENODEV;
	}
};

// Makes the group "g" and moves this task into it: 0, or the first
// error. pid is left holding the task's number as cgroup.procs takes it,
// for moving the task back.
long enter_new_group(BlkioHierarchy &m, char (&pid)[16])
{
	if (const long made = sys_mkdir(m.path("g"), 0755))
		return made;
	snprintf(pid, sizeof(pid), "%d", current->pid);
	const long written = ktest_write_text(m.path("g/cgroup.procs"), pid);
	if (written > 0)
		return 0;
	return written ? written : -EIO;
}

// The number after "Total " in a statistics file, or -1.
long long read_total(const char *path)
{
	char buf[1024];
	if (ktest_read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	const char *t = strstr(buf, "Total ");
	if (!t)
		return -1;
	long long v = 0;
	for (t += 6; *t >= '0' && *t <= '9'; t++)
		v = v * 10 + (*t - '0');
	return v;
}

void device_setting(char *buf, size_t size, struct gendisk *disk, unsigned long long v)
{
	snprintf(buf, size, "%u:%u %llu", MAJOR(disk_devt(disk)), MINOR(disk_devt(disk)), v);
}

// A kernel thread reading 4 KiB at a time, one read after the other, in
// its own area of the disk until told to stop.
struct Reader {
	struct block_device *bdev;
	sector_t base;
	struct page *page = alloc_page(GFP_KERNEL);
	atomic_t stop = ATOMIC_INIT(0);
	atomic_t errors = ATOMIC_INIT(0);
	struct completion done;
	struct task_struct *task = nullptr;

	Reader(struct block_device *b, sector_t first) : bdev(b), base(first) { init_completion(&done); }
	~Reader()
	{
		if (page)
			__free_page(page);
	}

	static int run(void *data)
	{
		auto *r = static_cast<Reader *>(data);
		sector_t off = 0;
		while (!atomic_read(&r->stop)) {
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			bio->bi_bdev = r->bdev;
			bio->bi_iter.bi_sector = r->base + off;
			bio_add_page(bio, r->page, PAGE_SIZE, 0);
			if (submit_bio_wait(READ, bio))
				atomic_inc(&r->errors);
			bio_put(bio);
			off = (off + 8) % 4096;
		}
		complete(&r->done);
		return 0;
	}
};

} // namespace

// Two busy groups of weights 1000 and 100, one sequential reader each:
// the groups' own counts of dispatched requests stand about ten to one.
KTEST(cfq, groups_share_the_disk_by_weight)
{
	GroupTest t(1);
	KT_ASSERT_EQ(t.ready(), 0L);
	auto &[files, m, disk] = t;
	// Idling, group idling included, is for disks that seek.
	queue_flag_clear_unlocked(QUEUE_FLAG_NONROT, disk.q());
	KT_ASSERT_EQ(sys_mkdir(m.path("heavy"), 0755), 0L);
	KT_ASSERT_EQ(sys_mkdir(m.path("light"), 0755), 0L);
	KT_EXPECT_EQ(ktest_write_text(m.path("heavy/blkio.weight"), "1000"), 4L);
	KT_EXPECT_EQ(ktest_write_text(m.path("light/blkio.weight"), "100"), 3L);

	Reader heavy(disk.bdev(), 0), light(disk.bdev(), 8192);
	KT_ASSERT(heavy.page && light.page);
	struct {
		Reader *r;
		const char *procs;
	} const readers[] = {{&heavy, "heavy/cgroup.procs"}, {&light, "light/cgroup.procs"}};
	for (const auto &c : readers) {
		c.r->task = kthread_create(Reader::run, c.r, "cfq_reader");
		KT_ASSERT(!IS_ERR(c.r->task));
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", c.r->task->pid);
		KT_EXPECT(ktest_write_text(m.path(c.procs), pid) > 0);
	}
	const unsigned int from = disk.logged();
	for (const auto &c : readers)
		wake_up_process(c.r->task);
	// Enough requests for several rounds of both groups.
	ktest_wait_until([&] { return disk.logged() - from >= 600; });
	for (const auto &c : readers)
		atomic_set(&c.r->stop, 1);
	for (const auto &c : readers)
		wait_for_completion(&c.r->done);
	KT_EXPECT_EQ(atomic_read(&heavy.errors), 0);
	KT_EXPECT_EQ(atomic_read(&light.errors), 0);

	const long long h = read_total(m.path("heavy/blkio.io_serviced"));
	const long long l = read_total(m.path("light/blkio.io_serviced"));
	printk(KERN_INFO "cfq groups: heavy %lld light %lld\n", h, l);
	KT_EXPECT(h > 0 && l > 0);
	// About ten to one; loose, for the rounds cut off at either end and
	// for the light group's returns to the tree just behind the heavy
	// one when its queue ran empty between two reads.
	KT_EXPECT(h >= 4 * l);
	KT_EXPECT(h <= 20 * l);
	// Sectors and time follow the same groups.
	char buf[256];
	KT_EXPECT(ktest_read_text(m.path("heavy/blkio.sectors"), buf, sizeof(buf)) > 0);
	KT_EXPECT(ktest_read_text(m.path("light/blkio.time"), buf, sizeof(buf)) > 0);
	// The root sees both below it.
	KT_EXPECT(read_total(m.path("blkio.io_serviced_recursive")) >= h + l);
	// The readers have exited, but a group stays busy until their exit
	// has left it.
	const char *const groups[] = {"heavy", "light"};
	for (const char *g : groups) {
		long ret;
		ktest_wait_until([&] { return (ret = sys_rmdir(m.path(g))) != -EBUSY; });
		KT_EXPECT_EQ(ret, 0L);
	}
}

// A group removed while its requests wait in CFQ: every request is still
// served, the group's counts move to its parent's recursive files, and the
// disk goes away cleanly afterwards.
KTEST(cfq, group_removed_with_requests_queued)
{
	GroupTest t(4);
	KT_ASSERT_EQ(t.ready(), 0L);
	auto &[files, m, disk] = t;
	char pid[16];
	KT_ASSERT_EQ(enter_new_group(m, pid), 0L);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	async_count c = {};
	constexpr int reads = 8;
	for (sector_t s = 0; s < reads; s++)
		submit_async(disk.bdev(), READ, s * 64, page, 512, &c);
	KT_EXPECT(ktest_write_text(m.path("cgroup.procs"), pid) > 0);
	KT_EXPECT_EQ(sys_rmdir(m.path("g")), 0L);
	wait_for(&c, reads);
	__free_page(page);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	// Requests the group saw dispatched before it went are kept above.
	KT_EXPECT(read_total(m.path("blkio.io_queued_recursive")) >= 0);
	KT_EXPECT(read_total(m.path("blkio.io_serviced_recursive")) >= 1);
}

// Weights: out of range refused; a device weight shows for its device
// and a 0 clears it.
KTEST(cfq, weight_files_check_their_values)
{
	GroupTest t(1);
	KT_ASSERT_EQ(t.ready(), 0L);
	auto &[files, m, disk] = t;
	KT_ASSERT_EQ(sys_mkdir(m.path("g"), 0755), 0L);
	struct {
		const char *file;
		const char *text;
		long want; // the length written, or the error
	} const cases[] = {
		{"g/blkio.weight", "5", -EINVAL},	 {"g/blkio.weight", "1001", -EINVAL},
		{"g/blkio.weight", "10", 2},		 {"g/blkio.weight", "1000", 4},
		{"g/blkio.leaf_weight", "9", -EINVAL}, {"g/blkio.leaf_weight", "0", -EINVAL},
		{"g/blkio.leaf_weight", "250", 3},	 {"blkio.weight", "2000", -EINVAL},
		{"g/blkio.weight_device", "junk", -EINVAL}, {"g/blkio.weight_device", "8", -EINVAL},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(ktest_write_text(m.path(c.file), c.text), c.want);
	char buf[128], text[64], want[64];
	KT_EXPECT(ktest_read_text(m.path("g/blkio.weight"), buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "1000\n");
	KT_EXPECT(ktest_read_text(m.path("g/blkio.leaf_weight"), buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "250\n");

	const unsigned long long bad_device[] = {5, 1001, 1ULL << 33};
	for (unsigned long long v : bad_device) {
		device_setting(text, sizeof(text), disk.disk(), v);
		KT_EXPECT_EQ(ktest_write_text(m.path("g/blkio.weight_device"), text), -EINVAL);
		KT_EXPECT_EQ(ktest_write_text(m.path("g/blkio.leaf_weight_device"), text), -EINVAL);
	}
	device_setting(text, sizeof(text), disk.disk(), 300);
	KT_EXPECT_EQ(ktest_write_text(m.path("g/blkio.weight_device"), text), static_cast<long>(strlen(text)));
	snprintf(want, sizeof(want), "%s\n", text);
	ktest_read_text(m.path("g/blkio.weight_device"), buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, want);
	// On the root "weight_device" is that of its own queues.
	KT_EXPECT_EQ(ktest_write_text(m.path("blkio.weight_device"), text), static_cast<long>(strlen(text)));
	ktest_read_text(m.path("blkio.leaf_weight_device"), buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, want);
	device_setting(text, sizeof(text), disk.disk(), 0);
	KT_EXPECT_EQ(ktest_write_text(m.path("g/blkio.weight_device"), text), static_cast<long>(strlen(text)));
	ktest_read_text(m.path("g/blkio.weight_device"), buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "");
	KT_EXPECT_EQ(ktest_write_text(m.path("blkio.weight_device"), text), static_cast<long>(strlen(text)));
	KT_EXPECT_EQ(sys_rmdir(m.path("g")), 0L);
}

// An async write whose control group went away before it was queued finds
// no group and is served from the fallback queue; the fallback must not
// take the shared async slot of its priority, or every later async write
// of that priority would stay on it. The next async write, from the root
// group, gets a queue of its own in that slot, and the reference the
// context held on the fallback goes with the pointer it replaces.
KTEST(cfq, fallback_queue_never_fills_an_async_slot)
{
	GroupTest t(1);
	KT_ASSERT_EQ(t.ready(), 0L);
	auto &[files, m, disk] = t;
	char pid[16];
	KT_ASSERT_EQ(enter_new_group(m, pid), 0L);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);

	// A read gives the task its I/O context; the write's bio then names
	// the group for itself.
	async_count c = {};
	submit_async(disk.bdev(), READ, 0, page, 512, &c);
	wait_for(&c, 1);
	cfq::cfq_data *cfqd = cfq::cfqd_of(disk.q());
	const auto oom_refs = [cfqd] {
		QueueLockGuard guard(cfqd->queue);
		return cfqd->oom_cfqq.ref;
	};
	const int refs_before = oom_refs();
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = disk.bdev();
	bio->bi_iter.bi_sector = 64;
	bio_add_page(bio, page, 512, 0);
	bio->bi_private = &c;
	bio->bi_end_io = count_end_io;
	const int associated = bio_associate_current(bio);
	auto *css = static_cast<struct cgroup_subsys_state *>(bio->bi_css);
	KT_EXPECT(ktest_write_text(m.path("cgroup.procs"), pid) > 0);
	KT_EXPECT_EQ(sys_rmdir(m.path("g")), 0L);
	if (associated || !css) {
		bio_put(bio);
		__free_page(page);
		KT_ASSERT_EQ(associated, 0);
		KT_ASSERT(css);
	}
	KT_EXPECT(ktest_wait_bounded([css] { return !(READ_ONCE(css->flags) & CSS_ONLINE); }));
	submit_bio(WRITE, bio);
	wait_for(&c, 2);

	const auto slots = [cfqd](bool *fallback_in_slot) {
		QueueLockGuard guard(cfqd->queue);
		int own = 0;
		*fallback_in_slot = cfqd->async_idle_cfqq == &cfqd->oom_cfqq;
		for (auto &row : cfqd->async_cfqq)
			for (cfq::cfq_queue *slot : row) {
				if (slot == &cfqd->oom_cfqq)
					*fallback_in_slot = true;
				else if (slot)
					own++;
			}
		return own;
	};
	bool fallback_in_slot = false;
	slots(&fallback_in_slot);
	KT_EXPECT(!fallback_in_slot);
	// The write went to the fallback, which this context now holds.
	KT_EXPECT_EQ(oom_refs(), refs_before + 1);

	submit_async(disk.bdev(), WRITE, 128, page, 512, &c);
	wait_for(&c, 3);
	KT_EXPECT_EQ(slots(&fallback_in_slot), 1);
	KT_EXPECT(!fallback_in_slot);
	KT_EXPECT_EQ(oom_refs(), refs_before);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	__free_page(page);
}
