// Counters that only their own processor changes: single read-modify-write
// instructions without the bus lock. They are atomic against interrupts
// and NMIs on the same processor, which is all such a counter needs; other
// processors may read them at any time and see a whole value.
#pragma once

#include <varno/compiler.h>

typedef struct {
	long a;
} local_t;

static_assert(sizeof(local_t) == 8);

#define LOCAL_INIT(i) {(i)}

static __always_inline long local_read(const local_t *l) { return __atomic_load_n(&l->a, __ATOMIC_RELAXED); }
static __always_inline void local_set(local_t *l, long i) { __atomic_store_n(&l->a, i, __ATOMIC_RELAXED); }
static __always_inline void local_inc(local_t *l) { asm volatile("incq %0" : "+m"(l->a) : : "cc"); }
static __always_inline void local_dec(local_t *l) { asm volatile("decq %0" : "+m"(l->a) : : "cc"); }
static __always_inline void local_add(long i, local_t *l)
{
	asm volatile("addq %1, %0" : "+m"(l->a) : "er"(i) : "cc");
}
static __always_inline void local_sub(long i, local_t *l)
{
	asm volatile("subq %1, %0" : "+m"(l->a) : "er"(i) : "cc");
}
// The value after adding i.
static __always_inline long local_add_return(long i, local_t *l)
{
	long old = i;
	asm volatile("xaddq %0, %1" : "+r"(old), "+m"(l->a) : : "memory", "cc");
	return old + i;
}
static __always_inline long local_inc_return(local_t *l) { return local_add_return(1, l); }
// Returns the value found; the exchange happened when it equals `old`.
static __always_inline long local_cmpxchg(local_t *l, long old, long n)
{
	long prev;
	asm volatile("cmpxchgq %2, %1" : "=a"(prev), "+m"(l->a) : "r"(n), "0"(old) : "memory", "cc");
	return prev;
}
