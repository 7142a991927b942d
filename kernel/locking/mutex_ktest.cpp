// Mutexes: contention among several threads, the count through waiting,
// signals, wait/wound back-off, and releases by a task that holds nothing.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/ktest.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>

#include "../sched/sync_ktest.h"

using namespace sync_ktest;

namespace {

struct Contention {
	struct mutex lock;
	// Guarded by lock; updated in two steps with a yield between, so
	// that an unguarded update would lose counts.
	long counter;
	atomic_t inside;
	atomic_t overlaps;
	int iterations;
	struct completion exited;
};

int contender(void *arg)
{
	auto *c = static_cast<Contention *>(arg);
	for (int i = 0; i < c->iterations; i++) {
		mutex_lock(&c->lock);
		if (atomic_inc_return(&c->inside) != 1)
			atomic_inc(&c->overlaps);
		long v = c->counter;
		if (i % 8 == 0)
			yield();
		c->counter = v + 1;
		atomic_dec(&c->inside);
		mutex_unlock(&c->lock);
		if (i % 16 == 0)
			yield();
	}
	complete(&c->exited);
	return 0;
}

} // namespace

KTEST(mutex, contention_among_threads_keeps_the_count)
{
	constexpr int threads = 4;
	static Contention c;
	mutex_init(&c.lock);
	c.counter = 0;
	atomic_set(&c.inside, 0);
	atomic_set(&c.overlaps, 0);
	c.iterations = 1000;
	init_completion(&c.exited);
	for (int i = 0; i < threads; i++)
		KT_ASSERT(spawn(contender, &c));
	for (int i = 0; i < threads; i++)
		wait_for_completion(&c.exited);
	KT_EXPECT_EQ(c.counter, static_cast<long>(threads) * c.iterations);
	KT_EXPECT_EQ(atomic_read(&c.overlaps), 0);
	KT_EXPECT(!mutex_is_locked(&c.lock));
	KT_EXPECT(list_empty(&c.lock.wait_list));
	KT_EXPECT_EQ(atomic_read(&c.lock.count), 1);
}

namespace {

struct Waiter {
	struct mutex *lock;
	struct task_struct *task;
	int (*lock_fn)(struct mutex *);
	int result;
	int signal;
	atomic_t state; // 1 about to lock, 2 returned
	struct completion exited;
};

int mutex_lock_plain(struct mutex *m)
{
	mutex_lock(m);
	return 0;
}

// A guard's retake that a signal can end; a mutex it takes it lets go on
// return, so it stands only in rows where the wait is ended.
int guard_relock_interruptible(struct mutex *m)
{
	MutexGuard guard(*m, defer_lock);
	return guard.relock_interruptible();
}

int waiter_thread(void *arg)
{
	auto *w = static_cast<Waiter *>(arg);
	w->task = current;
	atomic_set(&w->state, 1);
	w->result = w->lock_fn(w->lock);
	atomic_set(&w->state, 2);
	if (w->result == 0)
		mutex_unlock(w->lock);
	complete(&w->exited);
	return 0;
}

void start_waiter(Waiter *w, struct mutex *m, int (*fn)(struct mutex *))
{
	w->lock = m;
	w->task = nullptr;
	w->lock_fn = fn;
	w->result = -1;
	atomic_set(&w->state, 0);
	init_completion(&w->exited);
	spawn(waiter_thread, w);
}

int sleepers(struct mutex *m)
{
	SpinLockGuard guard(m->wait_lock);
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &m->wait_list)
		n++;
	return n;
}

} // namespace

// A holder that sleeps: the waiter sleeps too; trylock fails without
// touching the count; the last waiter to take it leaves the count at 0.
KTEST(mutex, count_through_a_sleeping_waiter)
{
	static struct mutex m;
	static Waiter w;
	mutex_init(&m);
	mutex_lock(&m);
	KT_EXPECT_EQ(atomic_read(&m.count), 0);
	start_waiter(&w, &m, mutex_lock_plain);
	KT_ASSERT(yield_until([] { return sleepers(&m) == 1; }));
	KT_EXPECT_EQ(atomic_read(&m.count), -1);
	KT_EXPECT_EQ(mutex_trylock(&m), 0);
	KT_EXPECT_EQ(atomic_read(&m.count), -1);
	KT_EXPECT_EQ(m.owner, current);

	mutex_unlock(&m);
	wait_for_completion(&w.exited);
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_EQ(atomic_read(&m.count), 1);
	KT_EXPECT(m.owner == nullptr);
}

