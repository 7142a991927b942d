// Reader-writer semaphores: sleeping locks that many readers or one writer
// hold.
//
// The state is one 64-bit count that the uncontended paths change with a
// single atomic instruction: 1 per active locker, plus the waiting bias
// once while tasks are queued and once more while a writer holds it. So the
// low 32 bits count the active lockers, and the count is negative exactly
// when a writer holds the semaphore or tasks are queued. Queued tasks are
// served in arrival order; writers may steal the semaphore from them.
// Holders may sleep.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/osq_lock.h>
#include <varno/spinlock_types.h>

struct task_struct;

inline constexpr long RWSEM_UNLOCKED_VALUE = 0;
inline constexpr long RWSEM_ACTIVE_BIAS = 1;
inline constexpr long RWSEM_ACTIVE_MASK = 0xffffffffL;
inline constexpr long RWSEM_WAITING_BIAS = -RWSEM_ACTIVE_MASK - 1;
inline constexpr long RWSEM_ACTIVE_READ_BIAS = RWSEM_ACTIVE_BIAS;
inline constexpr long RWSEM_ACTIVE_WRITE_BIAS = RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS;
static_assert(static_cast<unsigned long>(RWSEM_WAITING_BIAS) == 0xffffffff00000000UL);
static_assert(static_cast<unsigned long>(RWSEM_ACTIVE_WRITE_BIAS) == 0xffffffff00000001UL);

struct rw_semaphore {
	atomic_long_t count;
	// Queued rwsem_waiter entries, arrival order; wait_lock.
	struct list_head wait_list;
	// Guards wait_list and the wake-up decisions; taken with interrupts
	// off.
	raw_spinlock_t wait_lock;
	// Writers spinning on the owner.
	struct optimistic_spin_queue osq;
	// The writer holding the semaphore, or NULL (readers are not
	// recorded); only a hint for spinning writers.
	struct task_struct *owner;
};

#define __RWSEM_INITIALIZER(name)                                                  \
	{ATOMIC_LONG_INIT(RWSEM_UNLOCKED_VALUE), LIST_HEAD_INIT((name).wait_list),  \
	 __RAW_SPIN_LOCK_UNLOCKED((name).wait_lock), OSQ_LOCK_UNLOCKED, nullptr}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

extern "C" {
void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key);
void down_read(struct rw_semaphore *sem);
// 1 when taken, 0 when a writer holds it or tasks are queued.
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
// The release of a read lock without the release checks, for a caller that
// accounts for its reader elsewhere (the per-CPU semaphores).
void __up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// 1 when taken, 0 when anyone holds it.
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// Turns the held write lock into a read lock, waking queued readers.
void downgrade_write(struct rw_semaphore *sem);

// The slow paths behind the fast paths above.
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem);
}

#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) != 0;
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
