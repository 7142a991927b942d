// Real-time mutexes: deadlock detection, arrival order among equals and
// deadline order among deadline tasks, bad releases, the depth limit,
// time-outs, and priority inheritance along a chain.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/hrtimer.h>
#include <varno/ktest.h>
#include <varno/rtmutex.h>
#include <varno/timekeeping.h>

#include "../sched/sync_ktest.h"

using namespace sync_ktest;

namespace {

// A thread that takes `own`, then (when told) blocks on `next`, then
// releases both when told.
struct ChainLink {
	struct rt_mutex *own;
	struct rt_mutex *next;
	int detect;
	int result;
	int order;
	int *sequence;
	struct task_struct *task;
	struct completion holding, go, release, exited;
};

int chain_link(void *arg)
{
	auto *l = static_cast<ChainLink *>(arg);
	l->task = current;
	if (l->own)
		rt_mutex_lock(l->own);
	complete(&l->holding);
	wait_for_completion(&l->go);
	if (l->next) {
		l->result = l->detect ? rt_mutex_lock_interruptible(l->next, l->detect) : (rt_mutex_lock(l->next), 0);
		if (l->sequence)
			l->order = ++*l->sequence;
	}
	wait_for_completion(&l->release);
	if (l->next && l->result == 0)
		rt_mutex_unlock(l->next);
	if (l->own)
		rt_mutex_unlock(l->own);
	complete(&l->exited);
	return 0;
}

bool start_link(ChainLink *l, struct rt_mutex *own, struct rt_mutex *next, int detect)
{
	l->own = own;
	l->next = next;
	l->detect = detect;
	l->result = 1;
	l->order = 0;
	l->sequence = nullptr;
	l->task = nullptr;
	init_completion(&l->holding);
	init_completion(&l->go);
	init_completion(&l->release);
	init_completion(&l->exited);
	if (!spawn(chain_link, l))
		return false;
	wait_for_completion(&l->holding);
	return true;
}

bool blocked(ChainLink *l)
{
	return READ_ONCE(l->task->pi_blocked_on) != nullptr;
}

void finish_link(ChainLink *l)
{
	complete(&l->release);
	wait_for_completion(&l->exited);
}

} // namespace

KTEST(rt_mutex, locking_an_owned_lock_again)
{
	DEFINE_RT_MUTEX(lock);
	rt_mutex_lock(&lock);
	KT_EXPECT_EQ(rt_mutex_lock_interruptible(&lock, 1), -EDEADLK);
	KT_EXPECT_EQ(rt_mutex_trylock(&lock), 0);
	KT_EXPECT(current->pi_blocked_on == nullptr);
	KT_EXPECT(rt_mutex_next_owner(&lock) == nullptr);
	rt_mutex_unlock(&lock);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
	KT_EXPECT_EQ(rt_mutex_trylock(&lock), 1);
	rt_mutex_unlock(&lock);
	rt_mutex_destroy(&lock);
}

// Waiters of equal priority are served in arrival order; unlock hands the
// lock to the top waiter only.
KTEST(rt_mutex, equal_waiters_in_arrival_order)
{
	static struct rt_mutex lock;
	static ChainLink a, b;
	static int sequence;
	rt_mutex_init(&lock);
	sequence = 0;
	rt_mutex_lock(&lock);
	KT_ASSERT(start_link(&a, nullptr, &lock, 0));
	a.sequence = &sequence;
	complete(&a.go);
	KT_ASSERT(yield_until([] { return blocked(&a); }));
	KT_ASSERT(start_link(&b, nullptr, &lock, 0));
	b.sequence = &sequence;
	complete(&b.go);
	KT_ASSERT(yield_until([] { return blocked(&b); }));
	KT_EXPECT(rt_mutex_next_owner(&lock) == a.task);

	complete(&a.release);
	complete(&b.release);
	rt_mutex_unlock(&lock);
	wait_for_completion(&a.exited);
	wait_for_completion(&b.exited);
	KT_EXPECT_EQ(a.order, 1);
	KT_EXPECT_EQ(b.order, 2);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
}

