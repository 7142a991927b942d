// Reader-writer semaphores: the count's fast paths, the queued slow paths
// and the wake-up.
//
// A woken reader holds the semaphore before it runs: the waker adds its
// share to the count and clears the waiter's task pointer. A woken writer
// must still win a compare-and-exchange, and other writers may take the
// semaphore first (through the fast path while nobody is active, by
// spinning on a running owner, or between its wake-up and its retry).
// Readers never overtake a queued writer: a queued task makes the count
// negative and sends new readers to the slow path.
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

namespace {

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE = 0,
	RWSEM_WAITING_FOR_READ = 1,
};

enum rwsem_wake_type {
	RWSEM_WAKE_ANY = 0,        // a writer at the head, or readers
	RWSEM_WAKE_READERS = 1,    // readers only
	RWSEM_WAKE_READ_OWNED = 2, // the caller holds a read lock already
};

// On the sleeping task's stack.
struct rwsem_waiter {
	struct list_head list;
	// Cleared by the waker when it grants a read lock.
	struct task_struct *task;
	enum rwsem_waiter_type type;
};

long active_part(long count)
{
	return count & RWSEM_ACTIVE_MASK;
}

// The debug checks of the releases: a release the caller cannot be
// holding is reported and refused, so the count is not pushed into a
// state no holder accounts for.
bool read_release_is_bad(struct rw_semaphore *sem)
{
	if constexpr (!lock_held_checks)
		return false;
	const long count = atomic_long_read(&sem->count);
	if (likely(active_part(count) != 0 && !READ_ONCE(sem->owner)))
		return false;
	WARN(1, "up_read: %s/%d releases the rw_semaphore %p it does not hold for reading\n",
	     current->comm, current->pid, static_cast<void *>(sem));
	return true;
}

bool write_release_is_bad(struct rw_semaphore *sem)
{
	if constexpr (!lock_held_checks)
		return false;
	if (likely(READ_ONCE(sem->owner) == current))
		return false;
	WARN(1, "up_write: %s/%d releases the rw_semaphore %p it does not hold for writing\n",
	     current->comm, current->pid, static_cast<void *>(sem));
	return true;
}

// Wakes the head of the queue: a writer (only with RWSEM_WAKE_ANY, and
// without giving it the semaphore), or every reader up to the first writer
// (granting them the read lock). wait_lock is held; the list is not empty.
void rwsem_do_wake_locked(struct rw_semaphore *sem, enum rwsem_wake_type wake_type)
{
	lockdep_assert_held(&sem->wait_lock);
	auto *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (wake_type == RWSEM_WAKE_ANY)
			wake_up_process(waiter->task);
		return;
	}

	// Grant the first reader now, so that a writer cannot slip in while
	// the readers are counted.
	long adjustment = 0;
	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		adjustment = RWSEM_ACTIVE_READ_BIAS;
		for (;;) {
			long oldcount = atomic_long_add_return(adjustment, &sem->count) - adjustment;
			if (oldcount >= RWSEM_WAITING_BIAS)
				break;
			// A writer took it meanwhile: back out, and give up
			// unless it has gone again.
			if (active_part(atomic_long_add_return(-adjustment, &sem->count)))
				return;
		}
	}

	// The readers at the head, up to the first writer.
	long woken = 0;
	for (;;) {
		woken++;
		if (waiter->list.next == &sem->wait_list)
			break;
		waiter = list_entry(waiter->list.next, struct rwsem_waiter, list);
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			break;
	}

	adjustment = woken * RWSEM_ACTIVE_READ_BIAS - adjustment;
	// Nobody stays queued: the waiting bias goes.
	if (waiter->type != RWSEM_WAITING_FOR_WRITE)
		adjustment -= RWSEM_WAITING_BIAS;
	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	struct list_head *next = sem->wait_list.next;
	for (long loop = woken; loop > 0; loop--) {
		waiter = list_entry(next, struct rwsem_waiter, list);
		next = waiter->list.next;
		struct task_struct *tsk = waiter->task;
		// The reader may return and reuse its stack as soon as it sees
		// task cleared: everything read from the waiter is read first.
		smp_mb();
		WRITE_ONCE(waiter->task, nullptr);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	sem->wait_list.next = next;
	next->prev = &sem->wait_list;
}

