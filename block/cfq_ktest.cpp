// The CFQ scheduler on a tblk disk whose requests take a fixed time each,
// one at a time: the order in which requests reach the disk (the command
// log) shows which queue CFQ serves. Also its tunables as written through
// the "iosched" directory, bad values included.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/iocontext.h>
#include <varno/ioprio.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/tblk.h>

#include "cfq-internal.h"
#include "tblk_test_disk.h"

namespace {

tblk_config cfq_config()
{
	tblk_config cfg{};
	cfg.personality = tblk_personality::request_based;
	cfg.completion = tblk_completion::timer;
	cfg.service_ticks = 1;
	cfg.capacity_sectors = 16384;
	cfg.logical_block_size = 512;
	cfg.physical_block_size = 512;
	cfg.elevator = "cfq";
	return cfg;
}

// Runs a tunable's show or store as the "iosched" directory does.
struct elv_fs_entry *tunable(struct request_queue *q, const char *name)
{
	for (struct elv_fs_entry *e = q->elevator->type->elevator_attrs; e->attr.name; e++)
		if (!strcmp(e->attr.name, name))
			return e;
	return nullptr;
}

// Sets the calling task's I/O priority for the scope.
class IoprioScope {
public:
	explicit IoprioScope(int ioprio) { set_task_ioprio(current, ioprio); }
	~IoprioScope() { set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)); }
	IoprioScope(const IoprioScope &) = delete;
	IoprioScope &operator=(const IoprioScope &) = delete;
};

// The sectors of the commands logged since `from`, in dispatch order.
unsigned int dispatched_since(const TblkTestDisk &disk, unsigned int from, sector_t *out, unsigned int max)
{
	struct tblk_cmd cmds[16];
	unsigned int n = disk.since(from, cmds, max < 16 ? max : 16);
	for (unsigned int i = 0; i < n; i++)
		out[i] = cmds[i].sector;
	return n;
}

} // namespace

KTEST(cfq, scheduler_attribute_lists_cfq_in_use)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	char page[64];
	ssize_t n = elv_iosched_show(disk.q(), page);
	KT_ASSERT(n > 0);
	KT_EXPECT_STREQ(page, "noop deadline [cfq] \n");
}

KTEST(cfq, tunables_raise_convert_and_never_fail)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct {
		const char *file;
		const char *written;
		const char *shown;
	} const cases[] = {
		{"quantum", "16\n", "16\n"},
		{"quantum", "0", "1\n"},	     // raised to 1
		{"quantum", "abc", "1\n"},	     // no number reads as 0
		{"slice_sync", "0", "4\n"},	     // 1 ms is a whole tick
		{"slice_idle", "10", "12\n"},	     // 10 ms rounds up to 3 ticks
		{"slice_idle", "0", "0\n"},	     // 0 disables idling
		{"group_idle", "-5", "0\n"},	     // a sign is not a number
		{"low_latency", "7", "1\n"},	     // any non-zero is on
		{"low_latency", "0", "0\n"},
		{"back_seek_max", "0", "0\n"},	     // any value
		{"back_seek_penalty", "0", "1\n"},
		{"fifo_expire_async", "x9", "4\n"},  // 0 raised to 1 ms
		{"fifo_expire_sync", "248", "248\n"},
		{"slice_async_rq", "3junk", "3\n"},  // the rest is ignored
		{"target_latency", "99999999999", "1215752192\n"}, // 32 bits kept
	};
	for (const auto &c : cases) {
		struct elv_fs_entry *e = tunable(q, c.file);
		KT_ASSERT(e);
		size_t len = strlen(c.written);
		KT_EXPECT_EQ(e->store(q->elevator, c.written, len), static_cast<ssize_t>(len));
		char page[32] = {};
		KT_EXPECT(e->show(q->elevator, page) > 0);
		KT_EXPECT_STREQ(page, c.shown);
	}
}

// Idle-class requests reach the disk only once no other class has any
// queued: four best-effort writes pass four idle-class writes that were
// queued before them at lower sectors.
KTEST(cfq, idle_class_waits_for_best_effort)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	async_count c = {};
	const unsigned int from = disk.logged();
	{
		struct blk_plug plug;
		blk_start_plug(&plug);
		{
			IoprioScope idle(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
			for (sector_t s = 0; s < 4; s++)
				submit_async(disk.bdev(), WRITE, s * 64, page, 512, &c);
		}
		{
			IoprioScope best_effort(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4));
			for (sector_t s = 0; s < 4; s++)
				submit_async(disk.bdev(), WRITE, 4096 + s * 64, page, 512, &c);
		}
		blk_finish_plug(&plug);
	}
	wait_for(&c, 8);
	__free_page(page);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	sector_t order[8];
	KT_ASSERT_EQ(dispatched_since(disk, from, order, 8), 8U);
	for (unsigned int i = 0; i < 4; i++) {
		KT_EXPECT(order[i] >= 4096);
		KT_EXPECT(order[4 + i] < 4096);
	}
}