// T1 owns A and waits for B; T2 owns B and, with detection, asks for A.
KTEST(rt_mutex, deadlock_cycle_is_detected)
{
	static struct rt_mutex a, b;
	static ChainLink t1, t2;
	rt_mutex_init(&a);
	rt_mutex_init(&b);
	KT_ASSERT(start_link(&t1, &a, &b, 0));
	KT_ASSERT(start_link(&t2, &b, &a, 1));
	complete(&t1.go);
	KT_ASSERT(yield_until([] { return blocked(&t1); }));
	complete(&t2.go);
	KT_ASSERT(yield_until([] { return t2.result != 1; }));
	KT_EXPECT_EQ(t2.result, -EDEADLK);
	KT_EXPECT(t2.task->pi_blocked_on == nullptr);
	finish_link(&t2);
	KT_ASSERT(yield_until([] { return t1.result == 0; }));
	finish_link(&t1);
	KT_EXPECT(!rt_mutex_is_locked(&a));
	KT_EXPECT(!rt_mutex_is_locked(&b));
}

// A release by a task that does not own the lock is reported and refused.
KTEST(rt_mutex, release_by_a_non_owner_is_refused)
{
	static struct rt_mutex lock;
	static ChainLink owner;
	rt_mutex_init(&lock);
	rt_mutex_unlock(&lock);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
	KT_ASSERT(start_link(&owner, &lock, nullptr, 0));
	rt_mutex_unlock(&lock);
	KT_EXPECT(rt_mutex_is_locked(&lock));
	KT_EXPECT_EQ(rt_mutex_trylock(&lock), 0);
	complete(&owner.go);
	finish_link(&owner);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
}

// A chain longer than the depth limit ends in -EDEADLK.
KTEST(rt_mutex, chain_longer_than_the_depth_limit)
{
	static struct rt_mutex a, b, c, d;
	static ChainLink t2, t3, t4, x;
	rt_mutex_init(&a);
	rt_mutex_init(&b);
	rt_mutex_init(&c);
	rt_mutex_init(&d);
	// t4 owns d; t3 owns c and waits for d; t2 owns b and waits for c;
	// x, owning a, asks for b with detection: the walk visits t2, then t3
	// (a second step).
	KT_ASSERT(start_link(&t4, &d, nullptr, 0));
	KT_ASSERT(start_link(&t3, &c, &d, 0));
	complete(&t3.go);
	KT_ASSERT(yield_until([] { return blocked(&t3); }));
	KT_ASSERT(start_link(&t2, &b, &c, 0));
	complete(&t2.go);
	KT_ASSERT(yield_until([] { return blocked(&t2); }));

	const int saved = max_lock_depth;
	max_lock_depth = 1;
	KT_ASSERT(start_link(&x, &a, &b, 1));
	complete(&x.go);
	KT_ASSERT(yield_until([] { return x.result != 1; }));
	max_lock_depth = saved;
	KT_EXPECT_EQ(x.result, -EDEADLK);
	KT_EXPECT(x.task->pi_blocked_on == nullptr);
	finish_link(&x);

	complete(&t4.go);
	finish_link(&t4);
	KT_ASSERT(yield_until([] { return t3.result == 0; }));
	finish_link(&t3);
	KT_ASSERT(yield_until([] { return t2.result == 0; }));
	finish_link(&t2);
	struct rt_mutex *all[] = {&a, &b, &c, &d};
	for (struct rt_mutex *m : all)
		KT_EXPECT(!rt_mutex_is_locked(m));
}

namespace {

// Makes the thread a first-in first-out real-time task of the given
// priority (0 to 99, lower is more important); false when the scheduler
// has no real-time class.
bool make_rt(struct task_struct *p, int prio)
{
	struct sched_param param = {MAX_RT_PRIO - 1 - prio};
	return sched_setscheduler_nocheck(p, SCHED_FIFO, &param) == 0 && p->prio == prio;
}

} // namespace

