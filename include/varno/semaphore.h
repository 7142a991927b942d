// Counting semaphores: a count of free units and a FIFO of waiters.
//
// `up` hands its unit straight to the oldest waiter, so a newly arriving
// task never takes a unit meant for one; `up` may be called from any
// context, by any task.
#pragma once

#include <varno/list.h>
#include <varno/spinlock_types.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;          // lock
	struct list_head wait_list;  // lock
};

#define __SEMAPHORE_INITIALIZER(name, n)                                           \
	{__RAW_SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list)}

#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	*sem = semaphore __SEMAPHORE_INITIALIZER(*sem, static_cast<unsigned int>(val));
}

extern "C" {
void down(struct semaphore *sem);
// 0, or -EINTR when a signal arrived while sleeping.
[[nodiscard]] int down_interruptible(struct semaphore *sem);
// 0, or -EINTR when a kill signal arrived while sleeping.
[[nodiscard]] int down_killable(struct semaphore *sem);
// 0, or -ETIME when the timeout (jiffies) expired first.
[[nodiscard]] int down_timeout(struct semaphore *sem, long jiffies);
// 0 when a unit was taken, 1 when none was free.
[[nodiscard]] int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
}
