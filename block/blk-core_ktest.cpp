// The block core's queue and request records driven directly: what a
// dispatched request counts in flight, when dispatch holds back, the
// current segment and failable bytes of a request, end-of-request
// reports, request dumps, discard payloads and request cloning.
#include <varno/bio.h>
#include <varno/bio_map.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/string.h>
#include <varno/tblk.h>

#include "blk.h"
#include "tblk_test_disk.h"

namespace {

using BareQueue = KtestRequestQueue;

// A bio of `bytes` without pages, flagged `rw`, for records read only.
struct bio fake_bio(u64 rw, unsigned int bytes)
{
	struct bio bio = {};
	bio.bi_rw = rw;
	bio.bi_iter.bi_size = bytes;
	return bio;
}

} // namespace

// A request the driver dequeues without having seen it started leaves
// in_flight alone: nothing would take it off again, and tear-down would
// wait for it for good. A started one is counted and uncounted once.
KTEST(block_core, only_started_requests_are_counted_in_flight)
{
	BareQueue bare;
	struct request_queue *q = bare.q();
	KT_ASSERT(q);
	constexpr bool kinds[] = {false, true};
	for (bool started : kinds) {
		struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
		KT_ASSERT(rq);
		QueueLockGuard guard(q);
		rq->cmd_type = REQ_TYPE_FS;
		if (started)
			rq->cmd_flags |= REQ_STARTED;
		list_add_tail(&rq->queuelist, &q->queue_head);
		blk_dequeue_request(rq);
		KT_EXPECT_EQ(q->in_flight[0], 0u);
		KT_EXPECT_EQ(q->in_flight[1], started ? 1u : 0u);
		__blk_put_request(q, rq);
		KT_EXPECT_EQ(q->in_flight[1], 0u);
		// Whatever the outcome, tear-down must find the queue idle.
		q->in_flight[0] = q->in_flight[1] = 0;
	}
}

// While a flush runs on a device that cannot queue beside it, an empty
// dispatch list answers none and marks the queue for a restart by the
// flush's completion; a queueable flush holds nothing back.
KTEST(block_core, dispatch_holds_back_beside_a_non_queueable_flush)
{
	BareQueue bare;
	struct request_queue *q = bare.q();
	KT_ASSERT(q);
	struct Case {
		bool queueable;
		bool delayed;
	};
	const Case cases[] = {{true, false}, {false, true}};
	for (Case c : cases) {
		blk_queue_flush_queueable(q, c.queueable);
		QueueLockGuard guard(q);
		q->flush_pending_idx = 1;
		q->flush_running_idx = 0;
		q->flush_queue_delayed = 0;
		KT_EXPECT(blk_peek_request(q) == nullptr);
		KT_EXPECT_EQ(static_cast<bool>(q->flush_queue_delayed), c.delayed);
		q->flush_pending_idx = 0;
		q->flush_queue_delayed = 0;
	}
}

namespace {

int dispatch_calls;
int (*noop_dispatch)(struct request_queue *, int);

int counting_dispatch(struct request_queue *q, int force)
{
	dispatch_calls++;
	return noop_dispatch(q, force);
}

struct elevator_type counting_elevator;

} // namespace

// A bypassed queue does not ask its scheduler for requests: the scheduler
// may be on its way out, and draining empties it by force.
KTEST(block_core, a_bypassed_queue_does_not_ask_its_scheduler)
{
	TblkTestDisk disk({tblk_personality::request_based, tblk_completion::softirq, 2048, 512, 512, 0, 0, 0, "noop",
			   0, 0, 0, nullptr});
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT(q->elevator);
	counting_elevator = *q->elevator->type;
	noop_dispatch = counting_elevator.ops.elevator_dispatch_fn;
	counting_elevator.ops.elevator_dispatch_fn = counting_dispatch;
	strlcpy(counting_elevator.elevator_name, "ktest-count", sizeof(counting_elevator.elevator_name));
	INIT_LIST_HEAD(&counting_elevator.list);
	KT_ASSERT_EQ(elv_register(&counting_elevator), 0);
	struct Unregister {
		struct request_queue *q;
		~Unregister()
		{
			elevator_change(q, "noop");
			elv_unregister(&counting_elevator);
		}
	} unregister{q};
	KT_ASSERT_EQ(elevator_change(q, "ktest-count"), 0);

	constexpr bool modes[] = {false, true};
	for (bool bypass : modes) {
		if (bypass)
			blk_queue_bypass_start(q);
		int before;
		{
			QueueLockGuard guard(q);
			before = dispatch_calls;
			KT_EXPECT(blk_peek_request(q) == nullptr);
			KT_EXPECT_EQ(dispatch_calls - before, bypass ? 0 : 1);
		}
		if (bypass)
			blk_queue_bypass_end(q);
	}
}

