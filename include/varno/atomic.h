// Atomic counters (atomic_t, atomic64_t, atomic_long_t) and the memory
// barriers that order plain accesses around them.
//
// Every read-modify-write is a locked instruction (a full barrier on x86);
// atomic_read and atomic_set are single untorn accesses with no ordering.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Full, read and write barriers between processors. x86 orders loads with
// loads and stores with stores already; only a store followed by a load
// needs a fence.
static __always_inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static __always_inline void smp_rmb() { barrier(); }
static __always_inline void smp_wmb() { barrier(); }
// Locked read-modify-writes are full barriers already.
static __always_inline void smp_mb__before_atomic() { barrier(); }
static __always_inline void smp_mb__after_atomic() { barrier(); }

typedef struct {
	int counter;
} atomic_t;

typedef struct {
	long counter;
} atomic64_t;

typedef atomic64_t atomic_long_t;

static_assert(sizeof(atomic_t) == 4 && sizeof(atomic64_t) == 8);

#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}
#define ATOMIC_LONG_INIT(i) {(i)}

// One set of operations over the counter type V of record A.
template <typename A, typename V>
struct atomic_ops {
	static __always_inline V read(const A *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
	static __always_inline void set(A *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
	static __always_inline V add_return(V i, A *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
	static __always_inline V sub_return(V i, A *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
	static __always_inline V fetch_add(V i, A *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
	static __always_inline V xchg(A *v, V n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
	// Returns the value found; the exchange happened when it equals `old`.
	static __always_inline V cmpxchg(A *v, V old, V n)
	{
		__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
		return old;
	}
	// Adds `a` unless the value is `u`; true when it added.
	static __always_inline bool add_unless(A *v, V a, V u)
	{
		V c = read(v);
		while (c != u) {
			if (__atomic_compare_exchange_n(&v->counter, &c, c + a, false, __ATOMIC_SEQ_CST,
							__ATOMIC_RELAXED))
				return true;
		}
		return false;
	}
	// Decrements unless that would go below zero; returns the new value
	// (negative: nothing changed).
	static __always_inline V dec_if_positive(A *v)
	{
		V c = read(v);
		for (;;) {
			V d = c - 1;
			if (d < 0)
				return d;
			if (__atomic_compare_exchange_n(&v->counter, &c, d, false, __ATOMIC_SEQ_CST,
							__ATOMIC_RELAXED))
				return d;
		}
	}
};

using atomic32_ops = atomic_ops<atomic_t, int>;
using atomic64_ops = atomic_ops<atomic64_t, long>;

// atomic_t
static __always_inline int atomic_read(const atomic_t *v) { return atomic32_ops::read(v); }
static __always_inline void atomic_set(atomic_t *v, int i) { atomic32_ops::set(v, i); }
static __always_inline void atomic_add(int i, atomic_t *v) { atomic32_ops::add_return(i, v); }
static __always_inline void atomic_sub(int i, atomic_t *v) { atomic32_ops::sub_return(i, v); }
static __always_inline void atomic_inc(atomic_t *v) { atomic32_ops::add_return(1, v); }
static __always_inline void atomic_dec(atomic_t *v) { atomic32_ops::sub_return(1, v); }
static __always_inline int atomic_add_return(int i, atomic_t *v) { return atomic32_ops::add_return(i, v); }
static __always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic32_ops::sub_return(i, v); }
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic32_ops::add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic32_ops::sub_return(1, v); }
static __always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic32_ops::sub_return(1, v) == 0; }
static __always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic32_ops::add_return(1, v) == 0; }
static __always_inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic32_ops::sub_return(i, v) == 0; }
static __always_inline bool atomic_add_negative(int i, atomic_t *v) { return atomic32_ops::add_return(i, v) < 0; }
static __always_inline int atomic_xchg(atomic_t *v, int n) { return atomic32_ops::xchg(v, n); }
static __always_inline int atomic_cmpxchg(atomic_t *v, int o, int n) { return atomic32_ops::cmpxchg(v, o, n); }
static __always_inline bool atomic_add_unless(atomic_t *v, int a, int u) { return atomic32_ops::add_unless(v, a, u); }
static __always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic32_ops::add_unless(v, 1, 0); }
static __always_inline int atomic_dec_if_positive(atomic_t *v) { return atomic32_ops::dec_if_positive(v); }

