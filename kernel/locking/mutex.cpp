// Sleeping mutual-exclusion locks with optimistic spinning, and wait/wound
// mutexes.
//
// `count` decides ownership: 1 free, 0 held, negative held with possible
// waiters. The fast paths are one atomic operation on it. The slow path
// first spins while the owner runs on another processor (the spinners queue
// on `osq` so that only one polls the mutex), then sleeps in `wait_list`
// under `wait_lock`. Unlock frees the mutex before waking the first waiter,
// so a running task may take it first; a woken waiter that loses sleeps
// again in its old place.
//
// Lock order: wait_lock is the innermost sleeping-lock lock; nothing else is
// taken under it but the scheduler's own locks (in wake_up_process).
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

namespace {

void mutex_set_owner(struct mutex *lock)
{
	WRITE_ONCE(lock->owner, current);
}

void mutex_clear_owner(struct mutex *lock)
{
	WRITE_ONCE(lock->owner, nullptr);
}

// The debug check of every release: the releasing task must hold the
// mutex. A release that fails it is reported and refused, which leaves the
// mutex as its holder has it instead of freeing it under that holder (or
// pushing `count` above 1 on a second release). The report is out of line,
// so that the test every release makes costs no call.
noinline void mutex_report_bad_release(struct mutex *lock, struct task_struct *owner)
{
	WARN(1, "mutex_unlock: %s/%d releases the mutex %p held by %s\n", current->comm, current->pid,
	     static_cast<void *>(lock), atomic_read(&lock->count) == 1 ? "nobody" : owner ? owner->comm : "another task");
}

__always_inline bool mutex_release_is_bad(struct mutex *lock)
{
	if constexpr (!lock_held_checks)
		return false;
	struct task_struct *owner = READ_ONCE(lock->owner);
	if (likely(owner == current && atomic_read(&lock->count) != 1))
		return false;
	mutex_report_bad_release(lock, owner);
	return true;
}

// Spinning pays while the owner runs and nobody else wants this processor;
// a mutex without a recorded owner may be spun on.
bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;
	RcuReadGuard rcu;
	struct task_struct *owner = READ_ONCE(lock->owner);
	return !owner || READ_ONCE(owner->on_cpu);
}

// Spins while `owner` holds the mutex and runs; true when it released it.
// The task is read without a reference: a task is freed only after a grace
// period, which this read-side section holds off.
bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner)
{
	RcuReadGuard rcu;
	while (READ_ONCE(lock->owner) == owner && READ_ONCE(owner->on_cpu) && !need_resched())
		cpu_relax();
	return READ_ONCE(lock->owner) == nullptr;
}

struct ww_mutex *to_ww_mutex(struct mutex *lock)
{
	return container_of(lock, struct ww_mutex, base);
}

// Wakes every sleeping waiter so that each re-checks its stamp against the
// new holder's context; wait_lock is held.
void ww_wake_all_waiters_locked(struct mutex *lock)
{
	lockdep_assert_held(&lock->wait_lock);
	struct mutex_waiter *cur;
	list_for_each_entry(cur, &lock->wait_list, list)
		wake_up_process(cur->task);
}

// The context step after an acquisition outside the wait list.
void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	ctx->acquired++;
	WRITE_ONCE(lock->ctx, ctx);
	// Order the context store before the read of count: a waiter that
	// queued meanwhile either sees the context or is seen here.
	smp_mb();
	if (likely(atomic_read(&lock->base.count) == 0))
		return;
	SpinLockGuard guard(lock->base.wait_lock);
	ww_wake_all_waiters_locked(&lock->base);
}

// The stamp rule: 0 to keep waiting, -EALREADY when the context holds the
// mutex already, -EDEADLK when the waiting context is the younger one.
int mutex_lock_check_stamp(struct mutex *lock, struct ww_acquire_ctx *ctx)
{
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(to_ww_mutex(lock)->ctx);
	if (!hold_ctx)
		return 0;
	if (ctx == hold_ctx)
		return -EALREADY;
	const long diff = static_cast<long>(ctx->stamp - hold_ctx->stamp);
	if (diff < 0)
		return 0;
	if (diff == 0)
		return ctx > hold_ctx ? -EDEADLK : 0;
	return -EDEADLK;
}

