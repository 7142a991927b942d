// Lock-and-count words: a spinning lock and a reference count in one
// 64-bit word, so that the count can change with one compare-and-exchange
// while nobody holds the lock, and under the lock otherwise.
#pragma once

#include <varno/atomic.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct lockref {
	union {
		u64 lock_count;
		struct {
			spinlock_t lock;
			unsigned int count;
		};
	};
} __aligned(8);

static_assert(sizeof(struct lockref) == 8);
static_assert(__builtin_offsetof(struct lockref, count) == 4);

// The count of a dead lockref (-128 as a signed number).
#define LOCKREF_DEAD_COUNT 0xffffff80U

extern "C" {
void lockref_get(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_or_lock(struct lockref *lockref);
int lockref_put_or_lock(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);

// Decrements; when that reaches zero, returns 1 with `lock` held.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
}

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))

static inline bool __lockref_is_dead(const struct lockref *l)
{
	return static_cast<int>(l->count) < 0;
}
