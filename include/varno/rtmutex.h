// Real-time mutexes with priority inheritance.
//
// Waiters queue by priority, and the owner runs at the priority of its
// most important waiter, passed on along chains of tasks blocked on
// rt-mutexes owned by other blocked tasks. The owner field doubles as the
// fast path: taking a free lock is a compare-and-exchange from NULL to the
// current task.
#pragma once

#include <varno/rbtree.h>
#include <varno/spinlock_types.h>

struct task_struct;
struct hrtimer_sleeper;

struct rt_mutex {
	// Guards the waiter tree and the has-waiters bit of owner.
	raw_spinlock_t wait_lock;
	// Waiters by priority; the leftmost (top) one is cached.
	struct rb_root waiters;
	struct rb_node *waiters_leftmost;
	// The owner, with bit 0 set while the lock has waiters (and while a
	// task tries to take it in the slow path). 1 alone: handed to a woken
	// waiter that has yet to take it.
	struct task_struct *owner;
};

// On the waiting task's stack.
struct rt_mutex_waiter {
	// In the lock's waiters tree.
	struct rb_node tree_entry;
	// In the owner's pi_waiters tree while this is the lock's top waiter.
	struct rb_node pi_tree_entry;
	struct task_struct *task;
	struct rt_mutex *lock;
	// The priority the waiter is queued with: the task's at queueing or
	// at the last chain walk.
	int prio;
};

#define __RT_MUTEX_INITIALIZER(mutexname)                                          \
	{__RAW_SPIN_LOCK_UNLOCKED(mutexname.wait_lock), RB_ROOT, nullptr, nullptr}
#define DEFINE_RT_MUTEX(mutexname) struct rt_mutex mutexname = __RT_MUTEX_INITIALIZER(mutexname)

extern "C" {
// The most chain-walk steps before a chain counts as a deadlock.
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
// Warns when the lock is still owned.
void rt_mutex_destroy(struct rt_mutex *lock);
void rt_mutex_lock(struct rt_mutex *lock);
// 0, -EINTR, or -EDEADLK (with detection).
int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock);
// 0, -EINTR, -ETIMEDOUT, or -EDEADLK (with detection).
int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout, int detect_deadlock);
// 1 when taken, 0 when not.
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

// The hooks of the scheduler's priority changes.
int rt_mutex_getprio(struct task_struct *task);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
int rt_mutex_check_prio(struct task_struct *task, int newprio);
void rt_mutex_adjust_pi(struct task_struct *task);

// Proxy locking, for the priority-inheriting user-space futexes.
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
			      struct task_struct *task, int detect_deadlock);
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
			       struct rt_mutex_waiter *waiter, int detect_deadlock);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);
}

#define rt_mutex_init(mutex) __rt_mutex_init((mutex), #mutex)

static inline bool rt_mutex_is_locked(struct rt_mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr;
}

// The owner without the has-waiters bit; NULL while free or handed to a
// woken waiter that has yet to take it.
static inline struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
	return reinterpret_cast<struct task_struct *>(
		reinterpret_cast<unsigned long>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED)) & ~1UL);
}

static inline void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->prio = 0;
}
