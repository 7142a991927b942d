// Per-processor interrupt statistics of the x86 entry code. The softirq
// pending word comes first; the rest are counters of the system vectors.
#pragma once

#include <varno/percpu.h>
#include <varno/types.h>

typedef struct {
	unsigned int __softirq_pending;
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int kvm_posted_intr_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_hv_callback_count;
} irq_cpustat_t;
static_assert(sizeof(irq_cpustat_t) == 15 * 4);

// Defined beside the softirq code, whose pending word it carries.
DECLARE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);

// Counters change only on their own processor, with interrupts off.
#define inc_irq_stat(member) (this_cpu_ptr(&irq_stat)->member++)

static inline unsigned int local_softirq_pending()
{
	return this_cpu_read(irq_stat.__softirq_pending);
}
static inline void set_softirq_pending(unsigned int x)
{
	this_cpu_write(irq_stat.__softirq_pending, x);
}
static inline void or_softirq_pending(unsigned int x)
{
	this_cpu_ptr(&irq_stat)->__softirq_pending |= x;
}
