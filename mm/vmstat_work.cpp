// The periodic fold of the memory counters: every online processor runs a
// deferrable work item that moves its pending differentials into the zone
// and global values once a stat interval, so a differential that never
// passes its threshold is still seen; it also hands back per-CPU page lists
// of remote zones left unused for three intervals. Processor hotplug starts
// and stops the item and keeps the nodes' N_CPU state.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include <asm/numa.h>

#include "internal.h"

extern "C" {
// Jiffies between two folds on a processor; read and written in seconds.
int sysctl_stat_interval = HZ;
}
static_assert(HZ == 250, "the stat interval starts at 250 jiffies");

DEFINE_PER_CPU(struct delayed_work, vmstat_work);

namespace {

// A remote zone's per-CPU list is drained after this many idle intervals.
constexpr s8 remote_drain_intervals = 3;

// Fold one zone's differentials of the current processor into the zone
// counters, adding them to `global`; then count down toward draining the
// page list of a remote zone.
void refresh_zone(struct zone *zone, long (&global)[NR_VM_ZONE_STAT_ITEMS])
{
	IrqSaveGuard irqs;
	struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		const long v = p->vm_stat_diff[i];
		if (!v)
			continue;
		p->vm_stat_diff[i] = 0;
		atomic_long_add(v, &zone->vm_stat[i]);
		global[i] += v;
		p->expire = remote_drain_intervals;
	}
	if (!p->expire || !p->pcp.count)
		return;
	if (zone->node == numa_node_id()) {
		p->expire = 0;
		return;
	}
	p->expire--;
	if (!p->expire && p->pcp.count)
		drain_zone_pages(zone, &p->pcp);
}

void vmstat_update(struct work_struct *)
{
	refresh_cpu_vm_stats();
	// A zero or negative interval written by the administrator would
	// requeue at once forever or never: the fold waits at least a jiffy.
	const int interval = max(READ_ONCE(sysctl_stat_interval), 1);
	// The item runs on its own processor's worker and stays there.
	const int cpu = static_cast<int>(raw_smp_processor_id());
	schedule_delayed_work_on(cpu, &per_cpu(vmstat_work, cpu),
				 round_jiffies_relative(static_cast<unsigned long>(interval)));
}

void start_cpu_timer(int cpu)
{
	struct delayed_work *work = &per_cpu(vmstat_work, cpu);
	INIT_DEFERRABLE_WORK(work, vmstat_update);
	schedule_delayed_work_on(cpu, work, __round_jiffies_relative(HZ, cpu));
}

// A processor whose node is not known (NUMA_NO_NODE) marks none.
void mark_node_has_cpu(int cpu)
{
	const int node = cpu_to_node(cpu);
	if (node >= 0 && node < MAX_NUMNODES)
		node_set_state(node, N_CPU);
}

bool node_has_online_cpu(int node)
{
	int cpu;
	for_each_online_cpu(cpu)
		if (cpu_to_node(cpu) == node)
			return true;
	return false;
}

int vmstat_cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		refresh_zone_stat_thresholds();
		start_cpu_timer(cpu);
		mark_node_has_cpu(cpu);
		break;
	case CPU_EV_DOWN_PREPARE:
		cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
		per_cpu(vmstat_work, cpu).work.func = nullptr;
		break;
	case CPU_EV_DOWN_FAILED:
		start_cpu_timer(cpu);
		break;
	case CPU_EV_DEAD: {
		refresh_zone_stat_thresholds();
		OnlineCpusGuard hold;
		const int node = cpu_to_node(cpu);
		if (node >= 0 && node < MAX_NUMNODES && !node_has_online_cpu(node))
			node_clear_state(node, N_CPU);
		break;
	}
	default:
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block vmstat_notifier = {.notifier_call = vmstat_cpuup_callback};

} // namespace

extern "C" void refresh_cpu_vm_stats(void)
{
	long global[NR_VM_ZONE_STAT_ITEMS] = {};
	struct zone *zone;
	for_each_populated_zone(zone) {
		refresh_zone(zone, global);
		cond_resched();
	}
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (global[i])
			atomic_long_add(global[i], &vm_stat[i]);
}

static int __init setup_vmstat(void)
{
	CpuMapsUpdateGuard maps;
	__register_cpu_notifier(&vmstat_notifier);
	int cpu;
	for_each_online_cpu(cpu) {
		start_cpu_timer(cpu);
		mark_node_has_cpu(cpu);
	}
	return 0;
}
device_initcall(setup_vmstat);