// The current segment of a request: the first vector's length, the whole
// bio for one without data (a discard has no vector), nothing without bios.
KTEST(block_core, the_current_segment_of_a_discard_is_its_whole_bio)
{
	struct request rq;
	blk_rq_init(nullptr, &rq);
	KT_EXPECT_EQ(blk_rq_cur_bytes(&rq), 0u);
	struct bio discard = fake_bio(REQ_WRITE | REQ_DISCARD, 1 << 20);
	rq.bio = rq.biotail = &discard;
	KT_EXPECT_EQ(blk_rq_cur_bytes(&rq), 1u << 20);
	struct bio_vec vecs[2] = {{nullptr, 1024, 0}, {nullptr, 3072, 0}};
	struct bio data = fake_bio(REQ_WRITE, 4096);
	data.bi_io_vec = vecs;
	data.bi_vcnt = 2;
	rq.bio = rq.biotail = &data;
	KT_EXPECT_EQ(blk_rq_cur_bytes(&rq), 1024u);
}

// A mixed merge fails at once only its leading bios that are at least as
// fail-fast as the request; any other request fails whole.
KTEST(block_core, error_bytes_stop_at_the_first_less_fail_fast_bio)
{
	constexpr u64 ff = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT;
	struct Case {
		u64 rq_flags;
		u64 bio_rw[3];
		unsigned int want;
	};
	const Case cases[] = {
		{0, {0, 0, 0}, 3 * 512},
		{ff, {0, 0, 0}, 3 * 512},
		{REQ_MIXED_MERGE | ff, {ff, ff | REQ_FAILFAST_DRIVER, 0}, 2 * 512},
		{REQ_MIXED_MERGE | ff, {ff, REQ_FAILFAST_DEV, ff}, 512},
		{REQ_MIXED_MERGE, {0, ff, 0}, 3 * 512},
	};
	for (const Case &c : cases) {
		struct bio bios[3];
		for (int i = 0; i < 3; i++) {
			bios[i] = fake_bio(c.bio_rw[i], 512);
			bios[i].bi_next = i < 2 ? &bios[i + 1] : nullptr;
		}
		struct request rq;
		blk_rq_init(nullptr, &rq);
		rq.cmd_flags = c.rq_flags;
		rq.bio = &bios[0];
		rq.biotail = &bios[2];
		rq.__data_len = 3 * 512;
		KT_EXPECT_EQ(blk_rq_err_bytes(&rq), c.want);
	}
}

// The end-of-request report names what kind of error ended the request.
KTEST(block_core, end_request_reports_name_the_error_kind)
{
	struct Case {
		int error;
		const char *kind;
	};
	const Case cases[] = {
		{-EREMOTEIO, "critical target"},	 {-ETIMEDOUT, "timeout"},
		{-ENOSPC, "critical space allocation"}, {-ENODATA, "critical medium"},
		{-EIO, "I/O"},				 {-EINVAL, "I/O"},
	};
	for (const Case &c : cases)
		KT_EXPECT_STREQ(end_request_error_kind(c.error), c.kind);
}

namespace {

void put_on_end(struct bio *bio, int) { bio_put(bio); }

} // namespace

// A quiet request's failure is not reported, and each of its bios is
// marked quiet as it ends; a partial completion of a file-system request
// clears the driver's error value.
KTEST(block_core, a_quiet_failure_is_not_reported_and_marks_its_bios)
{
	BareQueue bare;
	struct request_queue *q = bare.q();
	KT_ASSERT(q);
	struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
	KT_ASSERT(rq);
	rq->cmd_type = REQ_TYPE_FS;
	rq->cmd_flags |= REQ_QUIET;
	KtestPage page;
	KT_ASSERT(page.get());
	for (int i = 0; i < 2; i++) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KT_ASSERT(bio);
		bio->bi_rw = WRITE;
		bio->bi_end_io = put_on_end;
		KT_ASSERT_EQ(bio_add_pc_page(q, bio, page.get(), 512, 0), 512);
		KT_ASSERT_EQ(blk_rq_append_bio(q, rq, bio), 0);
	}
	struct bio *second = rq->bio->bi_next;
	bio_get(second);
	rq->errors = 5;
	int before = ktest_log_count("end_request:");
	KT_EXPECT(blk_update_request(rq, -ENOSPC, 512));
	KT_EXPECT_EQ(rq->errors, 0);
	KT_EXPECT(rq->bio == second);
	KT_EXPECT(!blk_update_request(rq, -ENOSPC, 512));
	KT_EXPECT(bio_flagged(second, BIO_QUIET));
	KT_EXPECT_EQ(ktest_log_count("end_request:"), before);
	bio_put(second);
	blk_put_request(rq);
}

// A pass-through request's dump ends with its 16 command bytes.
KTEST(block_core, a_pass_through_request_dump_shows_its_command)
{
	struct request rq;
	blk_rq_init(nullptr, &rq);
	blk_rq_set_block_pc(&rq);
	rq.__cmd[0] = 0x12;
	rq.__cmd[4] = 0x24;
	const char *line = "  cdb: 12 00 00 00 24 00 00 00 00 00 00 00 00 00 00 00 ";
	int before = ktest_log_count(line);
	blk_dump_rq_flags(&rq, "ktest dump");
	KT_EXPECT_EQ(ktest_log_count(line), before + 1);
	// A file-system request has no command to show.
	rq.cmd_type = REQ_TYPE_FS;
	before = ktest_log_count("  cdb: ");
	blk_dump_rq_flags(&rq, "ktest dump");
	KT_EXPECT_EQ(ktest_log_count("  cdb: "), before);
}