namespace {

void send_signal(struct task_struct *p, int sig)
{
	sigaddset(&p->pending.signal, sig);
	set_ti_thread_flag(task_thread_info(p), TIF_SIGPENDING);
	wake_up_state(p, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
}

} // namespace

// A signal ends an interruptible wait with -EINTR and leaves the mutex to
// its holder; a killable wait ends only for SIGKILL; a plain one not at
// all.
KTEST(mutex, signals_and_the_sleep_states)
{
	struct Case {
		int (*fn)(struct mutex *);
		int sig;
		int result;
	};
	static const Case cases[] = {
		{mutex_lock_interruptible, SIGUSR1, -EINTR},
		{mutex_lock_killable, SIGKILL, -EINTR},
		{mutex_lock_killable, SIGUSR1, 0},
		{mutex_lock_plain, SIGKILL, 0},
		{guard_relock_interruptible, SIGUSR1, -EINTR},
	};
	for (const Case &c : cases) {
		static struct mutex m;
		static Waiter w;
		mutex_init(&m);
		mutex_lock(&m);
		start_waiter(&w, &m, c.fn);
		KT_ASSERT(yield_until([] { return sleepers(&m) == 1; }));
		send_signal(w.task, c.sig);
		let_others_run();
		if (c.result) {
			KT_EXPECT(yield_until([] { return atomic_read(&w.state) == 2; }));
			KT_EXPECT_EQ(w.result, c.result);
			KT_EXPECT_EQ(sleepers(&m), 0);
			KT_EXPECT_EQ(m.owner, current);
		} else {
			KT_EXPECT_EQ(atomic_read(&w.state), 1);
		}
		mutex_unlock(&m);
		wait_for_completion(&w.exited);
		KT_EXPECT_EQ(w.result, c.result);
		KT_EXPECT_EQ(atomic_read(&m.count), 1);
		KT_EXPECT_EQ(mutex_trylock(&m), 1);
		mutex_unlock(&m);
	}
}

namespace {

// Takes the mutex, notes the count it finds then, and holds it until told.
struct CountingHolder {
	struct mutex *lock;
	int count_when_taken;
	struct completion holding, release, exited;
};

int counting_holder_thread(void *arg)
{
	auto *h = static_cast<CountingHolder *>(arg);
	{
		MutexGuard guard(*h->lock);
		h->count_when_taken = atomic_read(&h->lock->count);
		complete(&h->holding);
		wait_for_completion(&h->release);
	}
	complete(&h->exited);
	return 0;
}

} // namespace

// Three sleeping waiters: each unlock wakes only the first, which takes
// the mutex leaving the count at -1 while others still wait and at 0 when
// it was the last.
KTEST(mutex, each_unlock_hands_on_to_the_first_sleeper_only)
{
	static struct mutex m;
	static CountingHolder h[3];
	static int queued;
	mutex_init(&m);
	MutexGuard guard(m);
	for (queued = 0; queued < 3; queued++) {
		CountingHolder &w = h[queued];
		w.lock = &m;
		w.count_when_taken = 1;
		init_completion(&w.holding);
		init_completion(&w.release);
		init_completion(&w.exited);
		KT_ASSERT(spawn(counting_holder_thread, &w));
		KT_ASSERT(yield_until([] { return sleepers(&m) == queued + 1; }));
	}
	guard.unlock();
	static const int expected_count[3] = {-1, -1, 0};
	for (int i = 0; i < 3; i++) {
		wait_for_completion(&h[i].holding);
		KT_EXPECT_EQ(h[i].count_when_taken, expected_count[i]);
		// The later ones still sleep in their places.
		KT_EXPECT_EQ(sleepers(&m), 2 - i);
		for (int j = i + 1; j < 3; j++)
			KT_EXPECT(!completion_done(&h[j].holding));
		complete(&h[i].release);
		wait_for_completion(&h[i].exited);
	}
	KT_EXPECT_EQ(atomic_read(&m.count), 1);
	KT_EXPECT(m.owner == nullptr);
}

KTEST(mutex, atomic_dec_and_mutex_lock)
{
	DEFINE_MUTEX(m);
	atomic_t counter = ATOMIC_INIT(3);
	KT_EXPECT_EQ(atomic_dec_and_mutex_lock(&counter, &m), 0);
	KT_EXPECT_EQ(atomic_read(&counter), 2);
	KT_EXPECT(!mutex_is_locked(&m));
	atomic_set(&counter, 1);
	KT_EXPECT_EQ(atomic_dec_and_mutex_lock(&counter, &m), 1);
	KT_EXPECT_EQ(atomic_read(&counter), 0);
	KT_EXPECT(mutex_is_locked(&m));
	KT_EXPECT_EQ(m.owner, current);
	mutex_unlock(&m);
}

namespace {

struct Holder {
	struct mutex *lock;
	struct completion holding, release, exited;
};

int holder_thread(void *arg)
{
	auto *h = static_cast<Holder *>(arg);
	mutex_lock(h->lock);
	complete(&h->holding);
	wait_for_completion(&h->release);
	mutex_unlock(h->lock);
	complete(&h->exited);
	return 0;
}

} // namespace

// Releasing a mutex the task does not hold is reported and refused: a
// second release does not push the count to 2, a release of another
// task's mutex does not free it under that task.
KTEST(mutex, release_by_a_task_that_does_not_hold_it_is_refused)
{
	if (!lock_held_checks)
		KT_SKIP("the release checks are built only with lock debugging");
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	mutex_unlock(&m);
	mutex_unlock(&m);
	KT_EXPECT_EQ(atomic_read(&m.count), 1);
	KT_EXPECT_EQ(mutex_trylock(&m), 1);
	KT_EXPECT_EQ(mutex_trylock(&m), 0);
	mutex_unlock(&m);

	static struct mutex held;
	static Holder h;
	mutex_init(&held);
	h.lock = &held;
	init_completion(&h.holding);
	init_completion(&h.release);
	init_completion(&h.exited);
	KT_ASSERT(spawn(holder_thread, &h));
	wait_for_completion(&h.holding);
	mutex_unlock(&held);
	KT_EXPECT(mutex_is_locked(&held));
	KT_EXPECT_EQ(mutex_trylock(&held), 0);
	KT_EXPECT(held.owner != nullptr && held.owner != current);
	complete(&h.release);
	wait_for_completion(&h.exited);
	KT_EXPECT_EQ(atomic_read(&held.count), 1);
}

namespace {

DEFINE_WW_CLASS(test_ww_class);

struct WwStep {
	struct ww_mutex *lock;
	struct ww_acquire_ctx *ctx;
	int result;
	struct completion done, release, exited;
};

int ww_locker(void *arg)
{
	auto *s = static_cast<WwStep *>(arg);
	s->result = __ww_mutex_lock(s->lock, s->ctx);
	complete(&s->done);
	wait_for_completion(&s->release);
	if (s->result == 0)
		ww_mutex_unlock(s->lock);
	complete(&s->exited);
	return 0;
}

void ww_ctx_with_stamp(struct ww_acquire_ctx *ctx, unsigned long stamp)
{
	ctx->task = current;
	ctx->stamp = stamp;
	ctx->acquired = 0;
}

} // namespace

// Stamps 5 and 7: the younger context backs off when it holds another ww
// mutex and simply waits when it holds none; the older one waits.
KTEST(ww_mutex, the_younger_context_backs_off)
{
	static struct ww_mutex x, y;
	static struct ww_acquire_ctx old_ctx, young_ctx;
	static WwStep s;
	ww_mutex_init(&x, &test_ww_class);
	ww_mutex_init(&y, &test_ww_class);

	// The old context holds x; the young one holds y and wants x.
	ww_ctx_with_stamp(&old_ctx, 5);
	ww_ctx_with_stamp(&young_ctx, 7);
	KT_ASSERT_EQ(__ww_mutex_lock(&x, &old_ctx), 0);
	s.lock = &x;
	s.ctx = &young_ctx;
	init_completion(&s.done);
	init_completion(&s.release);
	init_completion(&s.exited);
	KT_ASSERT_EQ(__ww_mutex_lock(&y, &young_ctx), 0);
	KT_ASSERT(spawn(ww_locker, &s));
	wait_for_completion(&s.done);
	KT_EXPECT_EQ(s.result, -EDEADLK);
	KT_EXPECT_EQ(young_ctx.acquired, 1U);
	complete(&s.release);
	wait_for_completion(&s.exited);
	ww_mutex_unlock(&y);
	KT_EXPECT_EQ(young_ctx.acquired, 0U);

	// Holding nothing, the young context waits for x.
	init_completion(&s.done);
	init_completion(&s.release);
	init_completion(&s.exited);
	KT_ASSERT(spawn(ww_locker, &s));
	let_others_run();
	KT_EXPECT(!completion_done(&s.done));
	ww_mutex_unlock(&x);
	wait_for_completion(&s.done);
	KT_EXPECT_EQ(s.result, 0);
	KT_EXPECT_EQ(young_ctx.acquired, 1U);
	KT_EXPECT(x.ctx == &young_ctx);

	// The old context, holding y, waits for x held by the young one.
	KT_ASSERT_EQ(__ww_mutex_lock(&y, &old_ctx), 0);
	static WwStep o;
	o.lock = &x;
	o.ctx = &old_ctx;
	init_completion(&o.done);
	init_completion(&o.release);
	init_completion(&o.exited);
	complete(&o.release);
	KT_ASSERT(spawn(ww_locker, &o));
	let_others_run();
	KT_EXPECT(!completion_done(&o.done));
	complete(&s.release);
	wait_for_completion(&s.exited);
	wait_for_completion(&o.done);
	KT_EXPECT_EQ(o.result, 0);
	wait_for_completion(&o.exited);
	ww_mutex_unlock(&y);
	KT_EXPECT_EQ(old_ctx.acquired, 0U);
	KT_EXPECT(!ww_mutex_is_locked(&x));
	KT_EXPECT(!ww_mutex_is_locked(&y));
}

KTEST(ww_mutex, second_lock_under_the_same_context_is_already)
{
	static struct ww_mutex x;
	struct ww_acquire_ctx ctx;
	ww_mutex_init(&x, &test_ww_class);
	ww_acquire_init(&ctx, &test_ww_class, current);
	KT_ASSERT_EQ(ww_mutex_lock(&x, &ctx), 0);
	KT_EXPECT_EQ(ww_mutex_lock(&x, &ctx), -EALREADY);
	KT_EXPECT(ww_mutex_is_locked(&x));
	KT_EXPECT(x.ctx == &ctx);
	KT_EXPECT_EQ(ctx.acquired, 1U);
	ww_mutex_unlock(&x);
	KT_EXPECT(!ww_mutex_is_locked(&x));
	ww_acquire_fini(&ctx);
}

namespace {

struct Crossing {
	struct ww_mutex a, b;
	long both_held;
	atomic_t backoffs;
	int iterations;
	struct completion exited;
};

// Takes both mutexes in the given order under a fresh context each time;
// on -EDEADLK releases what it holds, sleeps for the contended one and
// takes the rest again.
void take_both(Crossing *c, struct ww_mutex *first, struct ww_mutex *second)
{
	struct ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, &test_ww_class, current);
	struct ww_mutex *held = nullptr;
	struct ww_mutex *want = first;
	for (;;) {
		if (!held) {
			if (ww_mutex_lock(want, &ctx) == -EDEADLK)
				continue;
			held = want;
		}
		struct ww_mutex *next = held == first ? second : first;
		int ret = ww_mutex_lock(next, &ctx);
		if (ret == 0)
			break;
		// Back off: release, then sleep for the contended one.
		atomic_inc(&c->backoffs);
		ww_mutex_unlock(held);
		ww_mutex_lock_slow(next, &ctx);
		held = next;
	}
	c->both_held++;
	if (c->both_held % 4 == 0)
		yield();
	ww_mutex_unlock(first);
	ww_mutex_unlock(second);
	ww_acquire_fini(&ctx);
}

int crossing_ab(void *arg)
{
	auto *c = static_cast<Crossing *>(arg);
	for (int i = 0; i < c->iterations; i++)
		take_both(c, &c->a, &c->b);
	complete(&c->exited);
	return 0;
}

int crossing_ba(void *arg)
{
	auto *c = static_cast<Crossing *>(arg);
	for (int i = 0; i < c->iterations; i++)
		take_both(c, &c->b, &c->a);
	complete(&c->exited);
	return 0;
}

} // namespace

