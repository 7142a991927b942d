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

// Per-processor CPU-time statistics, in ticks, by what the processor did.
enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};
static_assert(NR_STATS == 10);

struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

// Written only by its own processor with interrupts off.
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)

struct task_struct;
struct task_cputime;
extern "C" {
void account_user_time(struct task_struct *p, u64 cputime, u64 cputime_scaled);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime, u64 cputime_scaled);
void account_steal_time(u64 cputime);
void account_idle_time(u64 cputime);
void account_steal_ticks(unsigned long ticks);
void account_idle_ticks(unsigned long ticks);
}
