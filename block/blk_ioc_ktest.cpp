// I/O contexts across fork and exit, their links to queues, block
// polling on a tblk device whose completions arrive only when polled,
// legacy tags on a request-based tblk, and the driver's preparation
// answers with the stopped queue.
#include <varno/bio.h>
#include <varno/blk-iopoll.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/iocontext.h>
#include <varno/ioprio.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <uapi/varno/sched.h>

#include "blk.h"
#include "tblk_test_disk.h"

namespace {

// ---- Threads ----

// What a child saw of its I/O context; it keeps a reference on it for
// the parent when asked, and waits for `go` before it exits.
struct child_view {
	struct io_context *ioc;
	unsigned short ioprio;
	int nr_tasks;
	bool keep_ref;
	bool make_own; // make a context of its own first
	bool seen;
	bool go;
};

int child_fn(void *arg)
{
	auto *v = static_cast<child_view *>(arg);
	if (v->make_own)
		create_io_context(GFP_KERNEL, -1);
	struct io_context *ioc = current->io_context;
	v->ioc = ioc;
	if (ioc) {
		v->ioprio = ioc->ioprio;
		v->nr_tasks = atomic_read(&ioc->nr_tasks);
		if (v->keep_ref)
			get_io_context(ioc);
	}
	__atomic_store_n(&v->seen, true, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&v->go, __ATOMIC_ACQUIRE))
		schedule();
	do_exit(0); // a kernel thread has no user program to return to
}

// Runs child_fn in a new kernel thread with `flags` and waits until it
// has looked; finish() lets it exit and waits for its death.
class Child {
public:
	Child(child_view *v, unsigned long flags) : v_(v)
	{
		long pid = kernel_thread(child_fn, v, flags);
		if (pid > 0)
			t_ = ktest_get_task(pid);
		if (t_)
			while (!__atomic_load_n(&v->seen, __ATOMIC_ACQUIRE))
				schedule();
	}
	~Child() { finish(); }
	bool ok() const { return t_; }
	void finish()
	{
		if (!t_)
			return;
		__atomic_store_n(&v_->go, true, __ATOMIC_RELEASE);
		ktest_wait_dead(t_);
		put_task_struct(t_);
		t_ = nullptr;
	}

private:
	child_view *v_;
	struct task_struct *t_ = nullptr;
};

} // namespace

KTEST(ioc, clone_io_shares_the_context_and_exit_lets_go)
{
	struct io_context *ioc = create_io_context(GFP_KERNEL, -1);
	KT_ASSERT(ioc);
	int tasks = atomic_read(&ioc->nr_tasks);
	int active = atomic_read(&ioc->active_ref);
	long refs = atomic_long_read(&ioc->refcount);

	child_view v = {};
	{
		Child c(&v, CLONE_IO);
		KT_ASSERT(c.ok());
		KT_EXPECT(v.ioc == ioc);
		KT_EXPECT_EQ(v.nr_tasks, tasks + 1);
		KT_EXPECT_EQ(atomic_read(&ioc->active_ref), active + 1);
		KT_EXPECT_EQ(atomic_long_read(&ioc->refcount), refs + 1);
	}
	// The child's exit gave back the task, active and plain references.
	KT_EXPECT_EQ(atomic_read(&ioc->nr_tasks), tasks);
	KT_EXPECT_EQ(atomic_read(&ioc->active_ref), active);
	KT_EXPECT_EQ(atomic_long_read(&ioc->refcount), refs);
}

