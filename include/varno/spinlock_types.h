// Spinning lock types: the raw ticket lock, the spinlock wrapping it and
// the reader-writer lock. No owner, name or debugging fields.
#pragma once

#include <asm/spinlock_types.h>

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

// Represented and operated on exactly as its raw lock `rlock`.
typedef struct spinlock {
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

typedef struct rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

static_assert(sizeof(raw_spinlock_t) == 4);
static_assert(sizeof(spinlock_t) == 4);
static_assert(sizeof(rwlock_t) == 8);

// Constant initialisers (the name argument is unused: locks carry no name).
#define __RAW_SPIN_LOCK_UNLOCKED(lockname) {__ARCH_SPIN_LOCK_UNLOCKED}
#define __SPIN_LOCK_UNLOCKED(lockname) {{__RAW_SPIN_LOCK_UNLOCKED(lockname)}}
#define __RW_LOCK_UNLOCKED(lockname) {__ARCH_RW_LOCK_UNLOCKED}

#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
