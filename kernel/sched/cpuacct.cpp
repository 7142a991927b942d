// The CPU-accounting controller: per control group and processor, the run
// time its tasks used (ns) and the ticks charged to them by kind. The
// root's tick figures are kernel_cpustat itself.
#include <varno/cgroup.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel_stat.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/time.h>

#include "sched.h"
#include "cpuacct.h"

namespace {

DEFINE_PER_CPU(u64, root_cpuacct_cpuusage);
constinit struct cpuacct root_cpuacct = {};

struct cgroup_subsys_state *cpuacct_css_alloc(struct cgroup_subsys_state *parent_css)
{
	if (!parent_css) {
		root_cpuacct.cpustat = &kernel_cpustat;
		root_cpuacct.cpuusage = &root_cpuacct_cpuusage;
		return &root_cpuacct.css;
	}
	auto *ca = static_cast<struct cpuacct *>(kzalloc(sizeof(struct cpuacct), GFP_KERNEL));
	if (!ca)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	ca->cpuusage = alloc_percpu(u64);
	ca->cpustat = alloc_percpu(struct kernel_cpustat);
	if (!ca->cpuusage || !ca->cpustat) {
		free_percpu(ca->cpustat);
		free_percpu(ca->cpuusage);
		kfree(ca);
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	}
	return &ca->css;
}

void cpuacct_css_free(struct cgroup_subsys_state *css)
{
	struct cpuacct *ca = css_ca(css);
	free_percpu(ca->cpustat);
	free_percpu(ca->cpuusage);
	kfree(ca);
}

u64 cpuusage_read(struct cgroup_subsys_state *css, struct cftype *)
{
	struct cpuacct *ca = css_ca(css);
	u64 total = 0;
	unsigned int cpu;
	for_each_present_cpu(cpu) total += READ_ONCE(*per_cpu_ptr(ca->cpuusage, cpu));
	return total;
}

// Only a reset to 0 is accepted.
int cpuusage_write(struct cgroup_subsys_state *css, struct cftype *, u64 value)
{
	if (value)
		return -EINVAL;
	struct cpuacct *ca = css_ca(css);
	unsigned int cpu;
	for_each_present_cpu(cpu) WRITE_ONCE(*per_cpu_ptr(ca->cpuusage, cpu), 0);
	return 0;
}

int cpuacct_percpu_seq_show(struct seq_file *m, void *)
{
	struct cpuacct *ca = css_ca(of_css(static_cast<struct kernfs_open_file *>(m->private_)));
	unsigned int cpu;
	for_each_present_cpu(cpu)
		seq_printf(m, "%llu ", static_cast<unsigned long long>(READ_ONCE(*per_cpu_ptr(ca->cpuusage, cpu))));
	seq_printf(m, "\n");
	return 0;
}

int cpuacct_stats_show(struct seq_file *m, void *)
{
	struct cpuacct *ca = css_ca(of_css(static_cast<struct kernfs_open_file *>(m->private_)));
	u64 user = 0;
	u64 system = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const u64 *stat = per_cpu_ptr(ca->cpustat, cpu)->cpustat;
		user += stat[CPUTIME_USER] + stat[CPUTIME_NICE];
		system += stat[CPUTIME_SYSTEM] + stat[CPUTIME_IRQ] + stat[CPUTIME_SOFTIRQ];
	}
	seq_printf(m, "%s %lld\n", "user", static_cast<long long>(jiffies_64_to_clock_t(user)));
	seq_printf(m, "%s %lld\n", "system", static_cast<long long>(jiffies_64_to_clock_t(system)));
	return 0;
}

constinit struct cftype files[] = {
	{.name = "usage", .read_u64 = cpuusage_read, .write_u64 = cpuusage_write},
	{.name = "usage_percpu", .seq_show = cpuacct_percpu_seq_show},
	{.name = "stat", .seq_show = cpuacct_stats_show},
	{},
};

} // namespace

// From the tick's charges, on this processor: every group up to, not
// including, the root, whose figures are kernel_cpustat.
extern "C" void cpuacct_account_field(struct task_struct *p, int index, u64 val)
{
	RcuReadGuard rcu;
	for (struct cpuacct *ca = task_ca(p); ca != &root_cpuacct; ca = parent_ca(ca))
		this_cpu_ptr(ca->cpustat)->cpustat[index] += val;
}

extern "C" {
constinit struct cgroup_subsys cpuacct_cgrp_subsys = {
	.css_alloc = cpuacct_css_alloc,
	.css_free = cpuacct_css_free,
	.early_init = 1,
	.base_cftypes = files,
};
}
