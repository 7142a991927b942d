// Counting semaphores.
//
// Every operation runs under sem->lock with interrupts saved, since `up`
// may come from an interrupt handler. Units are handed out in FIFO order:
// `up` gives its unit straight to the oldest waiter (setting its `up`), so
// a newly arriving task can never take it.
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/sched.h>
#include <varno/semaphore.h>
#include <varno/spinlock.h>

namespace {

// On the sleeper's stack while it waits.
struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	// Set by up() when it handed its unit to this waiter.
	bool up;
};

// Sleeps for a unit; called and returns with sem->lock held, interrupts
// off. Returns 0 with the unit, -EINTR after a signal the state admits,
// -ETIME when the timeout ran out; on an error the waiter is gone and the
// semaphore is as it was before the call.
int down_common_locked(struct semaphore *sem, long state, long timeout)
{
	lockdep_assert_held(&sem->lock);
	struct task_struct *task = current;
	semaphore_waiter waiter;
	waiter.task = task;
	waiter.up = false;
	list_add_tail(&waiter.list, &sem->wait_list);

	for (;;) {
		if (signal_pending_state(state, task)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (unlikely(timeout <= 0)) {
			list_del(&waiter.list);
			return -ETIME;
		}
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}
}

int down_with(struct semaphore *sem, long state, long timeout)
{
	RawSpinLockIrqSaveGuard guard(sem->lock);
	if (likely(sem->count > 0)) {
		sem->count--;
		return 0;
	}
	return down_common_locked(sem, state, timeout);
}

} // namespace

extern "C" void down(struct semaphore *sem)
{
	down_with(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down);

extern "C" int down_interruptible(struct semaphore *sem)
{
	return down_with(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down_interruptible);

extern "C" int down_killable(struct semaphore *sem)
{
	return down_with(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down_killable);

extern "C" int down_timeout(struct semaphore *sem, long jiffies)
{
	return down_with(sem, TASK_UNINTERRUPTIBLE, jiffies);
}
EXPORT_SYMBOL(down_timeout);

// 0 when a unit was taken, 1 when none was free.
extern "C" int down_trylock(struct semaphore *sem)
{
	RawSpinLockIrqSaveGuard guard(sem->lock);
	int busy = sem->count == 0;
	if (!busy)
		sem->count--;
	return busy;
}
EXPORT_SYMBOL(down_trylock);

extern "C" void up(struct semaphore *sem)
{
	RawSpinLockIrqSaveGuard guard(sem->lock);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		auto *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_up_process(waiter->task);
	}
}
EXPORT_SYMBOL(up);