KTEST(ioc, fork_passes_a_chosen_priority_on_in_a_context_of_its_own)
{
	struct io_context *ioc = create_io_context(GFP_KERNEL, -1);
	KT_ASSERT(ioc);
	unsigned short saved = ioc->ioprio;

	// Class none: nothing to pass on, the child starts without one.
	ioc->ioprio = 0;
	{
		child_view v = {};
		Child c(&v, 0);
		KT_ASSERT(c.ok());
		KT_EXPECT(v.ioc == nullptr);
	}

	// A chosen class: the child's own context with the same value. The
	// child keeps a reference for us; its exit leaves the context alive
	// but inactive, and our put frees it.
	ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
	child_view v = {};
	v.keep_ref = true;
	{
		Child c(&v, 0);
		KT_ASSERT(c.ok());
		KT_ASSERT(v.ioc && v.ioc != ioc);
		KT_EXPECT_EQ(v.ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
		KT_EXPECT_EQ(v.nr_tasks, 1);
	}
	KT_EXPECT_EQ(atomic_read(&v.ioc->nr_tasks), 0);
	KT_EXPECT_EQ(atomic_read(&v.ioc->active_ref), 0);
	KT_EXPECT_EQ(atomic_long_read(&v.ioc->refcount), 1L);
	put_io_context(v.ioc);
	ioc->ioprio = saved;
}

// ---- Links to queues ----

namespace {

// A scheduler's record around the generic link.
struct test_icq {
	struct io_cq icq;
	int inits;
	int exits;
};

int icq_exits_total;

void test_init_icq(struct io_cq *icq) { container_of(icq, struct test_icq, icq)->inits++; }
void test_exit_icq(struct io_cq *icq)
{
	container_of(icq, struct test_icq, icq)->exits++;
	__atomic_add_fetch(&icq_exits_total, 1, __ATOMIC_RELAXED);
}

// A bare queue dressed with a scheduler type that keeps per-context
// links; the links are cleared and the dress removed before the queue
// goes.
class LinkQueue {
public:
	LinkQueue()
	{
		cache_ = kmem_cache_create("ioc_ktest_icq", sizeof(test_icq), 0, 0, nullptr);
		q_ = blk_alloc_queue(GFP_KERNEL);
		if (!cache_ || !q_)
			return;
		type_.icq_cache = cache_;
		type_.icq_size = sizeof(test_icq);
		type_.ops.elevator_init_icq_fn = test_init_icq;
		type_.ops.elevator_exit_icq_fn = test_exit_icq;
		eq_.type = &type_;
		q_->elevator = &eq_;
	}
	~LinkQueue()
	{
		if (q_) {
			{
				QueueLockGuard guard(q_);
				ioc_clear_queue(q_);
			}
			q_->elevator = nullptr;
			blk_cleanup_queue(q_);
		}
		if (cache_) {
			rcu_barrier_sched();
			kmem_cache_destroy(cache_);
		}
	}
	bool ok() const { return cache_ && q_; }
	struct request_queue *q() const { return q_; }
	bool empty()
	{
		QueueLockGuard guard(q_);
		return list_empty(&q_->icq_list);
	}

private:
	struct kmem_cache *cache_ = nullptr;
	struct request_queue *q_ = nullptr;
	struct elevator_type type_ = {};
	struct elevator_queue eq_ = {};
};

struct io_cq *lookup(struct io_context *ioc, struct request_queue *q)
{
	QueueLockGuard guard(q);
	return ioc_lookup_icq(ioc, q);
}

} // namespace

KTEST(ioc, one_link_per_queue_and_the_last_reference_releases_it_through_work)
{
	LinkQueue lq;
	KT_ASSERT(lq.ok());

	// A context of a child thread; the child hands us a reference.
	child_view v = {};
	v.keep_ref = true;
	v.make_own = true;
	Child c(&v, 0);
	KT_ASSERT(c.ok() && v.ioc);
	struct io_context *ioc = v.ioc;

	KT_EXPECT(lookup(ioc, lq.q()) == nullptr);
	struct io_cq *icq = ioc_create_icq(ioc, lq.q(), GFP_KERNEL);
	KT_ASSERT(icq);
	KT_EXPECT(icq->ioc == ioc && icq->q == lq.q());
	KT_EXPECT(lookup(ioc, lq.q()) == icq);
	// A second creator loses the race: its copy is dropped, the first
	// link answers.
	KT_EXPECT(ioc_create_icq(ioc, lq.q(), GFP_KERNEL) == icq);
	auto *t = container_of(icq, struct test_icq, icq);
	KT_EXPECT_EQ(t->inits, 1);

	// The task exits while we hold a reference: the link is exited once
	// and stays until the last reference goes.
	int exits_before = __atomic_load_n(&icq_exits_total, __ATOMIC_RELAXED);
	c.finish();
	KT_EXPECT_EQ(atomic_read(&ioc->active_ref), 0);
	KT_EXPECT_EQ(t->exits, 1);
	KT_EXPECT(icq->flags & ICQ_EXITED);
	KT_EXPECT(!lq.empty());

	// The last reference, dropped with the queue lock held, takes no
	// queue lock: the release work destroys the link and frees the
	// context later.
	{
		QueueLockGuard guard(lq.q());
		put_io_context(ioc);
	}
	while (!lq.empty())
		schedule();
	KT_EXPECT_EQ(__atomic_load_n(&icq_exits_total, __ATOMIC_RELAXED), exits_before + 1);
}

KTEST(ioc, clearing_a_queue_destroys_its_links)
{
	LinkQueue lq;
	KT_ASSERT(lq.ok());
	struct io_context *ioc = get_task_io_context(current, GFP_KERNEL, -1);
	KT_ASSERT(ioc);
	struct io_cq *icq = ioc_create_icq(ioc, lq.q(), GFP_KERNEL);
	KT_ASSERT(icq);
	int exits_before = __atomic_load_n(&icq_exits_total, __ATOMIC_RELAXED);
	{
		QueueLockGuard guard(lq.q());
		ioc_clear_queue(lq.q());
		KT_EXPECT(list_empty(&lq.q()->icq_list));
		KT_EXPECT(ioc_lookup_icq(ioc, lq.q()) == nullptr);
	}
	KT_EXPECT_EQ(__atomic_load_n(&icq_exits_total, __ATOMIC_RELAXED), exits_before + 1);
	KT_EXPECT(hlist_empty(&ioc->icq_list));
	put_io_context(ioc);
}

// ---- Block polling ----

namespace {

tblk_config base_config(tblk_personality p)
{
	return tblk_basic_config(2048, p);
}

using TestDisk = TblkTestDisk;


} // namespace

KTEST(block_poll, a_polled_device_completes_only_through_its_poll)
{
	tblk_config cfg = base_config(tblk_personality::multi_queue);
	cfg.poll = true;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct page *out = alloc_page(GFP_KERNEL);
	struct page *in = alloc_page(GFP_KERNEL);
	KT_ASSERT(out && in);
	memset(page_address(out), 0x5a, PAGE_SIZE);

	constexpr int N = 3 * TBLK_POLL_WEIGHT + 1;
	async_count c = {};
	// Apart, so that no two merge into one request.
	for (int i = 0; i < N; i++)
		submit_async(disk.bdev(), WRITE, static_cast<sector_t>(i) * 16, out, PAGE_SIZE, &c);
	wait_for(&c, N);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	struct tblk_device *dev = disk.dev();
	KT_EXPECT_EQ(__atomic_load_n(&dev->polled_done, __ATOMIC_RELAXED), static_cast<unsigned int>(N));
	// No call handles more than its weight.
	KT_EXPECT(__atomic_load_n(&dev->poll_calls, __ATOMIC_RELAXED) >= static_cast<unsigned int>(N / TBLK_POLL_WEIGHT));

	async_count r = {};
	memset(page_address(in), 0, PAGE_SIZE);
	submit_async(disk.bdev(), READ, 16, in, PAGE_SIZE, &r);
	wait_for(&r, 1);
	KT_EXPECT_EQ(atomic_read(&r.errors), 0);
	KT_EXPECT_EQ(memcmp(page_address(in), page_address(out), PAGE_SIZE), 0);
	KT_EXPECT_EQ(__atomic_load_n(&dev->polled_done, __ATOMIC_RELAXED), static_cast<unsigned int>(N + 1));
	__free_page(out);
	__free_page(in);
}

namespace {

// A poll instance with `left` completions to hand out.
struct fake_poll {
	struct blk_iopoll iop;
	int left;
	int calls;
	int full_calls; // calls that used the whole weight
};

int fake_poll_fn(struct blk_iopoll *iop, int budget)
{
	auto *f = container_of(iop, struct fake_poll, iop);
	f->calls++;
	int n = f->left < budget ? f->left : budget;
	f->left -= n;
	if (n == budget)
		f->full_calls++;
	else
		blk_iopoll_complete(iop);
	return n;
}

} // namespace

KTEST(block_poll, full_rounds_are_polled_again_and_disable_waits_for_the_instance)
{
	fake_poll f = {};
	blk_iopoll_init(&f.iop, 2, fake_poll_fn);
	KT_EXPECT(test_bit(IOPOLL_F_SCHED, &f.iop.state)); // owned until enabled
	KT_EXPECT(!blk_iopoll_claim(&f.iop));
	blk_iopoll_enable(&f.iop);

	f.left = 7;
	KT_ASSERT(blk_iopoll_claim(&f.iop));
	KT_EXPECT(!blk_iopoll_claim(&f.iop)); // once
	blk_iopoll_sched(&f.iop);
	while (test_bit(IOPOLL_F_SCHED, &f.iop.state))
		schedule();
	// 2 + 2 + 2 + 1: three full rounds, then one that completed itself.
	KT_EXPECT_EQ(f.left, 0);
	KT_EXPECT_EQ(f.calls, 4);
	KT_EXPECT_EQ(f.full_calls, 3);

	// Disabling an idle instance takes it over; it cannot be claimed
	// until enabled again.
	blk_iopoll_disable(&f.iop);
	KT_EXPECT(!blk_iopoll_claim(&f.iop));
	blk_iopoll_enable(&f.iop);
	KT_EXPECT(blk_iopoll_claim(&f.iop));
	blk_iopoll_enable(&f.iop); // give the claim back unscheduled
}

// ---- Legacy tags ----

namespace {

// A request taken off a stopped queue's dispatch list by hand.
struct request *queued_request(struct request_queue *q, int rw)
{
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	if (IS_ERR_OR_NULL(rq))
		return nullptr;
	QueueLockGuard guard(q);
	list_add_tail(&rq->queuelist, &q->queue_head);
	return rq;
}

} // namespace

KTEST(block_tags, asynchronous_requests_leave_tags_to_synchronous_ones)
{
	tblk_config cfg = base_config(tblk_personality::request_based);
	cfg.legacy_tags = 4;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT(blk_queue_tagged(q) && q->queue_tags->max_depth == 4);
	{
		QueueLockGuard guard(q);
		blk_stop_queue(q);
	}
	struct request *rqs[8] = {};
	int results[8];
	for (int i = 0; i < 8; i++) {
		// Four writes, then four reads.
		rqs[i] = queued_request(q, i < 4 ? WRITE : READ);
		KT_ASSERT(rqs[i]);
		QueueLockGuard guard(q);
		results[i] = blk_queue_start_tag(q, rqs[i]);
	}
	// Two writes tagged (0 and 1), the other two refused; two reads get
	// the tags left, the last two find none.
	const int want[8] = {0, 0, 1, 1, 0, 0, 1, 1};
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(results[i], want[i]);
	KT_EXPECT_EQ(rqs[0]->tag, 0);
	KT_EXPECT_EQ(rqs[1]->tag, 1);
	KT_EXPECT_EQ(rqs[4]->tag, 2);
	KT_EXPECT_EQ(rqs[5]->tag, 3);
	KT_EXPECT(blk_queue_find_tag(q, 2) == rqs[4]);
	KT_EXPECT(blk_queue_find_tag(q, 4) == nullptr);
	KT_EXPECT(blk_queue_find_tag(q, -1) == nullptr);
	{
		QueueLockGuard guard(q);
		// Ending a tagged request gives its tag back.
		__blk_end_request_all(rqs[1], 0);
		KT_EXPECT(blk_queue_find_tag(q, 1) == nullptr);
		KT_EXPECT_EQ(blk_queue_start_tag(q, rqs[2]), 0);
		KT_EXPECT_EQ(rqs[2]->tag, 1);
		static constexpr int tagged[] = {0, 2, 4, 5}, untagged[] = {3, 6, 7};
		for (int i : tagged)
			__blk_end_request_all(rqs[i], 0);
		for (int i : untagged) {
			list_del_init(&rqs[i]->queuelist);
			__blk_put_request(q, rqs[i]);
		}
		KT_EXPECT(list_empty(&q->tag_busy_list));
		blk_start_queue(q);
	}
}

KTEST(block_tags, a_shared_map_grows_only_while_unshared)
{
	TestDisk a(base_config(tblk_personality::request_based));
	TestDisk b(base_config(tblk_personality::request_based));
	KT_ASSERT(a.ok() && b.ok());
	struct blk_queue_tag *map = blk_init_tags(4);
	KT_ASSERT(map);
	KT_EXPECT_EQ(blk_queue_init_tags(a.q(), 4, map), 0);
	KT_EXPECT_EQ(blk_queue_init_tags(b.q(), 4, map), 0);
	KT_EXPECT(a.q()->queue_tags == map && b.q()->queue_tags == map);
	KT_EXPECT_EQ(atomic_read(&map->refcnt), 3);
	KT_EXPECT_EQ(blk_queue_resize_tags(a.q(), 8), -EBUSY);
	KT_EXPECT_EQ(blk_queue_resize_tags(a.q(), 2), 0);
	KT_EXPECT_EQ(map->max_depth, 2);
	KT_EXPECT_EQ(map->real_max_depth, 4);
	// Asking again through init resizes the queue's map.
	KT_EXPECT_EQ(blk_queue_init_tags(a.q(), 3, nullptr), 0);
	KT_EXPECT_EQ(map->max_depth, 3);
	blk_free_tags(map); // ours; the queues drop theirs when they go

	// An unshared map grows and keeps its busy tags.
	tblk_config cfg = base_config(tblk_personality::request_based);
	cfg.legacy_tags = 2;
	TestDisk c(cfg);
	KT_ASSERT(c.ok());
	KT_EXPECT_EQ(blk_queue_resize_tags(c.q(), 64), 0);
	KT_EXPECT_EQ(c.q()->queue_tags->real_max_depth, 64);
	KT_EXPECT_EQ(blk_queue_resize_tags(b.q(), 0), 0);
	TestDisk d(base_config(tblk_personality::request_based));
	KT_ASSERT(d.ok());
	KT_EXPECT_EQ(blk_queue_resize_tags(d.q(), 4), -ENXIO);
}

KTEST(block_tags, growing_past_a_lowered_request_count_keeps_the_arrays)
{
	tblk_config cfg = base_config(tblk_personality::request_based);
	cfg.legacy_tags = 64;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	struct blk_queue_tag *map = q->queue_tags;
	KT_ASSERT(map && map->real_max_depth == 64);
	// With 8 requests a map is capped at 16 tags, fewer than it holds:
	// the 64 entries must not be copied into 16-entry arrays.
	KT_ASSERT_EQ(blk_update_nr_requests(q, 8), 0);
	KT_EXPECT_EQ(blk_queue_resize_tags(q, 100), 0);
	KT_EXPECT_EQ(map->real_max_depth, 64);
	KT_EXPECT_EQ(map->max_depth, 16);
	KT_ASSERT_EQ(blk_update_nr_requests(q, 128), 0);
	KT_EXPECT_EQ(blk_queue_resize_tags(q, 100), 0);
	KT_EXPECT_EQ(map->real_max_depth, 100);
	KT_EXPECT_EQ(map->max_depth, 100);
}

KTEST(block_tags, a_tagged_device_runs_io_within_its_depth)
{
	tblk_config cfg = base_config(tblk_personality::request_based);
	cfg.completion = tblk_completion::timer; // several requests in flight
	cfg.legacy_tags = 4;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct page *out = alloc_page(GFP_KERNEL);
	struct page *in = alloc_page(GFP_KERNEL);
	KT_ASSERT(out && in);
	memset(page_address(out), 0xc3, PAGE_SIZE);
	async_count c = {};
	for (int i = 0; i < 16; i++)
		submit_async(disk.bdev(), WRITE, static_cast<sector_t>(i) * 8, out, PAGE_SIZE, &c);
	wait_for(&c, 16);
	KT_EXPECT_EQ(atomic_read(&c.errors), 0);
	// Writes are asynchronous: two of the four tags at most.
	KT_EXPECT(disk.dev()->top_tag >= 0 && disk.dev()->top_tag <= 1);
	KT_EXPECT(disk.dev()->most_tags_busy <= 2);
	async_count r = {};
	submit_async(disk.bdev(), READ, 15 * 8, in, PAGE_SIZE, &r);
	wait_for(&r, 1);
	KT_EXPECT_EQ(memcmp(page_address(in), page_address(out), PAGE_SIZE), 0);
	__free_page(out);
	__free_page(in);
}

// ---- Preparation answers and the stopped queue ----

namespace {

struct prep_state {
	int calls;
	int unpreps;
	bool defer;
};
prep_state prep;

constexpr sector_t KILL_SECTOR = 8, DEFER_SECTOR = 16;

int test_prep(struct request_queue *, struct request *rq)
{
	prep.calls++;
	if (blk_rq_pos(rq) == KILL_SECTOR)
		return PREP_KILL;
	if (blk_rq_pos(rq) == DEFER_SECTOR && prep.defer)
		return PREP_DEFER;
	rq->cmd_flags |= REQ_DONTPREP;
	return PREP_OK;
}

void test_unprep(struct request_queue *, struct request *) { prep.unpreps++; }

} // namespace

KTEST(block_prep, kill_fails_quietly_defer_waits_and_a_stopped_queue_holds)
{
	tblk_config cfg = base_config(tblk_personality::request_based);
	cfg.completion = tblk_completion::inline_;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	prep = {};
	blk_queue_prep_rq(q, test_prep);
	blk_queue_unprep_rq(q, test_unprep);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	unsigned int logged = disk.dev()->log_count;

	// Killed: ends with -EIO and never reaches the device.
	async_count k = {};
	submit_async(disk.bdev(), READ, KILL_SECTOR, page, PAGE_SIZE, &k);
	wait_for(&k, 1);
	KT_EXPECT_EQ(atomic_read(&k.errors), 1);
	KT_EXPECT_EQ(atomic_read(&k.last_error), -EIO);
	KT_EXPECT_EQ(disk.dev()->log_count, logged);

	// Deferred: stays queued while the driver defers it, and runs once
	// the queue runs again with the driver ready.
	prep.defer = true;
	async_count d = {};
	submit_async(disk.bdev(), READ, DEFER_SECTOR, page, PAGE_SIZE, &d);
	while (__atomic_load_n(&prep.calls, __ATOMIC_RELAXED) < 2)
		schedule();
	KT_EXPECT_EQ(atomic_read(&d.done), 0);
	prep.defer = false;
	blk_run_queue(q);
	wait_for(&d, 1);
	KT_EXPECT_EQ(atomic_read(&d.errors), 0);
	KT_EXPECT_EQ(disk.dev()->log_count, logged + 1);
	KT_EXPECT_EQ(prep.unpreps, 1); // prepared once, undone at the finish

	// A stopped queue runs nothing; starting it runs what waited.
	{
		QueueLockGuard guard(q);
		blk_stop_queue(q);
	}
	int calls = prep.calls;
	async_count s = {};
	submit_async(disk.bdev(), READ, 24, page, PAGE_SIZE, &s);
	blk_run_queue(q);
	KT_EXPECT_EQ(prep.calls, calls);
	KT_EXPECT_EQ(atomic_read(&s.done), 0);
	{
		QueueLockGuard guard(q);
		KT_EXPECT(blk_queue_stopped(q));
		blk_start_queue(q);
	}
	wait_for(&s, 1);
	KT_EXPECT_EQ(atomic_read(&s.errors), 0);
	KT_EXPECT_EQ(prep.unpreps, 2);
	__free_page(page);
}