// Takes the semaphore for a queued writer when nobody is active; wait_lock
// is held.
bool rwsem_try_write_lock_locked(long count, struct rw_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	if (active_part(count) != 0 || count != RWSEM_WAITING_BIAS)
		return false;
	if (atomic_long_cmpxchg(&sem->count, RWSEM_WAITING_BIAS, RWSEM_ACTIVE_WRITE_BIAS) != RWSEM_WAITING_BIAS)
		return false;
	// Others still queued keep their waiting bias.
	if (!list_is_singular(&sem->wait_list))
		atomic_long_add(RWSEM_WAITING_BIAS, &sem->count);
	return true;
}

// Takes the semaphore for a spinning writer, without queueing.
bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (count == 0 || count == RWSEM_WAITING_BIAS) {
		long old = atomic_long_cmpxchg(&sem->count, count, count + RWSEM_ACTIVE_WRITE_BIAS);
		if (old == count)
			return true;
		count = old;
	}
	return false;
}

// Readers are not recorded, so only a recorded, running writer is worth
// spinning on.
bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	if (need_resched())
		return false;
	RcuReadGuard rcu;
	struct task_struct *owner = READ_ONCE(sem->owner);
	return owner && READ_ONCE(owner->on_cpu);
}

bool rwsem_spin_on_owner(struct rw_semaphore *sem, struct task_struct *owner)
{
	RcuReadGuard rcu;
	while (READ_ONCE(sem->owner) == owner && READ_ONCE(owner->on_cpu) && !need_resched())
		cpu_relax();
	return READ_ONCE(sem->owner) == nullptr;
}

bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	if (!rwsem_can_spin_on_owner(sem) || !osq_lock(&sem->osq))
		return false;
	bool taken = false;
	for (;;) {
		struct task_struct *owner = READ_ONCE(sem->owner);
		if (owner && !rwsem_spin_on_owner(sem, owner))
			break;
		if (rwsem_try_write_lock_unqueued(sem)) {
			taken = true;
			break;
		}
		if (!owner && (need_resched() || rt_task(current)))
			break;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

void rwsem_set_owner(struct rw_semaphore *sem)
{
	WRITE_ONCE(sem->owner, current);
}

void rwsem_clear_owner(struct rw_semaphore *sem)
{
	WRITE_ONCE(sem->owner, nullptr);
}

} // namespace

extern "C" {

void __init_rwsem(struct rw_semaphore *sem, const char *, void *)
{
	atomic_long_set(&sem->count, RWSEM_UNLOCKED_VALUE);
	INIT_LIST_HEAD(&sem->wait_list);
	raw_spin_lock_init(&sem->wait_lock);
	osq_lock_init(&sem->osq);
	sem->owner = nullptr;
}
EXPORT_SYMBOL(__init_rwsem);

struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem)
{
	struct task_struct *tsk = current;
	rwsem_waiter waiter;
	waiter.task = tsk;
	waiter.type = RWSEM_WAITING_FOR_READ;
	// The waker wakes the task after this one may have run on; the
	// reference keeps the task for it.
	get_task_struct(tsk);

	{
		RawSpinLockIrqGuard guard(sem->wait_lock);
		long adjustment = -RWSEM_ACTIVE_READ_BIAS;
		if (list_empty(&sem->wait_list))
			adjustment += RWSEM_WAITING_BIAS;
		list_add_tail(&waiter.list, &sem->wait_list);

		long count = atomic_long_add_return(adjustment, &sem->count);
		// Nobody active, or no writer active and this task the first
		// to queue: nobody else would wake the queue.
		if (count == RWSEM_WAITING_BIAS ||
		    (count > RWSEM_WAITING_BIAS && adjustment != -RWSEM_ACTIVE_READ_BIAS))
			rwsem_do_wake_locked(sem, RWSEM_WAKE_ANY);
	}

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(waiter.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return sem;
}
EXPORT_SYMBOL(rwsem_down_read_failed);

struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem)
{
	// Undo the fast path's write bias.
	long count = atomic_long_add_return(-RWSEM_ACTIVE_WRITE_BIAS, &sem->count);

	if (rwsem_optimistic_spin(sem))
		return sem;

	rwsem_waiter waiter;
	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;

	raw_spin_lock_irq(&sem->wait_lock);
	const bool waiting = !list_empty(&sem->wait_list);
	list_add_tail(&waiter.list, &sem->wait_list);
	if (waiting) {
		// Held by readers only: wake the readers queued ahead, who
		// would otherwise wait behind this writer for nothing.
		count = atomic_long_read(&sem->count);
		if (count > RWSEM_WAITING_BIAS)
			rwsem_do_wake_locked(sem, RWSEM_WAKE_READERS);
	} else {
		count = atomic_long_add_return(RWSEM_WAITING_BIAS, &sem->count);
	}

	set_current_state(TASK_UNINTERRUPTIBLE);
	while (!rwsem_try_write_lock_locked(count, sem)) {
		raw_spin_unlock_irq(&sem->wait_lock);
		do {
			schedule();
			set_current_state(TASK_UNINTERRUPTIBLE);
		} while (active_part(count = atomic_long_read(&sem->count)));
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	raw_spin_unlock_irq(&sem->wait_lock);
	return sem;
}
EXPORT_SYMBOL(rwsem_down_write_failed);

struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem)
{
	RawSpinLockIrqSaveGuard guard(sem->wait_lock);
	if (!list_empty(&sem->wait_list))
		rwsem_do_wake_locked(sem, RWSEM_WAKE_ANY);
	return sem;
}
EXPORT_SYMBOL(rwsem_wake);

struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem)
{
	RawSpinLockIrqSaveGuard guard(sem->wait_lock);
	if (!list_empty(&sem->wait_list))
		rwsem_do_wake_locked(sem, RWSEM_WAKE_READ_OWNED);
	return sem;
}
EXPORT_SYMBOL(rwsem_downgrade_wake);

void down_read(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	if (unlikely(atomic_long_inc_return(&sem->count) < 0))
		rwsem_down_read_failed(sem);
}
EXPORT_SYMBOL(down_read);

int down_read_trylock(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (count >= 0) {
		long old = atomic_long_cmpxchg(&sem->count, count, count + RWSEM_ACTIVE_READ_BIAS);
		if (old == count)
			return 1;
		count = old;
	}
	return 0;
}
EXPORT_SYMBOL(down_read_trylock);

void __up_read(struct rw_semaphore *sem)
{
	long count = atomic_long_add_return(-RWSEM_ACTIVE_READ_BIAS, &sem->count);
	// The last active locker leaves a queue behind.
	if (unlikely(count < 0 && active_part(count) == 0))
		rwsem_wake(sem);
}
EXPORT_SYMBOL(__up_read);

void up_read(struct rw_semaphore *sem)
{
	if (read_release_is_bad(sem))
		return;
	__up_read(sem);
}
EXPORT_SYMBOL(up_read);

void down_write(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	long old = atomic_long_add_return(RWSEM_ACTIVE_WRITE_BIAS, &sem->count) - RWSEM_ACTIVE_WRITE_BIAS;
	if (unlikely(active_part(old) != 0))
		rwsem_down_write_failed(sem);
	rwsem_set_owner(sem);
}
EXPORT_SYMBOL(down_write);

int down_write_trylock(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (active_part(count) == 0) {
		long old = atomic_long_cmpxchg(&sem->count, count, count + RWSEM_ACTIVE_WRITE_BIAS);
		if (old == count) {
			rwsem_set_owner(sem);
			return 1;
		}
		count = old;
	}
	return 0;
}
EXPORT_SYMBOL(down_write_trylock);

void up_write(struct rw_semaphore *sem)
{
	if (write_release_is_bad(sem))
		return;
	rwsem_clear_owner(sem);
	long count = atomic_long_add_return(-RWSEM_ACTIVE_WRITE_BIAS, &sem->count);
	if (unlikely(count < 0 && active_part(count) == 0))
		rwsem_wake(sem);
}
EXPORT_SYMBOL(up_write);

void downgrade_write(struct rw_semaphore *sem)
{
	if (write_release_is_bad(sem))
		return;
	rwsem_clear_owner(sem);
	long count = atomic_long_add_return(-RWSEM_WAITING_BIAS, &sem->count);
	if (unlikely(count < 0))
		rwsem_downgrade_wake(sem);
}
EXPORT_SYMBOL(downgrade_write);

} // extern "C"
