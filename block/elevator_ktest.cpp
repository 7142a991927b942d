// The elevator framework's shared machinery driven with requests of the
// test's own: the back-merge hash, the sector trees, the one-way sweep of
// dispatch sorting, merging of bios that carry no pages, requeue, and the
// deadline scheduler's tunables and direction choice.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/rbtree.h>
#include <varno/string.h>

#include "blk.h"

namespace {

// A request-based queue with the noop scheduler. The test's requests
// live on its stack: noop keeps nothing per request, so none of them
// needs the allocator.
struct NoopQueue : KtestRequestQueue {
	NoopQueue() : KtestRequestQueue("noop") {}
};

// A queued file-system request of `sectors` at `pos`, in direction `rw`.
void fs_request(struct request_queue *q, struct request &rq, sector_t pos, unsigned int sectors, u64 rw = 0)
{
	rq = {};
	INIT_LIST_HEAD(&rq.queuelist);
	INIT_HLIST_NODE(&rq.hash);
	RB_CLEAR_NODE(&rq.rb_node);
	rq.q = q;
	rq.cmd_type = REQ_TYPE_FS;
	rq.cmd_flags = rw;
	rq.__sector = pos;
	rq.__data_len = sectors << 9;
}

bool in_bucket(struct elevator_queue *e, unsigned int bucket, struct request *rq)
{
	struct hlist_node *pos;
	hlist_for_each(pos, &e->hash[bucket]) {
		if (pos == &rq->hash)
			return true;
	}
	return false;
}

} // namespace

// The bucket is the top six bits of the end sector times
// 0x9E37FFFFFFFC0001 (modulo 2^64); the expected buckets are worked out
// by hand, and a look-up by end sector finds the request there.
KTEST(elevator, the_back_merge_hash_buckets_by_end_sector)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	static const struct {
		sector_t pos;
		unsigned int sectors;
		unsigned int bucket;
	} cases[] = {
		{0, 8, 60},	 // end 8
		{992, 8, 2},	 // end 1000
		{4088, 8, 31},	 // end 4096
		{1000, 8, 63},	 // end 1008
		{123448, 8, 63}, // end 123456: the same bucket as 1008
	};
	QueueLockGuard guard(q);
	for (const auto &c : cases) {
		struct request rq;
		fs_request(q, rq, c.pos, c.sectors);
		elv_rqhash_add(q, &rq);
		KT_EXPECT(rq.cmd_flags & REQ_HASHED);
		KT_EXPECT(in_bucket(q->elevator, c.bucket, &rq));
		KT_EXPECT(elv_rqhash_find(q, c.pos + c.sectors) == &rq);
		KT_EXPECT(elv_rqhash_find(q, c.pos + c.sectors + 1) == nullptr);
		elv_rqhash_del(q, &rq);
		KT_EXPECT(!(rq.cmd_flags & REQ_HASHED));
		KT_EXPECT(elv_rqhash_find(q, c.pos + c.sectors) == nullptr);
	}
}

// A request that stopped being mergeable is pruned from the hash by the
// look-up that meets it, and not returned.
KTEST(elevator, a_hash_look_up_drops_requests_no_longer_mergeable)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	QueueLockGuard guard(q);
	struct request rq;
	fs_request(q, rq, 64, 8);
	elv_rqhash_add(q, &rq);
	rq.cmd_flags |= REQ_STARTED;
	KT_EXPECT(elv_rqhash_find(q, 72) == nullptr);
	KT_EXPECT(!(rq.cmd_flags & REQ_HASHED));
	KT_EXPECT(hlist_unhashed(&rq.hash));
}

// Equal start sectors descend to the right; a find returns the first
// match on the path from the root.
KTEST(elevator, equal_start_sectors_go_right_in_the_sector_tree)
{
	struct rb_root root = RB_ROOT;
	struct request a, b, c;
	fs_request(nullptr, a, 100, 8);
	fs_request(nullptr, b, 100, 8);
	fs_request(nullptr, c, 50, 8);
	elv_rb_add(&root, &a);
	elv_rb_add(&root, &b);
	elv_rb_add(&root, &c);
	KT_EXPECT(root.rb_node == &a.rb_node);
	KT_EXPECT(a.rb_node.rb_right == &b.rb_node);
	KT_EXPECT(a.rb_node.rb_left == &c.rb_node);
	KT_EXPECT(elv_rb_find(&root, 100) == &a);
	KT_EXPECT(elv_rb_find(&root, 75) == nullptr);
	KT_EXPECT(elv_rb_former_request(nullptr, &a) == &c);
	KT_EXPECT(elv_rb_latter_request(nullptr, &a) == &b);
	KT_EXPECT(elv_rb_latter_request(nullptr, &b) == nullptr);
	elv_rb_del(&root, &a);
	KT_EXPECT(RB_EMPTY_NODE(&a.rb_node));
	KT_EXPECT(elv_rb_find(&root, 100) == &b);
}

