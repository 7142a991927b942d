// Sleeping mutual-exclusion locks, in their form before wait queues exist:
// a task that finds the mutex taken yields the processor and tries again.
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/sched.h>

extern "C" void __mutex_init(struct mutex *lock, const char *, void *)
{
	atomic_set(&lock->count, 1);
	lock->owner = nullptr;
}
EXPORT_SYMBOL(__mutex_init);

extern "C" int mutex_trylock(struct mutex *lock)
{
	if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		return 0;
	lock->owner = current;
	return 1;
}
EXPORT_SYMBOL(mutex_trylock);

extern "C" void mutex_lock(struct mutex *lock)
{
	_cond_resched();
	// The holder is runnable or sleeping on something else; either way it
	// gets the processor while this task yields.
	while (!mutex_trylock(lock))
		schedule();
}
EXPORT_SYMBOL(mutex_lock);

extern "C" void mutex_unlock(struct mutex *lock)
{
	lock->owner = nullptr;
	atomic_set(&lock->count, 1);
}
EXPORT_SYMBOL(mutex_unlock);