// Sleep states, as the scheduler numbers them.
enum class MutexSleep : long {
	uninterruptible = TASK_UNINTERRUPTIBLE,
	interruptible = TASK_INTERRUPTIBLE,
	killable = TASK_KILLABLE,
};

// Optimistic spinning; true when the mutex was taken.
bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	if (!mutex_can_spin_on_owner(lock) || !osq_lock(&lock->osq))
		return false;

	bool taken = false;
	for (;;) {
		// A holder under a context too: the stamp rule must decide.
		if (ww_ctx && ww_ctx->acquired > 0 && READ_ONCE(to_ww_mutex(lock)->ctx))
			break;

		struct task_struct *owner = READ_ONCE(lock->owner);
		if (owner && !mutex_spin_on_owner(lock, owner))
			break;

		if (atomic_read(&lock->count) == 1 && atomic_cmpxchg(&lock->count, 1, 0) == 1) {
			if (ww_ctx)
				ww_mutex_set_context_fastpath(to_ww_mutex(lock), ww_ctx);
			mutex_set_owner(lock);
			taken = true;
			break;
		}

		// No owner recorded: it may be between taking the mutex and
		// recording itself, or asleep there. A real-time spinner could
		// keep that owner from ever running here.
		if (!owner && (need_resched() || rt_task(current)))
			break;
		cpu_relax();
	}
	osq_unlock(&lock->osq);
	return taken;
}

// Preemption stays counted off across the slow path: its sleeps go through
// schedule_preempt_disabled, which drops exactly this count around the
// switch.
class PreemptOffGuard {
public:
	[[nodiscard]] PreemptOffGuard() { preempt_disable(); }
	~PreemptOffGuard() { preempt_enable(); }
	PreemptOffGuard(const PreemptOffGuard &) = delete;
	PreemptOffGuard &operator=(const PreemptOffGuard &) = delete;
};

int mutex_lock_common(struct mutex *lock, MutexSleep sleep, struct ww_acquire_ctx *ww_ctx)
{
	struct task_struct *task = current;
	const long state = static_cast<long>(sleep);
	PreemptOffGuard preempt_off;

	if (mutex_optimistic_spin(lock, ww_ctx))
		return 0;

	// Spinning stopped because this task should give the processor up.
	// The task gives it up as a running one: a caller still in a sleeping
	// state (a thread loop's, say) would otherwise leave the run queue
	// here, outside the wait list, where no unlock ever wakes it.
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}

	SpinLockGuard guard(lock->wait_lock);

	// Once more before queueing.
	if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, 0) == 1)
		goto taken;

	{
		struct mutex_waiter waiter;
		waiter.task = task;
		list_add_tail(&waiter.list, &lock->wait_list);

		for (;;) {
			// -1, not 0: other waiters may remain.
			if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, -1) == 1)
				break;

			int err = 0;
			if (signal_pending_state(state, task))
				err = -EINTR;
			else if (ww_ctx && ww_ctx->acquired > 0)
				err = mutex_lock_check_stamp(lock, ww_ctx);
			if (err) {
				list_del(&waiter.list);
				return err;
			}

			// The state is set and the wake-up made under wait_lock,
			// so no wake-up is lost between here and the sleep.
			__set_current_state(state);
			spin_unlock(&lock->wait_lock);
			schedule_preempt_disabled();
			spin_lock(&lock->wait_lock);
		}
		__set_current_state(TASK_RUNNING);
		list_del(&waiter.list);
		// The last waiter leaves: the next unlock takes the fast path.
		if (list_empty(&lock->wait_list))
			atomic_set(&lock->count, 0);
	}

taken:
	mutex_set_owner(lock);
	if (ww_ctx) {
		struct ww_mutex *ww = to_ww_mutex(lock);
		ww_ctx->acquired++;
		WRITE_ONCE(ww->ctx, ww_ctx);
		ww_wake_all_waiters_locked(lock);
	}
	return 0;
}

} // namespace

