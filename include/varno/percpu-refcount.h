// Per-CPU reference counts: while alive, gets and puts change only this
// processor's counter (which may wrap); killing the reference switches it
// once, after a grace period, to an exact atomic count, and the last put
// then calls `release`.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

// `count` carries this bias while the reference is alive, so that it cannot
// reach zero however the per-CPU counters move.
#define PCPU_COUNT_BIAS (1U << 31)

// Status bits in the low bits of pcpu_count.
#define PCPU_REF_PTR 0UL
#define PCPU_REF_DEAD 1UL
#define PCPU_STATUS_MASK 3UL

struct percpu_ref {
	atomic_t count;
	unsigned int *pcpu_count; // per-CPU counters; bit 0 set once killed
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_kill;
	struct callback_head rcu;
};

extern "C" {
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release);
void percpu_ref_cancel_init(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
}

static inline void percpu_ref_kill(struct percpu_ref *ref)
{
	percpu_ref_kill_and_confirm(ref, nullptr);
}

static inline unsigned long __pcpu_ref_status(const unsigned int *pcpu_count)
{
	return reinterpret_cast<unsigned long>(pcpu_count) & PCPU_STATUS_MASK;
}

// One instruction on this processor's counter.
static __always_inline void __pcpu_ref_add(unsigned int *pcpu_count, int v)
{
	unsigned int *p = this_cpu_ptr(pcpu_count);
#ifdef VARNO_HOST_TEST
	*p += static_cast<unsigned int>(v);
#else
	percpu_add_one_insn(p, static_cast<unsigned int>(v));
#endif
}

static inline void percpu_ref_get(struct percpu_ref *ref)
{
	rcu_read_lock_sched();
	unsigned int *pcpu_count = READ_ONCE(ref->pcpu_count);
	if (likely(__pcpu_ref_status(pcpu_count) == PCPU_REF_PTR))
		__pcpu_ref_add(pcpu_count, 1);
	else
		atomic_inc(&ref->count);
	rcu_read_unlock_sched();
}

// A reference unless the count already reached zero.
static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	bool ret = true;
	rcu_read_lock_sched();
	unsigned int *pcpu_count = READ_ONCE(ref->pcpu_count);
	if (likely(__pcpu_ref_status(pcpu_count) == PCPU_REF_PTR))
		__pcpu_ref_add(pcpu_count, 1);
	else
		ret = atomic_inc_not_zero(&ref->count);
	rcu_read_unlock_sched();
	return ret;
}

// A reference only while the reference has not been killed.
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	bool ret = false;
	rcu_read_lock_sched();
	unsigned int *pcpu_count = READ_ONCE(ref->pcpu_count);
	if (likely(__pcpu_ref_status(pcpu_count) == PCPU_REF_PTR)) {
		__pcpu_ref_add(pcpu_count, 1);
		ret = true;
	}
	rcu_read_unlock_sched();
	return ret;
}

static inline void percpu_ref_put(struct percpu_ref *ref)
{
	rcu_read_lock_sched();
	unsigned int *pcpu_count = READ_ONCE(ref->pcpu_count);
	if (likely(__pcpu_ref_status(pcpu_count) == PCPU_REF_PTR))
		__pcpu_ref_add(pcpu_count, -1);
	else if (unlikely(atomic_dec_and_test(&ref->count)))
		ref->release(ref);
	rcu_read_unlock_sched();
}
