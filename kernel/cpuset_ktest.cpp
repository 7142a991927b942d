// Cpusets and scheduling domains: after a processor goes down the top
// cpuset follows the active processors and every domain leaves the dead
// one out; explicit partitions keep their processors apart and carry their
// relax level.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include "sched/sched.h"

namespace {

// The span of cpu's highest domain, or an empty mask without domains.
void top_span(unsigned int cpu, struct cpumask *span)
{
	cpumask_clear(span);
	rcu_read_lock_sched();
	for (struct sched_domain *sd = rcu_dereference_sched(cpu_rq(cpu)->sd); sd; sd = sd->parent)
		cpumask_copy(span, &sd->span);
	rcu_read_unlock_sched();
}

bool has_domain(unsigned int cpu)
{
	rcu_read_lock_sched();
	bool ret = rcu_dereference_sched(cpu_rq(cpu)->sd) != nullptr;
	rcu_read_unlock_sched();
	return ret;
}

} // namespace

KTEST(cpuset, domains_leave_out_a_processor_gone_down)
{
	if (num_online_cpus() < 3)
		KT_SKIP("needs three online processors");
	const unsigned int victim = ktest_last_online_cpu();
	KT_ASSERT_EQ(cpu_down(victim), 0);
	cpuset_wait_for_hotplug();
	struct cpumask mask;
	cpuset_cpus_allowed(current, &mask);
	KT_EXPECT(cpumask_equal(&mask, cpu_active_mask));
	KT_EXPECT(!has_domain(victim));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		top_span(cpu, &mask);
		KT_EXPECT(cpumask_equal(&mask, cpu_active_mask));
	}
	KT_ASSERT_EQ(cpu_up(victim), 0);
	cpuset_wait_for_hotplug();
	cpuset_cpus_allowed(current, &mask);
	KT_EXPECT(cpumask_test_cpu(victim, &mask));
	top_span(victim, &mask);
	KT_EXPECT(cpumask_equal(&mask, cpu_active_mask));
}

KTEST(cpuset, partitions_keep_their_processors_apart)
{
	if (num_online_cpus() < 4)
		KT_SKIP("needs four online processors");
	// A processor that came up just before has its cpuset work still to
	// run, and that rebuilds the domains over the partition made here.
	cpuset_wait_for_hotplug();
	OnlineCpusGuard hotplug;
	struct cpumask *doms = alloc_sched_domains(2);
	auto *attr = static_cast<struct sched_domain_attr *>(kcalloc(2, sizeof(struct sched_domain_attr), GFP_KERNEL));
	KT_ASSERT(doms && attr);
	// Processors 0-1 and 2-3; the rest in no partition.
	cpumask_set_cpu(0, &doms[0]);
	cpumask_set_cpu(1, &doms[0]);
	cpumask_set_cpu(2, &doms[1]);
	cpumask_set_cpu(3, &doms[1]);
	attr[0].relax_domain_level = -1;
	attr[1].relax_domain_level = 0;
	partition_sched_domains(2, doms, attr);
	struct cpumask span;
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		top_span(cpu, &span);
		KT_EXPECT(cpumask_equal(&span, &doms[cpu / 2]));
	}
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu >= 4)
			KT_EXPECT(!has_domain(cpu));
	}
	// Level 0 asks wake-up balancing only up to level 0: every domain of
	// the second partition above it has neither wake nor newly-idle
	// balancing.
	rcu_read_lock_sched();
	for (struct sched_domain *sd = rcu_dereference_sched(cpu_rq(2)->sd); sd; sd = sd->parent) {
		if (sd->level > 0)
			KT_EXPECT(!(sd->flags & (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE)));
		else
			KT_EXPECT((sd->flags & (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE)) ==
				  (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE));
	}
	rcu_read_unlock_sched();
	// Back to what the cpusets ask for: one domain over everything.
	partition_sched_domains(1, nullptr, nullptr);
	for_each_online_cpu(cpu) {
		top_span(cpu, &span);
		KT_EXPECT(cpumask_equal(&span, cpu_active_mask));
	}
}

// The rotor moves to the set's next node after it and wraps to the first;
// a rotor on a node the task has since lost moves on from that node, and
// a fresh rotor starts inside the set. The task's nodes are borrowed for
// the calls only (node 0 stays in, so nothing of ours is refused a page)
// and the results are checked after they are given back.
KTEST(cpuset, spread_nodes_rotate_through_the_task_set)
{
	static constexpr struct {
		int rotor;
		int next;
	} cases[] = {
		{0, 2}, {2, 5}, {5, 0}, {3, 5}, {1, 2}, {MAX_NUMNODES - 1, 0},
	};
	constexpr int n = sizeof(cases) / sizeof(cases[0]);
	int got[n];
	int fresh[3];
	int empty;
	const int saved_rotor = current->cpuset_mem_spread_rotor;
	const nodemask_t saved = current->mems_allowed;
	{
		nodemask_t mems;
		nodes_clear(mems);
		node_set(0, mems);
		node_set(2, mems);
		node_set(5, mems);
		current->mems_allowed = mems;
		for (int i = 0; i < n; i++) {
			current->cpuset_mem_spread_rotor = cases[i].rotor;
			got[i] = cpuset_mem_spread_node();
		}
		current->cpuset_mem_spread_rotor = NUMA_NO_NODE;
		for (int &node : fresh)
			node = cpuset_mem_spread_node();
		nodes_clear(current->mems_allowed);
		current->cpuset_mem_spread_rotor = 2;
		empty = cpuset_mem_spread_node();
		current->mems_allowed = saved;
		current->cpuset_mem_spread_rotor = saved_rotor;
	}
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(got[i], cases[i].next);
	// Three calls from a fresh rotor visit each node of the set once.
	KT_EXPECT_EQ((1 << fresh[0]) | (1 << fresh[1]) | (1 << fresh[2]), (1 << 0) | (1 << 2) | (1 << 5));
	KT_EXPECT_EQ(empty, first_node(node_states[N_MEMORY]));
}
