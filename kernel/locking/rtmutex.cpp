// Real-time mutexes with priority inheritance.
//
// Lock order: a lock's wait_lock, then the waiting task's pi_lock, then
// (separately) the owner's pi_lock. wait_lock is a plain raw lock (rt-mutexes
// are never taken in interrupt context); pi_lock is taken with interrupts
// saved, because wake-ups from interrupts take it. The chain walk holds at
// most one task's pi_lock and one lock's wait_lock at a time and takes the
// wait_lock with a try-lock, so it never waits in the reverse order; since it
// drops every lock between steps, each step re-checks that the task is still
// blocked on the lock expected, and holds a reference on the task it visits.
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/rtmutex.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

extern "C" {
int max_lock_depth = 1024;
}

namespace {

// The bit rt_mutex_owner masks off.
constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1UL;

unsigned long owner_word(struct rt_mutex *lock)
{
	return reinterpret_cast<unsigned long>(READ_ONCE(lock->owner));
}

bool rt_mutex_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *n)
{
	return cmpxchg(&lock->owner, old, n) == old;
}

bool rt_mutex_has_waiters(struct rt_mutex *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters);
}

struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
	return rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
}

bool task_has_pi_waiters(struct task_struct *p)
{
	return !RB_EMPTY_ROOT(&p->pi_waiters);
}

struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
	return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

struct rt_mutex *task_blocked_on_lock(struct task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

// Sets the owner, with the has-waiters bit exactly when there are waiters.
void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long val = reinterpret_cast<unsigned long>(owner);
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	WRITE_ONCE(lock->owner, reinterpret_cast<struct task_struct *>(val));
}

void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
	WRITE_ONCE(lock->owner, reinterpret_cast<struct task_struct *>(owner_word(lock) & ~RT_MUTEX_HAS_WAITERS));
}

// The taking step sets the bit unconditionally; drop it when nobody waits.
void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		clear_rt_mutex_waiters(lock);
}

// Forces every concurrent fast path into the slow paths.
void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	struct task_struct *owner = READ_ONCE(lock->owner);
	for (;;) {
		auto *marked = reinterpret_cast<struct task_struct *>(reinterpret_cast<unsigned long>(owner) |
								       RT_MUTEX_HAS_WAITERS);
		struct task_struct *found = cmpxchg(&lock->owner, owner, marked);
		if (found == owner)
			return;
		owner = found;
	}
}

// Waiter order: more important priority first; a deadline task (negative
// priority) not beaten on priority goes first when its absolute deadline
// is earlier; equal ones in arrival order (a new waiter goes after its
// equals).
bool rt_mutex_waiter_less(const struct rt_mutex_waiter *left, const struct rt_mutex_waiter *right)
{
	if (left->prio < right->prio)
		return true;
	return dl_prio(left->prio) &&
	       static_cast<s64>(left->task->dl.deadline - right->task->dl.deadline) < 0;
}

template <struct rb_node rt_mutex_waiter::*Node>
struct rt_mutex_waiter *node_to_waiter(struct rb_node *node)
{
	if constexpr (Node == &rt_mutex_waiter::tree_entry)
		return rb_entry(node, struct rt_mutex_waiter, tree_entry);
	else
		return rb_entry(node, struct rt_mutex_waiter, pi_tree_entry);
}

// One descent for both trees: Node selects the waiter's node in the tree.
template <struct rb_node rt_mutex_waiter::*Node>
void waiter_tree_enqueue(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *waiter)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	bool is_leftmost = true;

	while (*link) {
		parent = *link;
		struct rt_mutex_waiter *entry = node_to_waiter<Node>(parent);
		if (rt_mutex_waiter_less(waiter, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			is_leftmost = false;
		}
	}
	if (is_leftmost)
		*leftmost = &(waiter->*Node);
	rb_link_node(&(waiter->*Node), parent, link);
	rb_insert_color(&(waiter->*Node), root);
}

template <struct rb_node rt_mutex_waiter::*Node>
void waiter_tree_dequeue(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *waiter)
{
	struct rb_node *node = &(waiter->*Node);
	if (RB_EMPTY_NODE(node))
		return;
	if (*leftmost == node)
		*leftmost = rb_next(node);
	rb_erase(node, root);
	RB_CLEAR_NODE(node);
}

void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_enqueue<&rt_mutex_waiter::tree_entry>(&lock->waiters, &lock->waiters_leftmost, waiter);
}

void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_dequeue<&rt_mutex_waiter::tree_entry>(&lock->waiters, &lock->waiters_leftmost, waiter);
}

void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_enqueue<&rt_mutex_waiter::pi_tree_entry>(&task->pi_waiters, &task->pi_waiters_leftmost,
							     waiter);
}

