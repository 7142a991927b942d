// Sleeping mutual-exclusion locks.
//
// This is the form the kernel has before wait queues exist: a task that
// finds the mutex taken gives the processor to the other runnable tasks and
// tries again, so the holder can run and release it. Holders may sleep.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>

struct task_struct;

struct mutex {
	// 1: unlocked, 0: locked.
	atomic_t count;
	// The holder, for reports; NULL while unlocked.
	struct task_struct *owner;
};

#define __MUTEX_INITIALIZER(lockname) {{1}, nullptr}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
// Returns 1 when the mutex was taken, 0 when it is held by someone else.
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
}

#define mutex_init(m) __mutex_init((m), #m, nullptr)

static inline bool mutex_is_locked(struct mutex *lock)
{
	return atomic_read(&lock->count) != 1;
}

// Holds a mutex for the rest of a scope.
class MutexGuard {
public:
	[[nodiscard]] explicit MutexGuard(struct mutex &lock) : lock_(&lock) { mutex_lock(lock_); }
	~MutexGuard() { mutex_unlock(lock_); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

private:
	struct mutex *lock_;
};
