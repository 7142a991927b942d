// Fields of the per-processor preemption counter and the context tests
// built on them.
//
// Bits 0-7 count preemption disables, bits 8-15 the softirq count (0x100
// while serving softirqs, 0x200 per bottom-half disable), bits 16-19 the
// hard-interrupt nesting, bit 20 the NMI flag, bit 21 marks a schedule that
// preempts rather than sleeps, and bit 31 is the inverse of the need to
// reschedule (asm/preempt.h).
//
// The kernel does not preempt a task in kernel mode, so a disabled-
// preemption section changes nothing about when tasks switch; it is counted
// so that per-processor sections (radix-tree preloads, get_cpu) that sleep
// by mistake are reported as "scheduling while atomic".
#pragma once

#include <asm/preempt.h>

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define PREEMPT_ACTIVE 0x200000

#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define NMI_MASK 0x00100000

static __always_inline int hardirq_count() { return preempt_count() & HARDIRQ_MASK; }
static __always_inline int softirq_count() { return preempt_count() & SOFTIRQ_MASK; }
static __always_inline int irq_count() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }

// Any softirq, hard-interrupt or NMI count: interrupt context.
static __always_inline bool in_interrupt() { return irq_count() != 0; }
static __always_inline bool in_irq() { return hardirq_count() != 0; }
static __always_inline bool in_softirq() { return softirq_count() != 0; }
// Serving softirqs, as opposed to merely having bottom halves disabled.
static __always_inline bool in_serving_softirq() { return (softirq_count() & SOFTIRQ_OFFSET) != 0; }
static __always_inline bool in_nmi() { return (preempt_count() & NMI_MASK) != 0; }

// Any nesting at all, the reschedule bit aside.
static __always_inline bool in_atomic() { return (preempt_count() & ~PREEMPT_NEED_RESCHED) != 0; }
// The nesting without the reschedule bit.
static __always_inline int preempt_count_nesting() { return preempt_count() & ~PREEMPT_NEED_RESCHED; }

static __always_inline void preempt_disable()
{
	__preempt_count_add(PREEMPT_OFFSET);
	asm volatile("" ::: "memory");
}

// Tasks in kernel mode are not preempted, so leaving the section never
// switches: a due reschedule waits for the next preemption point.
static __always_inline void preempt_enable()
{
	asm volatile("" ::: "memory");
	__preempt_count_sub(PREEMPT_OFFSET);
}
static __always_inline void preempt_enable_no_resched() { preempt_enable(); }

// Keeps the task on this processor for a scope.
class [[nodiscard]] PreemptDisableGuard {
public:
	PreemptDisableGuard() { preempt_disable(); }
	~PreemptDisableGuard() { preempt_enable(); }
	PreemptDisableGuard(const PreemptDisableGuard &) = delete;
	PreemptDisableGuard &operator=(const PreemptDisableGuard &) = delete;
};
static __always_inline void sched_preempt_enable_no_resched() { preempt_enable(); }

// This processor's number, or its copy of a per-CPU variable, kept until
// the matching put: the section is counted as atomic.
#define get_cpu() (preempt_disable(), smp_processor_id())
#define put_cpu() preempt_enable()
#define get_cpu_var(var) (*(preempt_disable(), this_cpu_ptr(&(var))))
#define put_cpu_var(var) preempt_enable()