// A synchronous read preempts the asynchronous queue in service: the
// reads reach the disk right after the write in flight, before the other
// writes. A long synchronous slice holds the asynchronous depth at one.
KTEST(cfq, sync_read_preempts_async_writes)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct elv_fs_entry *slice_sync = tunable(q, "slice_sync");
	KT_ASSERT(slice_sync);
	KT_ASSERT_EQ(slice_sync->store(q->elevator, "4000", 4), 4);
	// A service time long enough that the reads come while the first
	// write is on the disk.
	KT_ASSERT_EQ(disk.control("service=25"), 0);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	async_count c = {};
	const unsigned int from = disk.logged();
	for (sector_t s = 0; s < 4; s++)
		submit_async(disk.bdev(), WRITE, s * 64, page, 512, &c);
	for (sector_t s = 0; s < 4; s++)
		submit_async(disk.bdev(), READ, 4096 + s * 64, page, 512, &c);
	wait_for(&c, 8);
	__free_page(page);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	sector_t order[8];
	KT_ASSERT_EQ(dispatched_since(disk, from, order, 8), 8U);
	KT_EXPECT_EQ(order[0], 0U);
	for (unsigned int i = 1; i < 5; i++)
		KT_EXPECT(order[i] >= 4096);
	for (unsigned int i = 5; i < 8; i++)
		KT_EXPECT(order[i] < 4096);
}

// Switching away from CFQ and back while requests are queued loses none.
KTEST(cfq, switch_under_load_loses_no_request)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	async_count c = {};
	for (sector_t s = 0; s < 16; s++)
		submit_async(disk.bdev(), s & 1 ? READ : WRITE, s * 64, page, 512, &c);
	KT_EXPECT_EQ(elevator_change(disk.q(), "deadline"), 0);
	for (sector_t s = 16; s < 24; s++)
		submit_async(disk.bdev(), READ, s * 64, page, 512, &c);
	KT_EXPECT_EQ(elevator_change(disk.q(), "cfq"), 0);
	for (sector_t s = 24; s < 32; s++)
		submit_async(disk.bdev(), WRITE, s * 64, page, 512, &c);
	wait_for(&c, 32);
	__free_page(page);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	KT_EXPECT_STREQ(disk.q()->elevator->type->elevator_name, "cfq");
}

// A synchronous reader that thinks for less than the idle time keeps the
// disk between its reads, although an asynchronous writer has requests
// waiting: the disk idles for the reader instead of serving the writer.
KTEST(cfq, disk_idles_for_a_sync_reader_over_async_writes)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	// Idling is for disks that seek; tblk says it does not.
	queue_flag_clear_unlocked(QUEUE_FLAG_NONROT, disk.q());
	// An idle time and a slice far beyond any stall of a busy host, so
	// the reader's think time stays below them however slowly it runs.
	struct request_queue *q = disk.q();
	struct elv_fs_entry *slice_idle = tunable(q, "slice_idle");
	struct elv_fs_entry *slice_sync = tunable(q, "slice_sync");
	KT_ASSERT(slice_idle && slice_sync);
	KT_ASSERT_EQ(slice_sync->store(q->elevator, "20000", 5), 5);
	KT_ASSERT_EQ(slice_idle->store(q->elevator, "1000", 4), 4);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	async_count c = {};
	const unsigned int from = disk.logged();
	constexpr unsigned int writes = 40, reads = 8;
	for (sector_t s = 0; s < writes; s++)
		submit_async(disk.bdev(), WRITE, s * 64, page, 512, &c);
	for (sector_t s = 0; s < reads; s++) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = disk.bdev();
		bio->bi_iter.bi_sector = 8192 + s * 8;
		bio_add_page(bio, page, 512, 0);
		KT_EXPECT_EQ(submit_bio_wait(READ, bio), 0);
		bio_put(bio);
	}
	wait_for(&c, writes);
	__free_page(page);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	struct tblk_cmd cmds[writes + reads];
	KT_ASSERT_EQ(disk.since(from, cmds, writes + reads), writes + reads);
	int first_read = -1, last_read = -1;
	for (unsigned int i = 0; i < writes + reads; i++) {
		if (!(cmds[i].flags & REQ_WRITE)) {
			if (first_read < 0)
				first_read = static_cast<int>(i);
			last_read = static_cast<int>(i);
		}
	}
	KT_ASSERT(first_read >= 0);
	// All reads in one run, but for a stall of the machine longer than
	// the idle time (a second): at most two writes among them.
	KT_EXPECT(last_read - first_read + 1 <= static_cast<int>(reads) + 2);
	// The writer was kept waiting: writes reached the disk after the reads.
	KT_EXPECT(last_read < static_cast<int>(writes + reads) - 1);
}

