// The CPU-accounting controller's group record and the run-time charge
// that update_curr makes at every switch, inline there: the charge is a
// short walk up the groups, cheaper than the call it would cost.
#pragma once

#include <varno/cgroup.h>
#include <varno/kernel_stat.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>

struct cpuacct {
	struct cgroup_subsys_state css;
	// Run time charged on each processor, ns; written by that processor.
	u64 *cpuusage;
	// Ticks charged on each processor, by cpu_usage_stat.
	struct kernel_cpustat *cpustat;
};

inline constexpr auto css_ca = css_container<struct cpuacct>;
// Under RCU.
inline constexpr auto task_ca = task_css_container<struct cpuacct, cpuacct_cgrp_id>;
inline constexpr auto parent_ca = css_parent_container<struct cpuacct>;

// From update_curr, under the run-queue lock: the task's group and every
// ancestor, root included.
static __always_inline void cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
	const unsigned int cpu = task_cpu(tsk);
	RcuReadGuard rcu;
	for (struct cpuacct *ca = task_ca(tsk); ca; ca = parent_ca(ca))
		*per_cpu_ptr(ca->cpuusage, cpu) += cputime;
}