// With the boundary at sector 1000, requests at 1200, 100 and 1100 sorted
// in that order reach the dispatch list as 1100, 1200, 100: upwards from
// the boundary, then the ones below it. A started request at the tail is
// a wall: a request sorted after it stays behind it.
KTEST(elevator, dispatch_sort_sweeps_up_from_the_boundary_then_wraps)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	QueueLockGuard guard(q);
	struct request rqs[4];
	const sector_t starts[] = {1200, 100, 1100};
	q->end_sector = 1000;
	for (int i = 0; i < 3; i++) {
		fs_request(q, rqs[i], starts[i], 8);
		q->nr_sorted++;
		elv_dispatch_sort(q, &rqs[i]);
	}
	const sector_t want[] = {1100, 1200, 100};
	int n = 0;
	struct request *rq;
	// No early return while the requests on this stack are queued: a
	// failure still unlinks them below.
	list_for_each_entry(rq, &q->queue_head, queuelist) {
		if (n < 3)
			KT_EXPECT_EQ(blk_rq_pos(rq), want[n]);
		n++;
	}
	KT_EXPECT_EQ(n, 3);

	rqs[1].cmd_flags |= REQ_STARTED; // 100, at the tail
	fs_request(q, rqs[3], 1050, 8);
	q->nr_sorted++;
	elv_dispatch_sort(q, &rqs[3]);
	KT_EXPECT(q->queue_head.prev == &rqs[3].queuelist);
	KT_EXPECT_EQ(q->nr_sorted, 0u);
	for (auto &r : rqs)
		list_del_init(&r.queuelist);
}

// A discard has no pages, yet a discard bio that ends where it begins
// joins a queued discard through the hash: the compatibility test decides,
// not the payload.
KTEST(elevator, a_discard_bio_back_merges_into_a_queued_discard)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	const u64 discard = REQ_WRITE | REQ_DISCARD;
	struct block_device bdev = {};
	QueueLockGuard guard(q);
	struct request rq;
	fs_request(q, rq, 0, 8, discard);
	elv_rqhash_add(q, &rq);
	struct bio bio = {};
	bio.bi_rw = discard;
	bio.bi_bdev = &bdev;
	bio.bi_iter.bi_sector = 8;
	bio.bi_iter.bi_size = 4096;
	struct request *found = nullptr;
	KT_EXPECT_EQ(elv_merge(q, &found, &bio), static_cast<int>(ELV_BACK_MERGE));
	KT_EXPECT(found == &rq);
	// A write with pages does not join the discard.
	bio.bi_rw = REQ_WRITE;
	found = nullptr;
	KT_EXPECT_EQ(elv_merge(q, &found, &bio), static_cast<int>(ELV_NO_MERGE));
	elv_rqhash_del(q, &rq);
}

namespace {

int deactivations;

void counting_deactivate(struct request_queue *, struct request *) { deactivations++; }

struct elevator_type deactivate_counter;

} // namespace

// Requeue undoes what dispatch did, and only that: a started sorted
// request leaves in_flight and is deactivated in its scheduler; one the
// driver never started is put back untouched by either.
KTEST(elevator, only_a_started_request_is_deactivated_on_requeue)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	deactivate_counter = *q->elevator->type;
	deactivate_counter.ops.elevator_deactivate_req_fn = counting_deactivate;
	strlcpy(deactivate_counter.elevator_name, "ktest-deact", sizeof(deactivate_counter.elevator_name));
	INIT_LIST_HEAD(&deactivate_counter.list);
	KT_ASSERT_EQ(elv_register(&deactivate_counter), 0);
	struct Unregister {
		struct request_queue *q;
		~Unregister()
		{
			elevator_change(q, "noop");
			elv_unregister(&deactivate_counter);
		}
	} unregister{q};
	KT_ASSERT_EQ(elevator_change(q, "ktest-deact"), 0);

	static const struct {
		bool started;
		int deactivated;
		unsigned int in_flight_after;
	} cases[] = {{true, 1, 0}, {false, 0, 1}};
	for (const auto &c : cases) {
		deactivations = 0;
		QueueLockGuard guard(q);
		struct request rq;
		fs_request(q, rq, 0, 8);
		rq.cmd_flags |= REQ_SORTED | (c.started ? REQ_STARTED : 0);
		q->in_flight[1] = 1;
		elv_requeue_request(q, &rq);
		KT_EXPECT_EQ(deactivations, c.deactivated);
		KT_EXPECT_EQ(q->in_flight[1], c.in_flight_after);
		KT_EXPECT(!(rq.cmd_flags & REQ_STARTED));
		KT_EXPECT(q->queue_head.next == &rq.queuelist);
		list_del_init(&rq.queuelist);
		q->in_flight[1] = 0;
	}
}

namespace {

struct elv_fs_entry *tunable(struct request_queue *q, const char *name)
{
	for (struct elv_fs_entry *a = q->elevator->type->elevator_attrs; a && a->attr.name; a++) {
		if (!strcmp(a->attr.name, name))
			return a;
	}
	return nullptr;
}

} // namespace