extern "C" {

void __mutex_init(struct mutex *lock, const char *, void *)
{
	atomic_set(&lock->count, 1);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	mutex_clear_owner(lock);
	osq_lock_init(&lock->osq);
}
EXPORT_SYMBOL(__mutex_init);

noinline void __mutex_lock_slowpath(struct mutex *lock)
{
	mutex_lock_common(lock, MutexSleep::uninterruptible, nullptr);
}

noinline int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return mutex_lock_common(lock, MutexSleep::interruptible, nullptr);
}

noinline int __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return mutex_lock_common(lock, MutexSleep::killable, nullptr);
}

noinline int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return mutex_lock_common(&lock->base, MutexSleep::uninterruptible, ctx);
}

noinline int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock,
								   struct ww_acquire_ctx *ctx)
{
	return mutex_lock_common(&lock->base, MutexSleep::interruptible, ctx);
}

// Frees the mutex, then wakes the first waiter, which competes again.
noinline void __mutex_unlock_slowpath(struct mutex *lock)
{
	atomic_set(&lock->count, 1);
	SpinLockGuard guard(lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		auto *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		wake_up_process(waiter->task);
	}
}

void mutex_lock(struct mutex *lock)
{
	// The report of a sleep from atomic context and the reschedule
	// point, each decided in line when it has nothing to do.
	cond_resched();
	if (unlikely(atomic_dec_return(&lock->count) < 0))
		__mutex_lock_slowpath(lock);
	mutex_set_owner(lock);
}
EXPORT_SYMBOL(mutex_lock);

int mutex_lock_interruptible(struct mutex *lock)
{
	// The report of a sleep from atomic context and the reschedule
	// point, each decided in line when it has nothing to do.
	cond_resched();
	if (unlikely(atomic32_ops::fetch_add(-1, &lock->count) - 1 < 0))
		return __mutex_lock_interruptible_slowpath(lock);
	mutex_set_owner(lock);
	return 0;
}
EXPORT_SYMBOL(mutex_lock_interruptible);

int mutex_lock_killable(struct mutex *lock)
{
	// The report of a sleep from atomic context and the reschedule
	// point, each decided in line when it has nothing to do.
	cond_resched();
	if (unlikely(atomic32_ops::fetch_add(-1, &lock->count) - 1 < 0))
		return __mutex_lock_killable_slowpath(lock);
	mutex_set_owner(lock);
	return 0;
}
EXPORT_SYMBOL(mutex_lock_killable);

int mutex_trylock(struct mutex *lock)
{
	if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		return 0;
	mutex_set_owner(lock);
	return 1;
}
EXPORT_SYMBOL(mutex_trylock);

void mutex_unlock(struct mutex *lock)
{
	if (mutex_release_is_bad(lock))
		return;
	mutex_clear_owner(lock);
	if (unlikely(atomic_inc_return(&lock->count) <= 0))
		__mutex_unlock_slowpath(lock);
}
EXPORT_SYMBOL(mutex_unlock);

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	// Not the last reference: drop it without the mutex.
	int c = atomic_read(cnt);
	while (c != 1) {
		int old = atomic_cmpxchg(cnt, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(atomic_dec_and_mutex_lock);

int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	might_sleep();
	_cond_resched();
	if (unlikely(atomic32_ops::fetch_add(-1, &lock->base.count) != 1))
		return __ww_mutex_lock_slowpath(lock, ctx);
	ww_mutex_set_context_fastpath(lock, ctx);
	mutex_set_owner(&lock->base);
	return 0;
}
EXPORT_SYMBOL(__ww_mutex_lock);

int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	might_sleep();
	_cond_resched();
	if (unlikely(atomic32_ops::fetch_add(-1, &lock->base.count) != 1))
		return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
	ww_mutex_set_context_fastpath(lock, ctx);
	mutex_set_owner(&lock->base);
	return 0;
}
EXPORT_SYMBOL(__ww_mutex_lock_interruptible);

void ww_mutex_unlock(struct ww_mutex *lock)
{
	if (mutex_release_is_bad(&lock->base))
		return;
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		WRITE_ONCE(lock->ctx, nullptr);
	}
	mutex_unlock(&lock->base);
}
EXPORT_SYMBOL(ww_mutex_unlock);

} // extern "C"
