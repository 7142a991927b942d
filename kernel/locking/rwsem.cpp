// Reader-writer semaphores, in their form before wait queues serve locks:
// a task that cannot take the semaphore yields and tries again.
#include <varno/export.h>
#include <varno/rwsem.h>
#include <varno/sched.h>

extern "C" int down_read_trylock(struct rw_semaphore *sem)
{
	int count = atomic_read(&sem->count);
	while (count >= 0) {
		int old = atomic_cmpxchg(&sem->count, count, count + 1);
		if (old == count)
			return 1;
		count = old;
	}
	return 0;
}
EXPORT_SYMBOL(down_read_trylock);

extern "C" void down_read(struct rw_semaphore *sem)
{
	_cond_resched();
	while (!down_read_trylock(sem))
		schedule();
}
EXPORT_SYMBOL(down_read);

extern "C" void up_read(struct rw_semaphore *sem)
{
	atomic_dec(&sem->count);
}
EXPORT_SYMBOL(up_read);

extern "C" int down_write_trylock(struct rw_semaphore *sem)
{
	return atomic_cmpxchg(&sem->count, 0, -1) == 0;
}
EXPORT_SYMBOL(down_write_trylock);

extern "C" void down_write(struct rw_semaphore *sem)
{
	_cond_resched();
	while (!down_write_trylock(sem))
		schedule();
}
EXPORT_SYMBOL(down_write);

extern "C" void up_write(struct rw_semaphore *sem)
{
	atomic_set(&sem->count, 0);
}
EXPORT_SYMBOL(up_write);
