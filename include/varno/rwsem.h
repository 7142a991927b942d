// Reader-writer semaphores: sleeping locks that many readers or one writer
// hold.
//
// This is the form the kernel has before wait queues serve locks: a task
// that cannot take the semaphore yields the processor and tries again, so
// the holders can run and release it. Holders may sleep.
#pragma once

#include <varno/atomic.h>

struct rw_semaphore {
	// Readers holding the semaphore, or -1 while a writer holds it.
	atomic_t count;
};

#define __RWSEM_INITIALIZER(name) {{0}}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem)
{
	atomic_set(&sem->count, 0);
}

extern "C" {
void down_read(struct rw_semaphore *sem);
// 1 when taken, 0 when a writer holds it.
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// 1 when taken, 0 when anyone holds it.
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
}

// Holds a semaphore for reading for the rest of a scope.
class ReadSemGuard {
public:
	[[nodiscard]] explicit ReadSemGuard(struct rw_semaphore &sem) : sem_(&sem) { down_read(sem_); }
	~ReadSemGuard() { up_read(sem_); }
	ReadSemGuard(const ReadSemGuard &) = delete;
	ReadSemGuard &operator=(const ReadSemGuard &) = delete;

private:
	struct rw_semaphore *sem_;
};

// Holds a semaphore for writing for the rest of a scope.
class WriteSemGuard {
public:
	[[nodiscard]] explicit WriteSemGuard(struct rw_semaphore &sem) : sem_(&sem) { down_write(sem_); }
	~WriteSemGuard() { up_write(sem_); }
	WriteSemGuard(const WriteSemGuard &) = delete;
	WriteSemGuard &operator=(const WriteSemGuard &) = delete;

private:
	struct rw_semaphore *sem_;
};
