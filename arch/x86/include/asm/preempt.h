// This processor's preemption counter, reached through the GS base.
#pragma once

#include <varno/compiler.h>
#include <varno/percpu.h>

DECLARE_PER_CPU(int, __preempt_count);

#ifdef VARNO_HOST_TEST
// Host unit tests run on one pretend processor: a plain variable.
static inline int preempt_count() { return __preempt_count; }
static inline void __preempt_count_add(int val) { __preempt_count += val; }
static inline void __preempt_count_sub(int val) { __preempt_count -= val; }
#else
static __always_inline int preempt_count()
{
	return this_cpu_read(__preempt_count);
}

// Single instructions on this processor's copy: an interrupt sees the count
// either before or after, never half-changed.
static __always_inline void __preempt_count_add(int val)
{
	asm volatile("addl %1, %%gs:%c0" : : "i"(&__preempt_count), "ir"(val) : "memory", "cc");
}

static __always_inline void __preempt_count_sub(int val)
{
	asm volatile("subl %1, %%gs:%c0" : : "i"(&__preempt_count), "ir"(val) : "memory", "cc");
}
#endif