void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_dequeue<&rt_mutex_waiter::pi_tree_entry>(&task->pi_waiters, &task->pi_waiters_leftmost,
							     waiter);
}

// Recomputes the task's effective priority; its pi_lock is held.
void rt_mutex_adjust_prio_locked(struct task_struct *task)
{
	lockdep_assert_held(&task->pi_lock);
	const int prio = rt_mutex_getprio(task);
	if (task->prio != prio || dl_prio(prio))
		rt_mutex_setprio(task, prio);
}

void rt_mutex_adjust_prio(struct task_struct *task)
{
	RawSpinLockIrqSaveGuard guard(task->pi_lock);
	rt_mutex_adjust_prio_locked(task);
}

// The chain walk: propagates a priority change from `task` (on which the
// caller holds a reference, dropped on every way out) along the locks it
// is blocked on. Returns 0 or -EDEADLK.
int rt_mutex_adjust_prio_chain(struct task_struct *task, bool detect_deadlock, struct rt_mutex *orig_lock,
			       struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter,
			       struct task_struct *top_task)
{
	static int prev_max;
	struct rt_mutex_waiter *top_waiter = orig_waiter;
	int depth = 0;
	int ret = 0;

again:
	if (++depth > max_lock_depth) {
		// Reported once for every new limit.
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, task_pid_nr(top_task));
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	{
		unsigned long flags;
		raw_spin_lock_irqsave(&task->pi_lock, flags);

		struct rt_mutex_waiter *waiter = task->pi_blocked_on;
		bool stop = !waiter ||
			    // The lock that started the walk was released.
			    (orig_waiter && !rt_mutex_owner(orig_lock)) ||
			    // The task moved on to another lock.
			    next_lock != waiter->lock ||
			    (top_waiter && (!task_has_pi_waiters(task) ||
					    (!detect_deadlock && top_waiter != task_top_pi_waiter(task)))) ||
			    // Nothing to change, and no deadlock to look for.
			    (!detect_deadlock && waiter->prio == task->prio);
		if (stop) {
			raw_spin_unlock_irqrestore(&task->pi_lock, flags);
			put_task_struct(task);
			return ret;
		}

		struct rt_mutex *lock = waiter->lock;
		if (!raw_spin_trylock(&lock->wait_lock)) {
			raw_spin_unlock_irqrestore(&task->pi_lock, flags);
			cpu_relax();
			goto retry;
		}

		// Back at the lock the walk started from, or at one the
		// blocking task owns: a cycle.
		if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
			raw_spin_unlock(&lock->wait_lock);
			raw_spin_unlock_irqrestore(&task->pi_lock, flags);
			put_task_struct(task);
			return -EDEADLK;
		}

		top_waiter = rt_mutex_top_waiter(lock);
		// Requeue with the task's present priority.
		rt_mutex_dequeue(lock, waiter);
		waiter->prio = task->prio;
		rt_mutex_enqueue(lock, waiter);
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);

		if (!rt_mutex_owner(lock)) {
			// Handed over and not yet taken: let the new top
			// waiter compete.
			if (top_waiter != rt_mutex_top_waiter(lock))
				wake_up_process(rt_mutex_top_waiter(lock)->task);
			raw_spin_unlock(&lock->wait_lock);
			put_task_struct(task);
			return ret;
		}

		put_task_struct(task);
		task = rt_mutex_owner(lock);
		get_task_struct(task);
		raw_spin_lock_irqsave(&task->pi_lock, flags);
		if (waiter == rt_mutex_top_waiter(lock)) {
			// Boost the owner.
			rt_mutex_dequeue_pi(task, top_waiter);
			rt_mutex_enqueue_pi(task, waiter);
			rt_mutex_adjust_prio_locked(task);
		} else if (top_waiter == waiter) {
			// The requeued waiter was the top one and is no more:
			// de-boost.
			waiter = rt_mutex_top_waiter(lock);
			rt_mutex_dequeue_pi(task, top_waiter);
			rt_mutex_enqueue_pi(task, waiter);
			rt_mutex_adjust_prio_locked(task);
		}
		next_lock = task_blocked_on_lock(task);
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);

		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock(&lock->wait_lock);

		if (!next_lock || (!detect_deadlock && waiter != top_waiter)) {
			put_task_struct(task);
			return ret;
		}
	}
	goto again;
}

// Takes the lock for `task` if it may have it: the lock is free and task
// is the top waiter or more important than it. wait_lock is held.
bool try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return false;

	if (rt_mutex_has_waiters(lock) && task->prio >= rt_mutex_top_waiter(lock)->prio &&
	    (!waiter || waiter != rt_mutex_top_waiter(lock)))
		return false;

	if (waiter || rt_mutex_has_waiters(lock)) {
		RawSpinLockIrqSaveGuard guard(task->pi_lock);
		if (waiter) {
			rt_mutex_dequeue(lock, waiter);
			task->pi_blocked_on = nullptr;
		}
		// The top waiter of the remaining ones now boosts task.
		if (rt_mutex_has_waiters(lock))
			rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	}
	rt_mutex_set_owner(lock, task);
	return true;
}