// atomic64_t
static __always_inline long atomic64_read(const atomic64_t *v) { return atomic64_ops::read(v); }
static __always_inline void atomic64_set(atomic64_t *v, long i) { atomic64_ops::set(v, i); }
static __always_inline void atomic64_add(long i, atomic64_t *v) { atomic64_ops::add_return(i, v); }
static __always_inline void atomic64_sub(long i, atomic64_t *v) { atomic64_ops::sub_return(i, v); }
static __always_inline void atomic64_inc(atomic64_t *v) { atomic64_ops::add_return(1, v); }
static __always_inline void atomic64_dec(atomic64_t *v) { atomic64_ops::sub_return(1, v); }
static __always_inline long atomic64_add_return(long i, atomic64_t *v) { return atomic64_ops::add_return(i, v); }
static __always_inline long atomic64_sub_return(long i, atomic64_t *v) { return atomic64_ops::sub_return(i, v); }
static __always_inline long atomic64_inc_return(atomic64_t *v) { return atomic64_ops::add_return(1, v); }
static __always_inline long atomic64_dec_return(atomic64_t *v) { return atomic64_ops::sub_return(1, v); }
static __always_inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_ops::sub_return(1, v) == 0; }
static __always_inline bool atomic64_inc_and_test(atomic64_t *v) { return atomic64_ops::add_return(1, v) == 0; }
static __always_inline bool atomic64_sub_and_test(long i, atomic64_t *v) { return atomic64_ops::sub_return(i, v) == 0; }
static __always_inline bool atomic64_add_negative(long i, atomic64_t *v) { return atomic64_ops::add_return(i, v) < 0; }
static __always_inline long atomic64_xchg(atomic64_t *v, long n) { return atomic64_ops::xchg(v, n); }
static __always_inline long atomic64_cmpxchg(atomic64_t *v, long o, long n) { return atomic64_ops::cmpxchg(v, o, n); }
static __always_inline bool atomic64_add_unless(atomic64_t *v, long a, long u) { return atomic64_ops::add_unless(v, a, u); }
static __always_inline bool atomic64_inc_not_zero(atomic64_t *v) { return atomic64_ops::add_unless(v, 1, 0); }
static __always_inline long atomic64_dec_if_positive(atomic64_t *v) { return atomic64_ops::dec_if_positive(v); }

// atomic_long_t: the 64-bit operations under the machine word's name.
static __always_inline long atomic_long_read(const atomic_long_t *v) { return atomic64_read(v); }
static __always_inline void atomic_long_set(atomic_long_t *v, long i) { atomic64_set(v, i); }
static __always_inline void atomic_long_add(long i, atomic_long_t *v) { atomic64_add(i, v); }
static __always_inline void atomic_long_sub(long i, atomic_long_t *v) { atomic64_sub(i, v); }
static __always_inline void atomic_long_inc(atomic_long_t *v) { atomic64_inc(v); }
static __always_inline void atomic_long_dec(atomic_long_t *v) { atomic64_dec(v); }
static __always_inline long atomic_long_add_return(long i, atomic_long_t *v) { return atomic64_add_return(i, v); }
static __always_inline long atomic_long_sub_return(long i, atomic_long_t *v) { return atomic64_sub_return(i, v); }
static __always_inline long atomic_long_inc_return(atomic_long_t *v) { return atomic64_inc_return(v); }
static __always_inline long atomic_long_dec_return(atomic_long_t *v) { return atomic64_dec_return(v); }
static __always_inline bool atomic_long_dec_and_test(atomic_long_t *v) { return atomic64_dec_and_test(v); }
static __always_inline long atomic_long_xchg(atomic_long_t *v, long n) { return atomic64_xchg(v, n); }
static __always_inline long atomic_long_cmpxchg(atomic_long_t *v, long o, long n) { return atomic64_cmpxchg(v, o, n); }
static __always_inline bool atomic_long_add_unless(atomic_long_t *v, long a, long u) { return atomic64_add_unless(v, a, u); }
static __always_inline bool atomic_long_inc_not_zero(atomic_long_t *v) { return atomic64_inc_not_zero(v); }

// Compare-and-exchange on a plain word; returns the value found.
template <typename T>
static __always_inline T cmpxchg(T *ptr, T old, T n)
{
	__atomic_compare_exchange_n(ptr, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	return old;
}

template <typename T>
static __always_inline T xchg(T *ptr, T n)
{
	return __atomic_exchange_n(ptr, n, __ATOMIC_SEQ_CST);
}
