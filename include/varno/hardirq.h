// Entering and leaving hard-interrupt and NMI context.
#pragma once

#include <asm/hardirq.h>
#include <varno/preempt.h>

extern "C" {
// Called by the entry code at the start and end of every hard interrupt;
// irq_exit runs pending softirqs once no interrupt context remains.
void irq_enter(void);
void irq_exit(void);
}

// NMIs nest inside anything: they mark both the NMI bit and one
// hard-interrupt level, and run no softirqs on the way out.
static inline void nmi_enter()
{
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
}
static inline void nmi_exit()
{
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

// Counting hard-interrupt context without irq_enter's bookkeeping.
static inline void __irq_enter() { __preempt_count_add(HARDIRQ_OFFSET); }
static inline void __irq_exit() { __preempt_count_sub(HARDIRQ_OFFSET); }