// A context whose priority the ioprio calls would have refused (a class
// with no meaning, a level past the eighth) is still served: an unknown
// class counts as none, a level as the lowest the tables hold.
KTEST(cfq, priorities_the_calls_refuse_are_still_served)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	struct io_context *ioc = create_io_context(GFP_KERNEL, -1);
	KT_ASSERT(ioc);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const unsigned short saved = ioc->ioprio;
	const int values[] = {
		IOPRIO_PRIO_VALUE(5, 0),
		IOPRIO_PRIO_VALUE(7, 3),
		IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0x1FFF),
		IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 9),
	};
	async_count c = {};
	sector_t s = 0;
	for (int v : values) {
		ioc->ioprio = static_cast<unsigned short>(v);
		submit_async(disk.bdev(), WRITE, s++ * 64, page, 512, &c);
		submit_async(disk.bdev(), READ, s++ * 64, page, 512, &c);
	}
	wait_for(&c, 8);
	ioc->ioprio = saved;
	__free_page(page);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
}

namespace {

// The text a note about the queue (or group) would carry in the trace.
__printf(3, 4) const char *queue_note(char (&buf)[BLK_TN_MAX_MSG], cfq::cfq_queue *cfqq, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	cfq::cfq_vformat_queue_note(buf, sizeof(buf), cfqq, fmt, args);
	va_end(args);
	return buf;
}

__printf(3, 4) const char *group_note(char (&buf)[BLK_TN_MAX_MSG], cfq::cfq_group *cfqg, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	cfq::cfq_vformat_group_note(buf, sizeof(buf), cfqg, fmt, args);
	va_end(args);
	return buf;
}

} // namespace

// Trace notes start with the queue's pid, its direction letter, 'N' for a
// sync queue that does not idle, and its group's path (the root group's
// is "/"); group notes with the path alone; a long note is cut to the
// trace's message size, never past it.
KTEST(cfq, trace_notes_name_the_queue_and_its_group)
{
	TblkTestDisk disk(cfq_config());
	KT_ASSERT(disk.ok());
	cfq::cfq_data *cfqd = cfq::cfqd_of(disk.q());
	KT_ASSERT(cfqd->root_group);
	char buf[BLK_TN_MAX_MSG];

	// The fallback queue: pid 1, asynchronous, in the root group.
	KT_EXPECT_STREQ(queue_note(buf, &cfqd->oom_cfqq, "alloced"), "cfq1A  / alloced");

	constexpr unsigned int sync = 1U << cfq::CFQ_CFQQ_FLAG_sync;
	constexpr unsigned int idle = 1U << cfq::CFQ_CFQQ_FLAG_idle_window;
	static const struct {
		unsigned int flags;
		const char *want;
	} cases[] = {
		{sync | idle, "cfq42S  / slice expired t=1"},
		{sync, "cfq42SN / slice expired t=1"},
		{idle, "cfq42A  / slice expired t=1"}, // the idle window counts for sync queues only
		{0, "cfq42A  / slice expired t=1"},
	};
	cfq::cfq_queue cfqq{};
	cfqq.pid = 42;
	cfqq.cfqg = cfqd->root_group;
	for (const auto &c : cases) {
		cfqq.flags = c.flags;
		KT_EXPECT_STREQ(queue_note(buf, &cfqq, "slice expired t=%d", 1), c.want);
	}

	KT_EXPECT_STREQ(group_note(buf, cfqd->root_group, "served: vt=%llu min_vt=%llu", 5ULL, 3ULL),
			"/ served: vt=5 min_vt=3");

	char long_text[2 * BLK_TN_MAX_MSG];
	memset(long_text, 'x', sizeof(long_text) - 1);
	long_text[sizeof(long_text) - 1] = '\0';
	queue_note(buf, &cfqq, "%s", long_text);
	KT_EXPECT_EQ(strlen(buf), static_cast<size_t>(BLK_TN_MAX_MSG - 1));
}
