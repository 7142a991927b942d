// Memory pools: the reserve serves when the allocator fails, refills from
// frees and follows resizes.
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/mempool.h>
#include <varno/sched.h>
#include <varno/slab.h>

namespace {

bool allocator_fails;
int frees;

void *flaky_alloc(gfp_t gfp, void *)
{
	return allocator_fails ? nullptr : kmalloc(64, gfp);
}

void counting_free(void *element, void *)
{
	frees++;
	kfree(element);
}

} // namespace

KTEST(mempool, reserve_guarantees_its_minimum)
{
	allocator_fails = false;
	frees = 0;
	mempool_t *pool = mempool_create(4, flaky_alloc, counting_free, nullptr);
	KT_ASSERT(pool != nullptr);
	KT_EXPECT_EQ(pool->curr_nr, 4);
	allocator_fails = true;
	void *got[4];
	for (auto &g : got) {
		g = mempool_alloc(pool, GFP_ATOMIC);
		KT_EXPECT(g != nullptr);
	}
	KT_EXPECT_EQ(pool->curr_nr, 0);
	KT_EXPECT(mempool_alloc(pool, GFP_ATOMIC) == nullptr);
	mempool_free(got[0], pool); // below the minimum: back to the reserve
	KT_EXPECT_EQ(pool->curr_nr, 1);
	KT_EXPECT_EQ(frees, 0);
	for (int i = 1; i < 4; i++)
		mempool_free(got[i], pool);
	mempool_free(nullptr, pool);
	KT_EXPECT_EQ(pool->curr_nr, 4);

	KT_EXPECT_EQ(mempool_resize(pool, 2, GFP_KERNEL), 0);
	KT_EXPECT_EQ(frees, 2);
	KT_EXPECT_EQ(pool->curr_nr, 2);
	allocator_fails = false;
	KT_EXPECT_EQ(mempool_resize(pool, 4, GFP_KERNEL), 0);
	KT_EXPECT_EQ(pool->curr_nr, 4);
	allocator_fails = true;
	KT_EXPECT_EQ(mempool_resize(pool, 6, GFP_KERNEL), 0);
	KT_EXPECT_EQ(pool->curr_nr, 4);
	void *extra = mempool_alloc(pool, GFP_KERNEL);
	KT_EXPECT(extra != nullptr);
	mempool_free(extra, pool);
	mempool_destroy(pool);
	KT_EXPECT_EQ(frees, 6);
}

namespace {

// The flags of every call the pool makes to its allocator.
struct flag_log {
	gfp_t seen[4];
	int calls;
	int fail_after;    // calls that succeed before the rest fail
	int succeed_from;  // after fail_after, calls from this one succeed again
};
flag_log alloc_log;

void *logging_alloc(gfp_t gfp, void *)
{
	const int call = alloc_log.calls++;
	if (call < static_cast<int>(ARRAY_SIZE(alloc_log.seen)))
		alloc_log.seen[call] = gfp;
	if (call < alloc_log.fail_after || (alloc_log.succeed_from && call >= alloc_log.succeed_from))
		return kmalloc(32, GFP_ATOMIC);
	return nullptr;
}

} // namespace

// The first try never sleeps, starts I/O or dips into the emergency
// reserves; with the pool's own reserve empty the caller's full flags get
// a second try, and a caller whose flags had nothing more to offer gets
// none (and NULL).
KTEST(mempool, allocator_tries_light_flags_first_then_the_callers)
{
	static const struct {
		gfp_t flags;
		int calls;
	} cases[] = {
		{GFP_KERNEL, 2},
		{GFP_NOIO, 2},
		{GFP_ATOMIC, 1},
		{GFP_NOWAIT, 1},
	};
	const gfp_t always = gfp_t{GFP_NOMEMALLOC} | GFP_NORETRY | GFP_NOWARN;
	alloc_log = {};
	alloc_log.fail_after = 1;
	mempool_t *pool = mempool_create(1, logging_alloc, mempool_kfree, nullptr);
	KT_ASSERT(pool != nullptr);
	// With the reserve's element taken the allocator decides.
	void *held = mempool_alloc(pool, GFP_ATOMIC);
	KT_ASSERT(held != nullptr);
	KT_ASSERT_EQ(pool->curr_nr, 0);
	for (const auto &c : cases) {
		alloc_log = {};
		alloc_log.succeed_from = 1;
		void *element = mempool_alloc(pool, c.flags);
		KT_EXPECT_EQ(alloc_log.calls, c.calls);
		KT_EXPECT_EQ(element != nullptr, c.calls == 2);
		const gfp_t first = (c.flags | always) & ~gfp_t{GFP_WAIT | GFP_IO};
		KT_EXPECT_EQ(alloc_log.seen[0], first);
		if (c.calls == 2)
			KT_EXPECT_EQ(alloc_log.seen[1], c.flags | always);
		kfree(element);
	}
	mempool_free(held, pool);
	KT_EXPECT_EQ(pool->curr_nr, 1);
	mempool_destroy(pool);
}