// Tunables read back as the table of the scheduler gives them: expiry in
// milliseconds, values clamped, garbage read as 0, and no write refused.
KTEST(deadline, tunables_show_defaults_and_clamp_what_is_written)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	KT_ASSERT_EQ(elevator_change(q, "deadline"), 0);
	struct elevator_queue *e = q->elevator;
	static const struct {
		const char *name;
		const char *write; // null: only read the default
		const char *shown;
	} cases[] = {
		{"read_expire", nullptr, "500\n"},  {"write_expire", nullptr, "5000\n"},
		{"writes_starved", nullptr, "2\n"}, {"front_merges", nullptr, "1\n"},
		{"fifo_batch", nullptr, "16\n"},    {"read_expire", "-5", "0\n"},
		{"front_merges", "7", "1\n"},	    {"writes_starved", "-3", "-3\n"},
		{"fifo_batch", "none", "0\n"},	    {"write_expire", "1000ms", "1000\n"},
	};
	for (const auto &c : cases) {
		struct elv_fs_entry *a = tunable(q, c.name);
		KT_ASSERT(a);
		KT_EXPECT_EQ(a->attr.mode, static_cast<umode_t>(0644));
		if (c.write) {
			const ssize_t len = static_cast<ssize_t>(strlen(c.write));
			KT_EXPECT_EQ(a->store(e, c.write, static_cast<size_t>(len)), len);
		}
		char page[32] = {};
		KT_EXPECT(a->show(e, page) > 0);
		KT_EXPECT_STREQ(page, c.shown);
	}
}

// With fifo_batch 1 every dispatch chooses a direction anew: reads win
// twice while writes wait, then writes once; a new batch starts at the
// FIFO head when its direction has no next request, else goes on upwards
// in sector order.
KTEST(deadline, reads_win_twice_then_writes_one_request_a_batch)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	KT_ASSERT_EQ(elevator_change(q, "deadline"), 0);
	struct elevator_queue *e = q->elevator;
	struct elv_fs_entry *batch = tunable(q, "fifo_batch");
	KT_ASSERT(batch);
	KT_ASSERT_EQ(batch->store(e, "1", 1), 1);

	static const struct {
		sector_t pos;
		u64 rw;
	} queued[] = {{300, 0}, {100, 0}, {200, 0}, {1000, REQ_WRITE}, {2000, REQ_WRITE}};
	struct request rqs[5];
	QueueLockGuard guard(q);
	for (int i = 0; i < 5; i++) {
		fs_request(q, rqs[i], queued[i].pos, 8, queued[i].rw);
		q->nr_sorted++;
		e->type->ops.elevator_add_req_fn(q, &rqs[i]);
	}
	const sector_t want[] = {300, 100, 1000, 200, 2000};
	bool all_dispatched = true;
	for (sector_t pos : want) {
		const int got = e->type->ops.elevator_dispatch_fn(q, 0);
		KT_EXPECT_EQ(got, 1);
		if (got != 1) {
			all_dispatched = false;
			break;
		}
		struct request *rq = list_last_entry(&q->queue_head, struct request, queuelist);
		KT_EXPECT_EQ(blk_rq_pos(rq), pos);
		KT_EXPECT_EQ(q->end_sector, pos + 8);
	}
	if (all_dispatched) {
		KT_EXPECT_EQ(e->type->ops.elevator_dispatch_fn(q, 1), 0);
		KT_EXPECT_EQ(q->nr_sorted, 0u);
	}
	// What a failure left with the scheduler comes out too, so that no
	// request on this stack stays queued past the test.
	while (e->type->ops.elevator_dispatch_fn(q, 1))
		;
	for (auto &r : rqs)
		list_del_init(&r.queuelist);
}

// A request without scheduler data asked to be sorted goes to the back
// instead, behind everything the scheduler held: the scheduler is drained
// onto the dispatch list first.
KTEST(elevator, a_sorted_insert_without_scheduler_data_lands_behind_a_drain)
{
	NoopQueue nq;
	struct request_queue *q = nq.q();
	KT_ASSERT(q);
	QueueLockGuard guard(q);
	struct request held, bypassing;
	fs_request(q, held, 800, 8);
	held.cmd_flags |= REQ_ELVPRIV;
	__elv_add_request(q, &held, ELV_INSERT_SORT);
	KT_EXPECT_EQ(q->nr_sorted, 1u);
	KT_EXPECT(q->last_merge == &held);
	KT_EXPECT(list_empty(&q->queue_head));

	fs_request(q, bypassing, 100, 8);
	__elv_add_request(q, &bypassing, ELV_INSERT_SORT);
	KT_EXPECT_EQ(q->nr_sorted, 0u);
	KT_EXPECT(q->last_merge == nullptr);
	KT_EXPECT(!(held.cmd_flags & REQ_HASHED));
	KT_EXPECT(q->queue_head.next == &held.queuelist);
	KT_EXPECT(q->queue_head.prev == &bypassing.queuelist);
	KT_EXPECT(bypassing.cmd_flags & REQ_SOFTBARRIER);
	KT_EXPECT(!(bypassing.cmd_flags & REQ_SORTED));
	list_del_init(&held.queuelist);
	list_del_init(&bypassing.queuelist);
}