// Queues `task` on the lock and boosts the owner, walking the chain when
// the owner is itself blocked. wait_lock is held (dropped around a walk).
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
			    bool detect_deadlock)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	if (owner == task)
		return -EDEADLK;

	struct rt_mutex_waiter *top_waiter = waiter;
	{
		RawSpinLockIrqSaveGuard guard(task->pi_lock);
		rt_mutex_adjust_prio_locked(task);
		waiter->task = task;
		waiter->lock = lock;
		waiter->prio = task->prio;
		if (rt_mutex_has_waiters(lock))
			top_waiter = rt_mutex_top_waiter(lock);
		rt_mutex_enqueue(lock, waiter);
		task->pi_blocked_on = waiter;
	}

	if (!owner)
		return 0;

	bool chain_walk = false;
	struct rt_mutex *next_lock;
	{
		RawSpinLockIrqSaveGuard guard(owner->pi_lock);
		if (waiter == rt_mutex_top_waiter(lock)) {
			rt_mutex_dequeue_pi(owner, top_waiter);
			rt_mutex_enqueue_pi(owner, waiter);
			rt_mutex_adjust_prio_locked(owner);
			chain_walk = owner->pi_blocked_on != nullptr;
		} else if (detect_deadlock) {
			chain_walk = true;
		}
		next_lock = task_blocked_on_lock(owner);
	}

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock(&lock->wait_lock);
	int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, next_lock, waiter, task);
	raw_spin_lock(&lock->wait_lock);
	return res;
}

// Takes a waiter that gives up off the lock and de-boosts the owner.
// wait_lock is held (dropped around a walk).
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	struct task_struct *task = waiter->task;
	const bool is_top = rt_mutex_has_waiters(lock) && waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);

	{
		RawSpinLockIrqSaveGuard guard(task->pi_lock);
		rt_mutex_dequeue(lock, waiter);
		task->pi_blocked_on = nullptr;
	}

	if (!owner || !is_top)
		return;

	struct rt_mutex *next_lock;
	{
		RawSpinLockIrqSaveGuard guard(owner->pi_lock);
		rt_mutex_dequeue_pi(owner, waiter);
		if (rt_mutex_has_waiters(lock))
			rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
		rt_mutex_adjust_prio_locked(owner);
		next_lock = task_blocked_on_lock(owner);
	}

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, false, lock, next_lock, nullptr, task);
	raw_spin_lock(&lock->wait_lock);
}

// The wait loop; wait_lock is held and the waiter queued.
// A time-out's sleeper loses its task when the timer fires.
int rt_mutex_slowlock_wait(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
			   struct rt_mutex_waiter *waiter)
{
	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			return 0;
		if (state == TASK_INTERRUPTIBLE) {
			// An expired time-out wins over a pending signal.
			if (timeout && !timeout->task)
				return -ETIMEDOUT;
			if (signal_pending(current))
				return -EINTR;
		}
		raw_spin_unlock(&lock->wait_lock);
		schedule();
		raw_spin_lock(&lock->wait_lock);
		set_current_state(state);
	}
}

int rt_mutex_slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout, bool detect_deadlock)
{
	struct rt_mutex_waiter waiter;
	rt_mutex_init_waiter(&waiter);

	raw_spin_lock(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, current, nullptr)) {
		raw_spin_unlock(&lock->wait_lock);
		return 0;
	}

	set_current_state(state);
	// The caller prepared the sleeper with an absolute expiry; a time
	// already past clears its task at once.
	if (timeout) {
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
		if (!hrtimer_active(&timeout->timer))
			timeout->task = nullptr;
	}
	int ret = task_blocks_on_rt_mutex(lock, &waiter, current, detect_deadlock);
	if (likely(!ret))
		ret = rt_mutex_slowlock_wait(lock, state, timeout, &waiter);
	__set_current_state(TASK_RUNNING);

	if (unlikely(ret)) {
		if (!RB_EMPTY_NODE(&waiter.tree_entry))
			remove_waiter(lock, &waiter);
		else
			current->pi_blocked_on = nullptr;
	}
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	// The sleeper usually lives on the caller's stack: its timer must not
	// outlive this call.
	if (unlikely(timeout))
		hrtimer_cancel(&timeout->timer);

	if (unlikely(ret == -EDEADLK && !detect_deadlock)) {
		// A caller that asked for no detection cannot handle the
		// error: report and park this task for good. The lock is
		// released first, so that only this task stops.
		WARN(1, "rtmutex deadlock detected\n");
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
		}
	}
	return ret;
}