// Two threads take the same two mutexes in opposite orders: the back-off
// keeps them from deadlocking, and each round holds both.
KTEST(ww_mutex, opposite_orders_back_off_instead_of_deadlocking)
{
	static Crossing c;
	ww_mutex_init(&c.a, &test_ww_class);
	ww_mutex_init(&c.b, &test_ww_class);
	c.both_held = 0;
	atomic_set(&c.backoffs, 0);
	c.iterations = 300;
	init_completion(&c.exited);
	KT_ASSERT(spawn(crossing_ab, &c));
	KT_ASSERT(spawn(crossing_ba, &c));
	wait_for_completion(&c.exited);
	wait_for_completion(&c.exited);
	KT_EXPECT_EQ(c.both_held, 2L * c.iterations);
	KT_EXPECT(!ww_mutex_is_locked(&c.a));
	KT_EXPECT(!ww_mutex_is_locked(&c.b));
	printk(KERN_INFO "ww_mutex: %d back-offs in %d crossings\n", atomic_read(&c.backoffs),
	       2 * c.iterations);
}

// The guard's forms: a hold that starts later (named or not), one taken
// over already held, and one let go and taken again inside the scope; every
// form leaves the mutex free at the end of its scope, whatever it held.
KTEST(mutex, the_guard_releases_what_it_holds_and_only_that)
{
	static struct mutex m;
	static struct mutex other;
	mutex_init(&m);
	mutex_init(&other);

	{
		MutexGuard guard(m, defer_lock);
		KT_EXPECT(!mutex_is_locked(&m));
		KT_EXPECT(!guard.owns_lock());
		guard.relock();
		KT_EXPECT(mutex_is_locked(&m));
	}
	KT_EXPECT(!mutex_is_locked(&m));

	{
		MutexGuard guard(defer_lock);
		KT_EXPECT(!guard.owns_lock());
	}
	{
		MutexGuard guard(defer_lock);
		guard.lock(other);
		KT_EXPECT(mutex_is_locked(&other));
		KT_EXPECT(!mutex_is_locked(&m));
	}
	KT_EXPECT(!mutex_is_locked(&other));

	KT_ASSERT(mutex_trylock(&m));
	{
		MutexGuard guard(m, adopt_lock);
		KT_EXPECT(guard.owns_lock());
	}
	KT_EXPECT(!mutex_is_locked(&m));

	{
		MutexGuard guard(m);
		guard.unlock();
		KT_EXPECT(!mutex_is_locked(&m));
		// Another holder may take it meanwhile.
		KT_ASSERT(mutex_trylock(&m));
		mutex_unlock(&m);
		guard.relock();
		KT_EXPECT(mutex_is_locked(&m));
		int seen = guard.call_unlocked([] { return mutex_is_locked(&m) ? 1 : 0; });
		KT_EXPECT_EQ(seen, 0);
		KT_EXPECT(guard.owns_lock());
		guard.unlock();
	}
	KT_EXPECT(!mutex_is_locked(&m));

	// Tried: had when free, left alone (and not released) when held.
	{
		MutexGuard guard(m, try_to_lock);
		KT_EXPECT(guard.owns_lock());
		MutexGuard second(m, try_to_lock);
		KT_EXPECT(!second.owns_lock());
		KT_EXPECT(!second.try_relock());
		guard.unlock();
		KT_EXPECT(second.try_relock());
		KT_EXPECT(second.owns_lock());
	}
	KT_EXPECT(!mutex_is_locked(&m));
}

