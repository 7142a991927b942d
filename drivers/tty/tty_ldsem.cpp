// The line-discipline semaphore: a reader-writer lock whose read side is
// one atomic add, whose write side prefers writers and whose sleeps are
// bounded by a time-out, so that a discipline change can give up on a
// reader that does not leave.
//
// count: the low 32 bits are the active holders; LDSEM_WAIT_BIAS is added
// once for a writer (holding or waiting) and once for each queued reader.
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/tty_ldisc.h>

namespace {

struct ldsem_waiter {
	struct list_head list;
	// The sleeping task; for a reader, cleared by the waker when the lock
	// has been granted.
	struct task_struct *task;
};

long ldsem_update(long delta, struct ld_semaphore *sem)
{
	return atomic_long_add_return(delta, &sem->count);
}

// Moves count from *old to new_count. On failure *old is the count seen.
bool ldsem_cmpxchg(long *old, long new_count, struct ld_semaphore *sem)
{
	long seen = atomic_long_cmpxchg(&sem->count, *old, new_count);
	if (seen == *old) {
		*old = new_count;
		return true;
	}
	*old = seen;
	return false;
}

// Grants the lock to every queued reader at once; wait_lock held.
void wake_readers_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	// One active unit and the removal of one wait bias per reader.
	long adjust = static_cast<long>(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	long count = ldsem_update(adjust, sem);
	if (count <= 0) {
		// A writer got in first; it will wake the readers when done.
		ldsem_update(-adjust, sem);
		return;
	}
	struct ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		struct task_struct *task = waiter->task;
		// After this store the waiter may return and its record go.
		smp_mb();
		WRITE_ONCE(waiter->task, nullptr);
		wake_up_process(task);
		put_task_struct(task);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

// The first queued writer takes the lock itself when it runs.
void wake_writer_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	struct ldsem_waiter *waiter = list_first_entry(&sem->write_wait, struct ldsem_waiter, list);
	wake_up_process(waiter->task);
}

// Writers are preferred over readers; wait_lock held.
void wake_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	if (!list_empty(&sem->write_wait))
		wake_writer_locked(sem);
	else if (!list_empty(&sem->read_wait))
		wake_readers_locked(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
	RawSpinLockIrqSaveGuard guard(sem->wait_lock);
	wake_locked(sem);
}

// Moves the active part from 0 to 1 for a woken writer; wait_lock held.
bool writer_trylock(struct ld_semaphore *sem)
{
	long count = ldsem_update(LDSEM_ACTIVE_BIAS, sem);
	for (;;) {
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
		if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
			return false;
	}
}

// The read attempt found a writer or waiters: `count` is the value after
// the attempt's add. Returns whether the lock is held.
bool down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	const long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;

	{
		RawSpinLockIrqGuard guard(sem->wait_lock);
		// Turn the attempt into a queued waiter, unless the count turned
		// positive meanwhile: then the lock is held after all.
		for (;;) {
			if (ldsem_cmpxchg(&count, count + adjust, sem))
				break;
			if (count > 0)
				return true;
		}
		list_add_tail(&waiter.list, &sem->read_wait);
		sem->wait_readers++;
		waiter.task = current;
		get_task_struct(current);
		// No active holder: nobody else will wake us.
		if ((count & LDSEM_ACTIVE_MASK) == 0)
			wake_locked(sem);
	}

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(waiter.task))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		// Timed out, unless the lock was granted just now.
		RawSpinLockIrqGuard guard(sem->wait_lock);
		if (waiter.task) {
			ldsem_update(-LDSEM_WAIT_BIAS, sem);
			list_del(&waiter.list);
			sem->wait_readers--;
			guard.unlock();
			put_task_struct(waiter.task);
			return false;
		}
	}
	return true;
}

// The write attempt found active holders: `count` is the value after the
// attempt's add. Returns whether the lock is held.
bool down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	const long adjust = -LDSEM_ACTIVE_BIAS;
	bool locked = false;

	RawSpinLockIrqGuard guard(sem->wait_lock);
	// Give up the active unit but keep the wait bias as the mark of a
	// queued writer, unless the holders left meanwhile.
	for (;;) {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
	}
	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;

	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		timeout = guard.call_unlocked([&] { return schedule_timeout(timeout); });
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}
	if (!locked)
		ldsem_update(-LDSEM_WAIT_BIAS, sem);
	list_del(&waiter.list);
	// Readers that queued behind this writer would otherwise wait for a
	// wake-up that no one sends.
	if (!locked && list_empty(&sem->write_wait) && !list_empty(&sem->read_wait))
		wake_readers_locked(sem);
	guard.unlock();
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

extern "C" void __init_ldsem(struct ld_semaphore *sem, const char *, void *)
{
	atomic_long_set(&sem->count, LDSEM_UNLOCKED);
	raw_spin_lock_init(&sem->wait_lock);
	sem->wait_readers = 0;
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

extern "C" int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	might_sleep();
	long count = ldsem_update(LDSEM_READ_BIAS, sem);
	if (count <= 0)
		return down_read_failed(sem, count, timeout) ? 1 : 0;
	return 1;
}

extern "C" int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (count >= 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
			return 1;
	}
	return 0;
}

extern "C" int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	might_sleep();
	long count = ldsem_update(LDSEM_WRITE_BIAS, sem);
	if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
		return down_write_failed(sem, count, timeout) ? 1 : 0;
	return 1;
}

extern "C" int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while ((count & LDSEM_ACTIVE_MASK) == 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
			return 1;
	}
	return 0;
}

extern "C" void ldsem_up_read(struct ld_semaphore *sem)
{
	long count = ldsem_update(-LDSEM_READ_BIAS, sem);
	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
}

extern "C" void ldsem_up_write(struct ld_semaphore *sem)
{
	long count = ldsem_update(-LDSEM_WRITE_BIAS, sem);
	if (count < 0)
		ldsem_wake(sem);
}
