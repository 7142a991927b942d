// The object counts of the inode and dentry caches: one word per processor,
// changed only on its own processor, summed when somebody asks.
#pragma once

#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/preempt.h>

// Preemption stays off for the change, so it lands on the word of the
// processor that makes it.
template <typename T>
inline void pcpu_add(T &var, long delta)
{
	preempt_disable();
	*this_cpu_ptr(&var) += static_cast<T>(delta);
	preempt_enable();
}

// The words of all processors; a sum taken while others change theirs can
// be briefly negative, which reads as 0.
template <typename T>
inline long sum_pcpu(T &var)
{
	long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += static_cast<long>(per_cpu(var, cpu));
	return sum < 0 ? 0 : sum;
}