// A pool that cannot fill its reserve is not made, and what it had
// already taken goes back.
KTEST(mempool, creation_that_cannot_fill_the_reserve_returns_nothing)
{
	alloc_log = {};
	alloc_log.fail_after = 2;
	frees = 0;
	KT_EXPECT(mempool_create(3, logging_alloc, counting_free, nullptr) == nullptr);
	KT_EXPECT_EQ(alloc_log.calls, 3);
	KT_EXPECT_EQ(frees, 2);
}

// A free into a full reserve goes to the pool's free routine.
KTEST(mempool, free_into_a_full_reserve_goes_to_the_allocator)
{
	allocator_fails = false;
	frees = 0;
	mempool_t *pool = mempool_create(2, flaky_alloc, counting_free, nullptr);
	KT_ASSERT(pool != nullptr);
	void *element = mempool_alloc(pool, GFP_KERNEL); // from the allocator
	KT_ASSERT(element != nullptr);
	KT_EXPECT_EQ(pool->curr_nr, 2);
	mempool_free(element, pool);
	KT_EXPECT_EQ(frees, 1);
	KT_EXPECT_EQ(pool->curr_nr, 2);
	mempool_destroy(pool);
	KT_EXPECT_EQ(frees, 3);
}

namespace {
struct blocked_alloc {
	mempool_t *pool;
	atomic_t started;
	void *element;
	atomic_t done;
};

int alloc_thread(void *arg)
{
	auto *b = static_cast<blocked_alloc *>(arg);
	atomic_set(&b->started, 1);
	b->element = mempool_alloc(b->pool, GFP_KERNEL);
	atomic_set(&b->done, 1);
	ktest_sleep_until_stopped();
	return 0;
}
} // namespace

// A caller that may sleep is never refused: with the reserve empty and the
// allocator failing it waits, and the next free hands it the element.
KTEST(mempool, sleeping_caller_waits_for_a_freed_element)
{
	allocator_fails = false;
	frees = 0;
	blocked_alloc b = {};
	b.pool = mempool_create(1, flaky_alloc, counting_free, nullptr);
	KT_ASSERT(b.pool != nullptr);
	allocator_fails = true;
	void *held = mempool_alloc(b.pool, GFP_ATOMIC);
	KT_ASSERT(held != nullptr);
	KT_ASSERT_EQ(b.pool->curr_nr, 0);

	struct task_struct *t = kthread_create(alloc_thread, &b, "ktest_mempool");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wake_up_process(t);
	ktest_wait_until([&] {
		return atomic_read(&b.done) ||
		       (atomic_read(&b.started) && wait_task_inactive(t, TASK_UNINTERRUPTIBLE) != 0);
	});
	KT_EXPECT(!atomic_read(&b.done));
	mempool_free(held, b.pool);
	ktest_wait_until([&] { return atomic_read(&b.done) != 0; });
	KT_EXPECT(b.element == held);
	KT_EXPECT_EQ(frees, 0);
	kthread_stop(t);
	put_task_struct(t);
	allocator_fails = false;
	mempool_free(b.element, b.pool);
	mempool_destroy(b.pool);
	KT_EXPECT_EQ(frees, 1);
}
