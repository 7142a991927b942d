// Checks that a function whose name ends in _locked is entered with its
// lock held. They cost nothing unless the build defines VARNO_DEBUG_LOCKS
// (debug builds do). A lock records no owner: the check is that somebody
// holds it, which catches the common fault of calling without the lock.
#pragma once

#include <varno/bug.h>
#include <varno/spinlock.h>

#ifdef VARNO_DEBUG_LOCKS
inline constexpr bool lock_held_checks = true;
#else
inline constexpr bool lock_held_checks = false;
#endif

static __always_inline void lockdep_assert_held(const raw_spinlock_t *lock)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!raw_spin_is_locked(lock));
}

static __always_inline void lockdep_assert_held(const spinlock_t *lock)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!spin_is_locked(lock));
}

// Held for reading or for writing.
static __always_inline void lockdep_assert_held(const rwlock_t *lock)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(__atomic_load_n(&lock->raw_lock.cnts, __ATOMIC_RELAXED) == 0);
}

// Mutexes and read-write semaphores: somebody holds them. Found through
// the lock's own header, which the caller includes.
template <typename Lock>
	requires requires(Lock *l) { mutex_is_locked(l); }
static __always_inline void lockdep_assert_held(Lock *lock)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!mutex_is_locked(lock));
}

template <typename Lock>
	requires requires(Lock *l) { rwsem_is_locked(l); }
static __always_inline void lockdep_assert_held(Lock *lock)
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!rwsem_is_locked(lock));
}

// Per-processor data guarded by running with interrupts off rather than by
// a lock.
static __always_inline void lockdep_assert_irqs_disabled()
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!irqs_disabled());
}