// A discard request's payload is one page of the given length, one
// segment on both the bio and the request.
KTEST(block_core, a_discard_payload_is_one_page_of_one_segment)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KT_ASSERT(bio);
	bio->bi_rw = REQ_WRITE | REQ_DISCARD;
	bio->bi_iter.bi_size = 1 << 20;
	struct request rq;
	blk_rq_init(nullptr, &rq);
	rq.bio = rq.biotail = bio;
	rq.__data_len = 1 << 20;
	KtestPage page;
	KT_ASSERT(page.get());
	blk_add_request_payload(&rq, page.get(), 24);
	KT_EXPECT(bio->bi_io_vec[0].bv_page == page.get());
	KT_EXPECT_EQ(bio->bi_io_vec[0].bv_offset, 0u);
	KT_EXPECT_EQ(bio->bi_io_vec[0].bv_len, 24u);
	KT_EXPECT_EQ(bio->bi_iter.bi_size, 24u);
	KT_EXPECT_EQ(bio->bi_vcnt, 1u);
	KT_EXPECT_EQ(bio->bi_phys_segments, 1u);
	KT_EXPECT_EQ(blk_rq_bytes(&rq), 24u);
	KT_EXPECT_EQ(rq.resid_len, 24u);
	KT_EXPECT_EQ(rq.nr_phys_segments, 1u);
	bio_put(bio);
}

namespace {

struct ctr_state {
	int calls;
	int fail_at; // 1-based call that fails, 0 for none
};

int counting_ctr(struct bio *, struct bio *, void *data)
{
	auto *st = static_cast<ctr_state *>(data);
	return ++st->calls == st->fail_at ? -ENOMEM : 0;
}

} // namespace

// A clone carries a copy of each source bio, in order, and the source's
// position and common flags with no-merge added; a constructor failing on
// the third bio leaves the clone without bios and answers -ENOMEM.
KTEST(block_core, a_clone_follows_its_source_or_is_left_without_bios)
{
	struct request src;
	blk_rq_init(nullptr, &src);
	struct bio *bios[3] = {};
	struct Put {
		struct bio **b;
		~Put()
		{
			for (int i = 0; i < 3; i++)
				if (b[i])
					bio_put(b[i]);
		}
	} put{bios};
	for (int i = 0; i < 3; i++) {
		bios[i] = bio_alloc(GFP_KERNEL, 1);
		KT_ASSERT(bios[i]);
		bios[i]->bi_rw = WRITE;
		bios[i]->bi_iter.bi_sector = 100 + static_cast<sector_t>(i);
		if (i)
			bios[i - 1]->bi_next = bios[i];
	}
	src.bio = bios[0];
	src.biotail = bios[2];
	src.cmd_type = REQ_TYPE_FS;
	src.cmd_flags = REQ_WRITE | REQ_SYNC | REQ_STARTED | REQ_SORTED;
	src.__sector = 100;
	src.cpu = 1;
	src.ioprio = 7;
	src.nr_phys_segments = 3;

	struct request clone;
	ctr_state st = {0, 3};
	KT_EXPECT_EQ(blk_rq_prep_clone(&clone, &src, nullptr, GFP_KERNEL, counting_ctr, &st), -ENOMEM);
	KT_EXPECT_EQ(st.calls, 3);
	KT_EXPECT(clone.bio == nullptr);

	st = {0, 0};
	KT_ASSERT_EQ(blk_rq_prep_clone(&clone, &src, nullptr, GFP_KERNEL, counting_ctr, &st), 0);
	int n = 0;
	for (struct bio *b = clone.bio; b; b = b->bi_next, n++)
		KT_EXPECT_EQ(b->bi_iter.bi_sector, 100 + static_cast<sector_t>(n));
	KT_EXPECT_EQ(n, 3);
	KT_EXPECT(clone.q == nullptr);
	KT_EXPECT_EQ(blk_rq_pos(&clone), 100u);
	KT_EXPECT_EQ(clone.cpu, 1);
	KT_EXPECT_EQ(clone.ioprio, 7u);
	KT_EXPECT_EQ(clone.nr_phys_segments, 3u);
	KT_EXPECT_EQ(clone.cmd_flags, (src.cmd_flags & REQ_COMMON_MASK) | REQ_NOMERGE);
	blk_rq_unprep_clone(&clone);
	KT_EXPECT(clone.bio == nullptr);
}

// A queue tells whether its device is busy only through its driver.
KTEST(block_core, the_driver_says_whether_the_device_is_busy)
{
	BareQueue bare;
	struct request_queue *q = bare.q();
	KT_ASSERT(q);
	KT_EXPECT_EQ(blk_lld_busy(q), 0);
	blk_queue_lld_busy(q, [](struct request_queue *) { return 1; });
	KT_EXPECT_EQ(blk_lld_busy(q), 1);
}