int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
	RawSpinLockGuard guard(lock->wait_lock);
	if (rt_mutex_owner(lock) == current)
		return 0;
	int ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

void rt_mutex_slowunlock(struct rt_mutex *lock)
{
	raw_spin_lock(&lock->wait_lock);

	// The release check: only the owner may release. A release by anyone
	// else is reported and refused, leaving the lock to its owner.
	if (unlikely(rt_mutex_owner(lock) != current)) {
		raw_spin_unlock(&lock->wait_lock);
		WARN(1, "rt_mutex_unlock: %s/%d releases the rt_mutex %p it does not hold\n", current->comm,
		     current->pid, static_cast<void *>(lock));
		return;
	}

	while (!rt_mutex_has_waiters(lock)) {
		clear_rt_mutex_waiters(lock);
		raw_spin_unlock(&lock->wait_lock);
		if (rt_mutex_cmpxchg(lock, current, nullptr))
			return;
		// A task set the bit meanwhile.
		raw_spin_lock(&lock->wait_lock);
	}

	struct rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	{
		RawSpinLockIrqSaveGuard guard(current->pi_lock);
		rt_mutex_dequeue_pi(current, waiter);
		// No owner, has waiters: the woken waiter stays queued until
		// it takes the lock.
		WRITE_ONCE(lock->owner, reinterpret_cast<struct task_struct *>(RT_MUTEX_HAS_WAITERS));
	}
	// Woken outside this task's pi_lock (the wake-up takes the waiter's),
	// still under wait_lock, which keeps the waiter queued meanwhile.
	wake_up_process(waiter->task);
	raw_spin_unlock(&lock->wait_lock);

	// De-boost.
	rt_mutex_adjust_prio(current);
}

} // namespace

extern "C" {

void __rt_mutex_init(struct rt_mutex *lock, const char *)
{
	lock->owner = nullptr;
	raw_spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT;
	lock->waiters_leftmost = nullptr;
}
EXPORT_SYMBOL_GPL(__rt_mutex_init);

void rt_mutex_destroy(struct rt_mutex *lock)
{
	WARN_ON(rt_mutex_is_locked(lock));
}
EXPORT_SYMBOL_GPL(rt_mutex_destroy);

void rt_mutex_lock(struct rt_mutex *lock)
{
	might_sleep();
	_cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return;
	rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, false);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock);

int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock)
{
	might_sleep();
	_cond_resched();
	if (likely(!detect_deadlock && rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock_interruptible);

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout, int detect_deadlock)
{
	might_sleep();
	_cond_resched();
	if (likely(!detect_deadlock && rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_timed_lock);

int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 1;
	return rt_mutex_slowtrylock(lock);
}
EXPORT_SYMBOL_GPL(rt_mutex_trylock);

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, current, nullptr)))
		return;
	rt_mutex_slowunlock(lock);
}
EXPORT_SYMBOL_GPL(rt_mutex_unlock);

int rt_mutex_getprio(struct task_struct *task)
{
	if (likely(!task_has_pi_waiters(task)))
		return task->normal_prio;
	return min(task_top_pi_waiter(task)->prio, task->normal_prio);
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task)
{
	if (likely(!task_has_pi_waiters(task)))
		return nullptr;
	return task_top_pi_waiter(task)->task;
}

int rt_mutex_check_prio(struct task_struct *task, int newprio)
{
	if (!task_has_pi_waiters(task))
		return 0;
	return task_top_pi_waiter(task)->task->prio <= newprio;
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex *next_lock;
	{
		RawSpinLockIrqSaveGuard guard(task->pi_lock);
		struct rt_mutex_waiter *waiter = task->pi_blocked_on;
		if (!waiter || (waiter->prio == task->prio && !dl_prio(task->prio)))
			return;
		next_lock = waiter->lock;
	}
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, false, nullptr, next_lock, nullptr, task);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *)
{
	rt_mutex_set_owner(lock, nullptr);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
			      int)
{
	RawSpinLockGuard guard(lock->wait_lock);
	if (try_to_take_rt_mutex(lock, task, nullptr))
		return 1;

	// Deadlock detection is forced on: the futex caller handles the error.
	int ret = task_blocks_on_rt_mutex(lock, waiter, task, true);
	// The owner released it meanwhile: the woken waiter sorts it out.
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	return ret;
}

int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter,
			       int)
{
	RawSpinLockGuard guard(lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = rt_mutex_slowlock_wait(lock, TASK_INTERRUPTIBLE, to, waiter);
	__set_current_state(TASK_RUNNING);
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		return nullptr;
	return rt_mutex_top_waiter(lock)->task;
}

} // extern "C"