// T1 (priority 10) blocks on A owned by T2, which is blocked on B owned by
// T3: both owners run at 10 until they release, then drop back.
KTEST(rt_mutex, priority_is_inherited_along_the_chain)
{
	static struct rt_mutex a, b;
	static ChainLink t1, t2, t3;
	rt_mutex_init(&a);
	rt_mutex_init(&b);
	KT_ASSERT(start_link(&t3, &b, nullptr, 0));
	KT_ASSERT(start_link(&t2, &a, &b, 0));
	const int normal = t2.task->prio;
	KT_EXPECT_EQ(t3.task->prio, normal);
	complete(&t2.go);
	KT_ASSERT(yield_until([] { return blocked(&t2); }));
	KT_EXPECT_EQ(t3.task->prio, normal);

	KT_ASSERT(start_link(&t1, nullptr, &a, 0));
	if (!make_rt(t1.task, 10)) {
		complete(&t1.go);
		complete(&t3.go);
		finish_link(&t3);
		finish_link(&t2);
		finish_link(&t1);
		KT_SKIP("no real-time scheduling class to boost into");
	}
	complete(&t1.go);
	KT_ASSERT(yield_until([] { return blocked(&t1); }));
	// T1 is queued as a waiter before its boost walks the chain; on
	// another processor the walk may still be under way.
	yield_until([] { return t3.task->prio == 10; });
	KT_EXPECT_EQ(t2.task->prio, 10);
	KT_EXPECT_EQ(t3.task->prio, 10);
	KT_EXPECT_EQ(rt_mutex_getprio(t3.task), 10);
	KT_EXPECT(rt_mutex_get_top_task(t2.task) == t1.task);
	KT_EXPECT(rt_mutex_get_top_task(t3.task) == t2.task);

	// T3 releases B: T2 takes it and keeps the boost from T1 until it
	// releases A; T3 drops back at once.
	complete(&t3.go);
	complete(&t2.release);
	complete(&t1.release);
	finish_link(&t3);
	KT_EXPECT_EQ(t3.task->prio, normal);
	wait_for_completion(&t2.exited);
	wait_for_completion(&t1.exited);
	KT_EXPECT_EQ(t2.task->prio, normal);
	KT_EXPECT(rt_mutex_get_top_task(t2.task) == nullptr);
	KT_EXPECT(!rt_mutex_is_locked(&a));
	KT_EXPECT(!rt_mutex_is_locked(&b));
}

namespace {

struct SelfLocker {
	struct rt_mutex *lock;
	struct task_struct *task;
	atomic_t returned;
};

int self_locker(void *arg)
{
	auto *s = static_cast<SelfLocker *>(arg);
	s->task = current;
	rt_mutex_lock(s->lock);
	// Without detection the second lock reports and parks for good.
	rt_mutex_lock(s->lock);
	atomic_set(&s->returned, 1);
	return 0;
}

} // namespace

// Locking an owned rt-mutex without deadlock detection warns and parks the
// task; nothing else is held up by it.
KTEST(rt_mutex, undetected_self_deadlock_parks_the_task)
{
	static struct rt_mutex lock, other;
	static SelfLocker s;
	rt_mutex_init(&lock);
	rt_mutex_init(&other);
	s.lock = &lock;
	s.task = nullptr;
	atomic_set(&s.returned, 0);
	KT_ASSERT(spawn(self_locker, &s));
	KT_ASSERT(yield_until([] { return s.task && READ_ONCE(s.task->state) == TASK_INTERRUPTIBLE; }));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&s.returned), 0);
	KT_EXPECT(s.task->pi_blocked_on == nullptr);
	KT_EXPECT(rt_mutex_next_owner(&lock) == nullptr);
	KT_EXPECT_EQ(rt_mutex_trylock(&lock), 0);
	// The wait lock was left free: the lock can still be queried and
	// other rt-mutexes are untouched.
	KT_EXPECT_EQ(rt_mutex_trylock(&other), 1);
	rt_mutex_unlock(&other);
}

