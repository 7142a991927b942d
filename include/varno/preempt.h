// Fields of the per-processor preemption counter and the context tests
// built on them.
//
// Bits 0-7 count preemption disables (the kernel is built without preemption
// counting, so nothing raises them yet), bits 8-15 the softirq count (0x100
// while serving softirqs, 0x200 per bottom-half disable), bits 16-19 the
// hard-interrupt nesting, bit 20 the NMI flag.
#pragma once

#include <asm/preempt.h>

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000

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
