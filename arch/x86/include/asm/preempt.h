// This processor's preemption counter, reached through the GS base.
#pragma once

#include <varno/compiler.h>
#include <varno/percpu.h>

DECLARE_PER_CPU(int, __preempt_count);

// The top bit of the count holds the inverse of the need to reschedule:
// clear while a reschedule is due, so that one test of the whole count
// against 0 says "no nesting and a reschedule due".
#define PREEMPT_NEED_RESCHED static_cast<int>(0x80000000U)
// The count a task starts with: no nesting, no reschedule due.
#define PREEMPT_ENABLED PREEMPT_NEED_RESCHED

#ifdef VARNO_HOST_TEST
// Host unit tests run on one pretend processor: a plain variable.
static inline int preempt_count() { return __preempt_count & ~PREEMPT_NEED_RESCHED; }
static inline void __preempt_count_add(int val) { __preempt_count += val; }
static inline void __preempt_count_sub(int val) { __preempt_count -= val; }
static inline void set_preempt_need_resched() { __preempt_count &= ~PREEMPT_NEED_RESCHED; }
static inline void clear_preempt_need_resched() { __preempt_count |= PREEMPT_NEED_RESCHED; }
static inline bool test_preempt_need_resched() { return !(__preempt_count & PREEMPT_NEED_RESCHED); }
static inline void preempt_count_set(int pc) { __preempt_count = pc; }
#else
// The nesting count, without the reschedule bit.
static __always_inline int preempt_count()
{
	return this_cpu_read(__preempt_count) & ~PREEMPT_NEED_RESCHED;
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

static __always_inline void set_preempt_need_resched()
{
	asm volatile("andl %1, %%gs:%c0" : : "i"(&__preempt_count), "ir"(~PREEMPT_NEED_RESCHED) : "memory", "cc");
}

static __always_inline void clear_preempt_need_resched()
{
	asm volatile("orl %1, %%gs:%c0" : : "i"(&__preempt_count), "ir"(PREEMPT_NEED_RESCHED) : "memory", "cc");
}

static __always_inline bool test_preempt_need_resched()
{
	return !(this_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
}

static __always_inline void preempt_count_set(int pc)
{
	this_cpu_write(__preempt_count, pc);
}
#endif