namespace {

// A thread that waits for `lock` under a time-out `delay_ns` away, then
// notes the result and whether its timer was still armed on return.
struct TimedLocker {
	struct rt_mutex *lock;
	u64 delay_ns;
	int result;
	bool timer_armed;
	struct task_struct *task;
	struct completion exited;
};

int timed_locker(void *arg)
{
	auto *t = static_cast<TimedLocker *>(arg);
	struct hrtimer_sleeper sleeper;
	hrtimer_init(&sleeper.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(&sleeper, current);
	hrtimer_set_expires(&sleeper.timer, ktime_add_ns(ktime_get(), t->delay_ns));
	WRITE_ONCE(t->task, current);
	t->result = rt_mutex_timed_lock(t->lock, &sleeper, 0);
	t->timer_armed = hrtimer_active(&sleeper.timer);
	// The sleeper is on this stack: never leave its timer behind.
	hrtimer_cancel(&sleeper.timer);
	if (t->result == 0)
		rt_mutex_unlock(t->lock);
	complete(&t->exited);
	return 0;
}

} // namespace

// A timed lock that gets the lock before its time-out cancels the timer:
// the sleeper lives on the caller's stack, which the timer must not
// outlive.
KTEST(rt_mutex, timed_lock_taken_in_time_leaves_no_timer_armed)
{
	static struct rt_mutex lock;
	static TimedLocker t;
	rt_mutex_init(&lock);
	rt_mutex_lock(&lock);
	t = {};
	t.lock = &lock;
	t.delay_ns = 1000ULL * NSEC_PER_SEC;
	init_completion(&t.exited);
	KT_ASSERT(spawn(timed_locker, &t));
	KT_ASSERT(yield_until([] { return READ_ONCE(t.task) && READ_ONCE(t.task->pi_blocked_on); }));
	rt_mutex_unlock(&lock);
	wait_for_completion(&t.exited);
	KT_EXPECT_EQ(t.result, 0);
	KT_EXPECT(!t.timer_armed);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
}

// An expired time-out and a pending signal together end the wait with
// -ETIMEDOUT: the time-out is looked at last and wins.
KTEST(rt_mutex, expired_time_out_wins_over_a_pending_signal)
{
	static struct rt_mutex lock;
	static ChainLink owner;
	rt_mutex_init(&lock);
	KT_ASSERT(start_link(&owner, &lock, nullptr, 0));

	// A sleeper whose task is already cleared is one whose timer has
	// fired; its own expiry is far away, so nothing else clears it.
	struct hrtimer_sleeper sleeper;
	hrtimer_init(&sleeper.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(&sleeper, nullptr);
	hrtimer_set_expires(&sleeper.timer, ktime_add_ns(ktime_get(), 1000ULL * NSEC_PER_SEC));
	int ret;
	{
		PendingSignal signal(SIGUSR1);
		ret = rt_mutex_timed_lock(&lock, &sleeper, 0);
	}
	bool armed = hrtimer_active(&sleeper.timer);
	hrtimer_cancel(&sleeper.timer);
	KT_EXPECT_EQ(ret, -ETIMEDOUT);
	KT_EXPECT(!armed);
	KT_EXPECT(current->pi_blocked_on == nullptr);
	KT_EXPECT(rt_mutex_next_owner(&lock) == nullptr);

	complete(&owner.go);
	finish_link(&owner);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
}

namespace {

// A deadline task of the given period that waits for `lock`.
struct DeadlineWaiter {
	struct rt_mutex *lock;
	u64 period;
	int set_result;
	struct task_struct *task;
	struct completion exited;
};

int deadline_waiter(void *arg)
{
	auto *w = static_cast<DeadlineWaiter *>(arg);
	struct sched_attr attr = deadline_attr(10 * NSEC_PER_MSEC, w->period);
	w->set_result = sched_setattr(current, &attr);
	WRITE_ONCE(w->task, current);
	rt_mutex_lock(w->lock);
	rt_mutex_unlock(w->lock);
	complete(&w->exited);
	return 0;
}

bool start_deadline_waiter(DeadlineWaiter *w, struct rt_mutex *lock, u64 period)
{
	w->lock = lock;
	w->period = period;
	w->set_result = 1;
	w->task = nullptr;
	init_completion(&w->exited);
	return spawn(deadline_waiter, w);
}

} // namespace

// Deadline waiters of equal priority are ordered by absolute deadline, not
// by arrival: the one whose deadline comes first is the top waiter.
KTEST(rt_mutex, deadline_waiters_in_deadline_order)
{
	static struct rt_mutex lock;
	static ChainLink owner;
	static DeadlineWaiter late, early;
	rt_mutex_init(&lock);
	KT_ASSERT(start_link(&owner, &lock, nullptr, 0));
	KT_ASSERT(start_deadline_waiter(&late, &lock, 2000 * NSEC_PER_MSEC));
	KT_ASSERT(yield_until([] { return READ_ONCE(late.task) && READ_ONCE(late.task->pi_blocked_on); }));
	KT_ASSERT(start_deadline_waiter(&early, &lock, 50 * NSEC_PER_MSEC));
	KT_ASSERT(yield_until([] { return READ_ONCE(early.task) && READ_ONCE(early.task->pi_blocked_on); }));
	const bool both_deadline = late.set_result == 0 && early.set_result == 0;
	struct task_struct *top = rt_mutex_next_owner(&lock);

	complete(&owner.go);
	finish_link(&owner);
	wait_for_completion(&late.exited);
	wait_for_completion(&early.exited);
	KT_EXPECT(!rt_mutex_is_locked(&lock));
	if (!both_deadline)
		KT_SKIP("no bandwidth for two deadline tasks");
	KT_EXPECT(top == early.task);
}
