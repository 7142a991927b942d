// Sleeping mutual-exclusion locks with one owner, and the wait/wound
// mutexes built on them.
//
// Taking a free mutex is one atomic instruction. A task that finds it held
// spins while the owner runs on another processor, then sleeps in the wait
// list. Holders may sleep; none may be taken in interrupt context or with a
// spinning lock held.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/lock_tags.h>
#include <varno/osq_lock.h>
#include <varno/spinlock_types.h>

struct task_struct;

struct mutex {
	// 1: unlocked; 0: locked; negative: locked, waiters may be queued.
	atomic_t count;
	// Guards wait_list and the sleeping slow path.
	spinlock_t wait_lock;
	// Sleeping waiters, arrival order.
	struct list_head wait_list;
	// The holder; only a hint for spinners (and for the debug checks).
	struct task_struct *owner;
	// Tasks spinning on the owner.
	struct optimistic_spin_queue osq;
};

// On the sleeping task's stack while it waits.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
};

// The context of a task that takes several wait/wound mutexes in any
// order: on contention the younger context backs off.
struct ww_acquire_ctx {
	struct task_struct *task;
	// Age: smaller is older; compared as a signed difference.
	unsigned long stamp;
	// Wait/wound mutexes held under this context.
	unsigned int acquired;
};

// Hands out the stamps of one family of wait/wound mutexes.
struct ww_class {
	atomic_long_t stamp;
};

struct ww_mutex {
	struct mutex base;
	// The holder's context; NULL when free or held without one.
	struct ww_acquire_ctx *ctx;
};

#define __MUTEX_INITIALIZER(lockname)                                              \
	{ATOMIC_INIT(1), __SPIN_LOCK_UNLOCKED(lockname.wait_lock),                 \
	 LIST_HEAD_INIT(lockname.wait_list), nullptr, OSQ_LOCK_UNLOCKED}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)
#define __WW_CLASS_INITIALIZER(ww_class) {ATOMIC_LONG_INIT(0)}
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname)

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
// 0, or -EINTR when a signal arrived while waiting.
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
// 0, or -EINTR when a kill signal arrived while waiting.
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
// Returns 1 when the mutex was taken, 0 when it is held by someone else.
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
// Decrements cnt; returns 1 holding the mutex when it dropped to 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

// 0, -EDEADLK (back off: release every mutex of the context and start
// again) or -EALREADY (the context holds it already).
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
// As above, or -EINTR.
int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
}

#define mutex_init(m) __mutex_init((m), #m, nullptr)

static inline bool mutex_is_locked(struct mutex *lock)
{
	return atomic_read(&lock->count) != 1;
}

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *)
{
	__mutex_init(&lock->base, "ww_mutex", nullptr);
	lock->ctx = nullptr;
}

// Starts a context: younger than every context started before it in the
// class.
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class, struct task_struct *task)
{
	ctx->task = task;
	ctx->stamp = static_cast<unsigned long>(atomic_long_inc_return(&ww_class->stamp));
	ctx->acquired = 0;
}

// Held ww mutexes are all taken; nothing to do without lock debugging.
static inline void ww_acquire_done(struct ww_acquire_ctx *) {}
static inline void ww_acquire_fini(struct ww_acquire_ctx *) {}

static inline int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (ctx)
		return __ww_mutex_lock(lock, ctx);
	mutex_lock(&lock->base);
	return 0;
}

static inline int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (ctx)
		return __ww_mutex_lock_interruptible(lock, ctx);
	return mutex_lock_interruptible(&lock->base);
}

// After -EDEADLK, with every other mutex of the context released: sleeps
// for the contended one, which cannot fail then.
static inline void ww_mutex_lock_slow(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	(void)ww_mutex_lock(lock, ctx);
}

static inline int ww_mutex_trylock(struct ww_mutex *lock)
{
	return mutex_trylock(&lock->base);
}

static inline bool ww_mutex_is_locked(struct ww_mutex *lock)
{
	return mutex_is_locked(&lock->base);
}