namespace {

// A thread that asks for the mutex still in the sleeping state a thread
// loop sets before it looks for work.
struct SleepyLocker {
	struct mutex *lock;
	int done;
};

int sleepy_locker(void *arg)
{
	auto *s = static_cast<SleepyLocker *>(arg);
	set_current_state(TASK_INTERRUPTIBLE);
	{
		MutexGuard guard(*s->lock);
	}
	__atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// The spinner told to reschedule gives the processor up as a running task
// and then queues: left in its sleeping state it would leave the run
// queue outside the wait list, and no unlock would ever wake it. The
// holder stays on its processor (so that the locker spins on it) until
// the locker spins, then asks it to reschedule.
KTEST(mutex, a_spinner_told_to_reschedule_queues_whatever_its_state)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	static struct mutex m;
	static SleepyLocker s;
	mutex_init(&m);
	s = {&m, 0};
	MutexGuard held(m);
	struct task_struct *t = kthread_create(sleepy_locker, &s, "ktest-sleepy");
	KT_ASSERT(!IS_ERR(t));
	kthread_bind(t, static_cast<unsigned int>(ktest_other_online_cpu(static_cast<int>(here.cpu()))));
	{
		PreemptDisableGuard on_cpu;
		wake_up_process(t);
		// A locker that queued without spinning (told to reschedule
		// by someone else first) leaves nothing to force.
		while (!atomic_read(&m.osq.tail) && !sleepers(&m))
			cpu_relax();
		set_tsk_need_resched(t);
	}
	// Lost: asleep off the run queue and still not on the wait list. The
	// list is read again after the sleep is seen, since a locker that
	// queued between the first read and the look at its state is asleep
	// on the list, as it should be.
	bool lost = false;
	ktest_wait_until([&] {
		if (sleepers(&m) == 1)
			return true;
		const bool asleep =
			READ_ONCE(t->state) == TASK_INTERRUPTIBLE && !READ_ONCE(t->on_rq);
		lost = asleep && sleepers(&m) != 1;
		return lost;
	});
	KT_EXPECT(!lost);
	if (lost)
		wake_up_process(t);
	ktest_wait_until([] { return sleepers(&m) == 1; });
	held.unlock();
	ktest_wait_until([] { return __atomic_load_n(&s.done, __ATOMIC_ACQUIRE) != 0; });
	kthread_stop(t);
	KT_EXPECT_EQ(atomic_read(&m.count), 1);
}
