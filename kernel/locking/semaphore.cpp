// Counting semaphores.
//
// Units are handed out in FIFO order: `up` gives its unit straight to the
// oldest waiter, so a newly arriving task can never take it. Nothing can
// sleep yet, so a waiter spins with interrupts enabled until its unit
// arrives; the sleep and wake-up replace that spin once tasks are switched.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/compiler.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/semaphore.h>
#include <varno/spinlock.h>

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

// Waits for a unit; called and returns with sem->lock held, interrupts off.
// The lock is dropped while waiting so that up() can hand the unit over.
void down_wait_locked(struct semaphore *sem)
{
	lockdep_assert_held(&sem->lock);
	semaphore_waiter waiter;
	waiter.task = nullptr;
	waiter.up = false;
	list_add_tail(&waiter.list, &sem->wait_list);

	while (!READ_ONCE(waiter.up)) {
		raw_spin_unlock_irq(&sem->lock);
		cpu_relax();
		raw_spin_lock_irq(&sem->lock);
	}
}

} // namespace

extern "C" void down(struct semaphore *sem)
{
	RawSpinLockIrqSaveGuard guard(sem->lock);
	if (likely(sem->count > 0))
		sem->count--;
	else
		down_wait_locked(sem);
}
EXPORT_SYMBOL(down);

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
		WRITE_ONCE(waiter->up, true);
	}
}
EXPORT_SYMBOL(up);