// Holds a mutex for the rest of a scope, or for the part of it between
// relock() and unlock(): a hold that begins only on some paths
// (defer_lock, or no mutex at all until lock()), a mutex handed over
// already held (adopt_lock), and a loop that lets it go to sleep.
class MutexGuard {
public:
	[[nodiscard]] explicit MutexGuard(struct mutex &lock) : lock_(&lock) { mutex_lock(lock_); }
	// Takes over a mutex the caller holds already.
	[[nodiscard]] MutexGuard(struct mutex &lock, AdoptLock) : lock_(&lock)
	{
		if constexpr (lock_guard_checks) {
			if (!mutex_is_locked(lock_))
				lock_guard_misuse("adopting a mutex that is not held");
		}
	}
	// Names the mutex without taking it: relock() takes it.
	[[nodiscard]] MutexGuard(struct mutex &lock, DeferLock) : lock_(&lock), held_(false) {}
	// Names no mutex yet: lock() picks the one a path turns out to need.
	[[nodiscard]] explicit MutexGuard(DeferLock) : lock_(nullptr), held_(false) {}
	// Tries the mutex once without sleeping: owns_lock() says whether it
	// was had.
	[[nodiscard]] MutexGuard(struct mutex &lock, TryToLock) : lock_(&lock), held_(mutex_trylock(&lock)) {}
	~MutexGuard()
	{
		if (held_)
			mutex_unlock(lock_);
	}
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

	// Takes lock and holds it from now on; the guard must hold nothing.
	void lock(struct mutex &lock)
	{
		if (held_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("lock of a guard that holds a mutex");
			return;
		}
		lock_ = &lock;
		mutex_lock(lock_);
		held_ = true;
	}

	// Lets the mutex go before the end of the scope. Letting go of a
	// mutex the guard does not hold, or retaking one it holds, does
	// nothing (debug builds warn).
	void unlock()
	{
		if (!held_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("unlock of a guard that does not hold its mutex");
			return;
		}
		mutex_unlock(lock_);
		held_ = false;
	}

	// Takes the mutex again after unlock(), or for the first time after
	// the deferring constructor.
	void relock()
	{
		if (held_ || !lock_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("relock of a guard that holds its mutex or names none");
			return;
		}
		mutex_lock(lock_);
		held_ = true;
	}

	// One try at relock() without sleeping: whether the mutex is now held.
	[[nodiscard]] bool try_relock()
	{
		if (held_ || !lock_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("relock of a guard that holds its mutex or names none");
			return held_;
		}
		held_ = mutex_trylock(lock_);
		return held_;
	}

	// relock() by a wait that a signal can end: 0 with the mutex held, or
	// the wait's error with nothing held (a reader that let the mutex go
	// to sleep, and takes it back only if no signal came meanwhile).
	[[nodiscard]] int relock_interruptible()
	{
		if (held_ || !lock_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("relock of a guard that holds its mutex or names none");
			return held_ ? 0 : -EINVAL;
		}
		if (int err = mutex_lock_interruptible(lock_))
			return err;
		held_ = true;
		return 0;
	}

	// Runs fn with the mutex let go, and takes it again before returning
	// fn's result: for a call that must not run under the mutex (one that
	// waits for work which itself takes it).
	template <typename Fn>
	decltype(auto) call_unlocked(Fn &&fn)
	{
		return guard_call_unlocked(*this, fn);
	}

	bool owns_lock() const { return held_; }

private:
	struct mutex *lock_;
	bool held_ = true;
};

// Lets go of a mutex the caller holds (taken by a guard further up the
// call chain) for the rest of a scope, and takes it back at the end: for
// a wait or a call that must not run under it, in a function that has no
// guard of its own to call call_unlocked() on. The caller must not rely
// on what the mutex guards staying the same across the scope.
class MutexDrop {
public:
	[[nodiscard]] explicit MutexDrop(struct mutex &lock) : lock_(&lock)
	{
		if constexpr (lock_guard_checks) {
			if (!mutex_is_locked(lock_))
				lock_guard_misuse("dropping a mutex that is not held");
		}
		mutex_unlock(lock_);
	}
	// The guard itself: the retake hands the mutex back to the caller's
	// own guard, which releases it.
	~MutexDrop() { mutex_lock(lock_); }
	MutexDrop(const MutexDrop &) = delete;
	MutexDrop &operator=(const MutexDrop &) = delete;

private:
	struct mutex *lock_;
};

// Holds a mutex taken by a wait that a signal can end (Lock is
// mutex_lock_interruptible or mutex_lock_killable): error() is 0 when the
// mutex is held, else the wait's error, and then nothing is released.
template <int (*Lock)(struct mutex *)>
class SignalableMutexGuard {
public:
	[[nodiscard]] explicit SignalableMutexGuard(struct mutex &lock) : lock_(&lock), err_(Lock(&lock)) {}
	~SignalableMutexGuard()
	{
		if (!err_)
			mutex_unlock(lock_);
	}
	int error() const { return err_; }
	SignalableMutexGuard(const SignalableMutexGuard &) = delete;
	SignalableMutexGuard &operator=(const SignalableMutexGuard &) = delete;

private:
	struct mutex *lock_;
	int err_;
};

using InterruptibleMutexGuard = SignalableMutexGuard<mutex_lock_interruptible>;
using KillableMutexGuard = SignalableMutexGuard<mutex_lock_killable>;
