// Per-processor interrupt counts: all interrupts and each softirq.
#pragma once

#include <varno/irqdesc.h>
#include <varno/percpu.h>

#define KSTAT_NR_SOFTIRQS 10

struct kernel_stat {
	unsigned long irqs_sum;
	unsigned int softirqs[KSTAT_NR_SOFTIRQS];
};

// Written only by its own processor with interrupts off; summed by readers
// without a lock.
DECLARE_PER_CPU(struct kernel_stat, kstat);

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)

static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return kstat_cpu(cpu).softirqs[irq];
}
static inline void kstat_incr_softirqs_this_cpu(unsigned int irq)
{
	kstat_this_cpu->softirqs[irq]++;
}
