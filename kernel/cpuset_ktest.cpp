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
// a fresh rotor starts inside the set; the page and the slab spreaders
// each keep their own rotor. The task's nodes are borrowed for the calls
// only, set as the allocator reads them (node 0 stays in, so nothing of
// ours is refused a page; the empty set lasts for one call that
// allocates nothing), and the results are checked after they are given
// back.
KTEST(cpuset, spread_nodes_rotate_through_the_task_set)
{
	static constexpr struct {
		int rotor;
		int next;
	} cases[] = {
		{0, 2}, {2, 5}, {5, 0}, {3, 5}, {1, 2}, {MAX_NUMNODES - 1, 0},
	};
	constexpr int n = sizeof(cases) / sizeof(cases[0]);
	struct spreader {
		const char *name;
		int task_struct::*rotor;
		int (*spread)(void);
	};
	static constexpr spreader spreaders[] = {
		{"page", &task_struct::cpuset_mem_spread_rotor, cpuset_mem_spread_node},
		{"slab", &task_struct::cpuset_slab_spread_rotor, cpuset_slab_spread_node},
	};
	for (const spreader &sp : spreaders) {
		int got[n];
		int fresh[3];
		int empty;
		int other_rotor_after;
		int &rotor = current->*sp.rotor;
		int &other = current->*(sp.rotor == &task_struct::cpuset_mem_spread_rotor
						? &task_struct::cpuset_slab_spread_rotor
						: &task_struct::cpuset_mem_spread_rotor);
		const int saved_rotor = rotor;
		const int saved_other = other;
		nodemask_t saved;
		unsigned int seq;
		do {
			seq = read_mems_allowed_begin();
			saved = current->mems_allowed;
		} while (read_mems_allowed_retry(seq));
		{
			nodemask_t mems;
			nodes_clear(mems);
			node_set(0, mems);
			node_set(2, mems);
			node_set(5, mems);
			set_mems_allowed(mems);
			other = 2;
			for (int i = 0; i < n; i++) {
				rotor = cases[i].rotor;
				got[i] = sp.spread();
			}
			rotor = NUMA_NO_NODE;
			for (int &node : fresh)
				node = sp.spread();
			other_rotor_after = other;
			nodemask_t none;
			nodes_clear(none);
			rotor = 2;
			set_mems_allowed(none);
			empty = sp.spread();
			set_mems_allowed(saved);
			rotor = saved_rotor;
			other = saved_other;
		}
		for (int i = 0; i < n; i++) {
			if (got[i] != cases[i].next)
				ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, sp.name, got[i], cases[i].next);
		}
		// Three calls from a fresh rotor visit each node of the set once.
		KT_EXPECT_EQ((1 << fresh[0]) | (1 << fresh[1]) | (1 << fresh[2]), (1 << 0) | (1 << 2) | (1 << 5));
		KT_EXPECT_EQ(other_rotor_after, 2);
		KT_EXPECT_EQ(empty, first_node(node_states[N_MEMORY]));
	}
}
