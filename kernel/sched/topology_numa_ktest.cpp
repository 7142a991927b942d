// The NUMA levels of the scheduling domains on a machine of two nodes
// (two processors each): one level per distance, its flags and balancing
// figures, each processor's chain from its node up to both nodes, the
// overlapping groups with their shared capacity and balance masks, the
// masks following hot-plug, and NUMA balancing moving a task to the node
// that holds its memory.
#include <asm/numa.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/nodemask.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <trace/events/sched.h>

#include "fair_internal.h"
#include "sched.h"
#include "sync_ktest.h"
#include "topology.h"

namespace {

// Both nodes with processors online, else the reason to skip.
const char *two_node_machine()
{
	if (nr_node_ids < 2 || cpumask_empty(cpumask_of_node(0)) || cpumask_empty(cpumask_of_node(1)))
		return "needs two nodes with processors";
	return nullptr;
}

// cpu's top domain (under RCU sched).
struct sched_domain *top_domain(unsigned int cpu)
{
	struct sched_domain *sd = rcu_dereference_sched(cpu_rq(cpu)->sd);
	while (sd && sd->parent)
		sd = sd->parent;
	return sd;
}

constexpr int numa_level_flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_NUMA | SD_SERIALIZE | SD_OVERLAP;
constexpr int near_only_flags = SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE;

// Every active processor's top domain is the NUMA level with the fields
// a level at distance d gets.
void expect_numa_level_fields(struct ktest *__kt, int d)
{
	RcuReadGuard rcu;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_active_mask) {
		struct sched_domain *sd = top_domain(cpu);
		KT_ASSERT(sd);
		KT_EXPECT_STREQ(sd->name, "NUMA");
		KT_EXPECT_EQ(sd->flags & numa_level_flags, numa_level_flags);
		KT_EXPECT_EQ(sd->flags & near_only_flags, d > 30 ? 0 : near_only_flags);
		KT_EXPECT(!(sd->flags & SD_PREFER_SIBLING));
		KT_EXPECT_EQ(sd->busy_idx, 3U);
		KT_EXPECT_EQ(sd->idle_idx, 2U);
		KT_EXPECT_EQ(sd->cache_nice_tries, 2U);
		KT_EXPECT(per_cpu(sd_numa, cpu) == sd);
	}
}

} // namespace

KTEST(sched_numa, one_level_per_distance_from_node_zero)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	KT_EXPECT_EQ(sched_domains_numa_levels, 1);
	KT_ASSERT(sched_domains_numa_distance);
	KT_EXPECT_EQ(sched_domains_numa_distance[0], node_distance(0, 1));
	KT_EXPECT_EQ(node_distance(0, 0), 10);
	// Within the one level each node reaches both.
	struct cpumask both;
	cpumask_or(&both, cpumask_of_node(0), cpumask_of_node(1));
	for (int node = 0; node < 2; node++)
		KT_EXPECT(cpumask_equal(sched_domains_numa_masks[0][node], &both));
	// The table ends with the NUMA level after the three of one node.
	int n = 0;
	while (sched_domain_topology[n].mask)
		n++;
	KT_ASSERT_EQ(n, 4);
	KT_EXPECT_STREQ(sched_domain_topology[2].name, "DIE");
	KT_EXPECT_STREQ(sched_domain_topology[3].name, "NUMA");
	KT_EXPECT_EQ(sched_domain_topology[3].flags, SDTL_OVERLAP);
	KT_EXPECT_EQ(sched_domain_topology[3].numa_level, 0);
	KT_EXPECT_EQ(sched_domain_topology[3].sd_flags(), SD_NUMA);
}

// Below the NUMA level a processor's chain stays within its node; the
// NUMA level spans both, and is the processor's sd_numa.
KTEST(sched_numa, chain_runs_from_the_node_to_both_nodes)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	cpuset_wait_for_hotplug();
	expect_numa_level_fields(__kt, sched_domains_numa_distance[0]);
	RcuReadGuard rcu;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_active_mask) {
		struct cpumask node_cpus;
		cpumask_and(&node_cpus, cpumask_of_node(cpu_to_node(static_cast<int>(cpu))), cpu_active_mask);
		struct sched_domain *numa = top_domain(cpu);
		KT_ASSERT(numa && numa->child);
		KT_EXPECT(cpumask_equal(sched_domain_span(numa), cpu_active_mask));
		KT_EXPECT(cpumask_equal(sched_domain_span(numa->child), &node_cpus));
		// The node's own level, or the one below it when the node's
		// level spanned no more and was left out, spreads over the
		// sibling groups first.
		KT_EXPECT(numa->child->flags & SD_PREFER_SIBLING);
		for (struct sched_domain *sd = numa->child; sd; sd = sd->child) {
			KT_EXPECT(!(sd->flags & (SD_NUMA | SD_OVERLAP | SD_SERIALIZE)));
			KT_EXPECT(cpumask_subset(sched_domain_span(sd), &node_cpus));
		}
	}
}

// Each NUMA domain's groups are the two nodes, its own first; a group's
// capacity record is the one every processor's group of the same node
// shares, and it balances for the processors of the domain.
KTEST(sched_numa, overlapping_groups_share_capacity_and_balance_masks)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	cpuset_wait_for_hotplug();
	RcuReadGuard rcu;
	struct sched_group_capacity *node_sgc[2] = {};
	unsigned int cpu;
	for_each_cpu(cpu, cpu_active_mask) {
		struct sched_domain *numa = top_domain(cpu);
		KT_ASSERT(numa);
		struct sched_group *sg = numa->groups;
		KT_ASSERT(sg);
		KT_EXPECT(cpumask_test_cpu(cpu, &sg->cpumask));
		int groups = 0;
		do {
			const int node = cpu_to_node(static_cast<int>(cpumask_first(&sg->cpumask)));
			struct cpumask node_cpus;
			cpumask_and(&node_cpus, cpumask_of_node(node), cpu_active_mask);
			KT_EXPECT(cpumask_equal(&sg->cpumask, &node_cpus));
			KT_EXPECT_EQ(sg->group_weight, cpumask_weight(&node_cpus));
			KT_EXPECT(cpumask_equal(&sg->sgc->cpumask, sched_domain_span(numa)));
			KT_EXPECT_EQ(group_balance_cpu(sg), cpumask_first(&node_cpus));
			if (!node_sgc[node])
				node_sgc[node] = sg->sgc;
			KT_EXPECT(sg->sgc == node_sgc[node]);
			groups++;
			sg = sg->next;
		} while (sg != numa->groups && groups < 8);
		KT_EXPECT_EQ(groups, 2);
	}
}

// Beyond a distance of 30 the level no longer places tasks at fork, exec
// or wake-up; at 30 or less it does.
KTEST(sched_numa, far_level_drops_placement_flags)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	const int was = sched_domains_numa_distance[0];
	constexpr int distances[] = {20, 30, 31, 40};
	for (int d : distances) {
		sched_domains_numa_distance[0] = d;
		{
			OnlineCpusGuard hotplug;
			rebuild_sched_domains_all();
		}
		expect_numa_level_fields(__kt, d);
	}
	sched_domains_numa_distance[0] = was;
	OnlineCpusGuard hotplug;
	rebuild_sched_domains_all();
}

// A processor going down leaves every NUMA mask; back up it returns.
KTEST(sched_numa, masks_follow_hotplug)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	const int victim = sync_ktest::pick_victim(cpu_online_mask);
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	const auto v = static_cast<unsigned>(victim);
	KT_ASSERT_EQ(cpu_down(v), 0);
	cpuset_wait_for_hotplug();
	for (int node = 0; node < nr_node_ids; node++)
		KT_EXPECT(!cpumask_test_cpu(v, sched_domains_numa_masks[0][node]));
	KT_ASSERT_EQ(cpu_up(v), 0);
	cpuset_wait_for_hotplug();
	for (int node = 0; node < nr_node_ids; node++)
		KT_EXPECT(cpumask_test_cpu(v, sched_domains_numa_masks[0][node]));
	expect_numa_level_fields(__kt, sched_domains_numa_distance[0]);
}

namespace {

struct numa_mover {
	struct completion done;
	unsigned int src_cpu;
	struct cpumask allowed; // src_cpu and node 1
	int ret;
	int node_before;
	int node_after;
	int preferred_after;
};

// Keeps one processor of node 1 busy until stopped, allowed also on the
// mover's processor so that the two may swap.
int spin_on_node1(void *)
{
	while (!kthread_should_stop())
		cond_resched();
	return 0;
}

// On node 0, with every fault recorded on node 1 and node 1 preferred,
// asks NUMA balancing to place this task until it is there. An empty
// address space of its own gives the scan figures.
int move_toward_memory(void *arg)
{
	auto *m = static_cast<numa_mover *>(arg);
	struct task_struct *p = current;
	m->ret = -ENOMEM;
	const size_t size = sizeof(*p->numa_faults_memory) * 8 * static_cast<size_t>(nr_node_ids);
	auto *faults = static_cast<unsigned long *>(kzalloc(size, GFP_KERNEL));
	struct mm_struct *mm = mm_alloc();
	if (faults && mm && set_cpus_allowed_ptr(p, cpumask_of(m->src_cpu)) == 0 &&
	    set_cpus_allowed_ptr(p, &m->allowed) == 0) {
		m->node_before = cpu_to_node(static_cast<int>(task_cpu(p)));
		use_mm(mm);
		p->numa_faults_memory = faults;
		p->numa_faults_cpu = faults + 2 * nr_node_ids;
		p->numa_faults_buffer_memory = faults + 4 * nr_node_ids;
		p->numa_faults_buffer_cpu = faults + 6 * nr_node_ids;
		faults[2 * 1 + 1] = 100; // private faults on node 1
		p->total_numa_faults = 100;
		sched_setnuma(p, 1);
		sync_ktest::yield_until([&] {
			m->ret = task_numa_migrate(p);
			if (cpu_to_node(static_cast<int>(task_cpu(p))) != 1)
				return false;
			if (m->ret == 0)
				return true;
			// The machine's own balancing took it to node 1 while it
			// yielded, not the attempt: back to node 0 and again.
			set_cpus_allowed_ptr(p, cpumask_of(m->src_cpu));
			set_cpus_allowed_ptr(p, &m->allowed);
			return false;
		});
		m->node_after = cpu_to_node(static_cast<int>(task_cpu(p)));
		m->preferred_after = p->numa_preferred_nid;
		sched_setnuma(p, -1);
		p->numa_faults_memory = p->numa_faults_cpu = nullptr;
		p->numa_faults_buffer_memory = p->numa_faults_buffer_cpu = nullptr;
		p->total_numa_faults = 0;
		unuse_mm(mm);
	}
	if (mm)
		mmput(mm);
	kfree(faults);
	complete(&m->done);
	return 0;
}

} // namespace

// Through the NUMA domain a task on node 0 whose memory is on node 1
// moves there: swapped with the busy task of a node-1 processor, or moved
// to a free one. Node 1 keeps room (a node without any is not searched).
KTEST(sched_numa, task_moves_to_the_node_of_its_memory)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	cpuset_wait_for_hotplug();
	numa_mover m = {};
	init_completion(&m.done);
	m.src_cpu = cpumask_first(cpumask_of_node(0));
	const unsigned int busy = cpumask_first(cpumask_of_node(1));
	struct task_struct *spinner = kthread_create(spin_on_node1, nullptr, "ktest-numa-spin");
	KT_ASSERT(!IS_ERR(spinner));
	struct cpumask both;
	cpumask_copy(&both, cpumask_of(busy));
	cpumask_set_cpu(m.src_cpu, &both);
	KT_EXPECT_EQ(set_cpus_allowed_ptr(spinner, cpumask_of(busy)), 0);
	wake_up_process(spinner);
	KT_EXPECT_EQ(set_cpus_allowed_ptr(spinner, &both), 0);
	cpumask_copy(&m.allowed, cpumask_of_node(1));
	cpumask_set_cpu(m.src_cpu, &m.allowed);
	struct task_struct *t = kthread_run(move_toward_memory, &m, "ktest-numa-move");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&m.done);
	kthread_stop(spinner);
	KT_EXPECT_EQ(m.node_before, 0);
	KT_EXPECT_EQ(m.ret, 0);
	KT_EXPECT_EQ(m.node_after, 1);
	KT_EXPECT_EQ(m.preferred_after, 1);
}

// A group or queue is regular while some task has no preferred node,
// remote while some task is away from its node, all otherwise.
KTEST(sched_numa, placement_classes_of_groups)
{
	struct case_row {
		unsigned int running, numa, preferred;
		enum fbq_type want;
	};
	constexpr case_row rows[] = {
		{3, 2, 2, fbq_type::regular},
		{3, 3, 2, fbq_type::remote},
		{3, 3, 3, fbq_type::all},
		{0, 0, 0, fbq_type::all},
	};
	for (const case_row &r : rows) {
		sched_balance::sg_lb_stats sgs = {};
		sgs.sum_nr_running = r.running;
		sgs.nr_numa_running = r.numa;
		sgs.nr_preferred_running = r.preferred;
		KT_EXPECT(fbq_classify_group(&sgs) == r.want);
	}
}

// Moving toward the node of more of a task's faults (or to its preferred
// node) improves locality; toward fewer (or off its preferred node)
// degrades it; outside a NUMA domain, or without statistics, neither.
KTEST(sched_numa, locality_of_a_move_between_nodes)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	auto *faults = static_cast<unsigned long *>(
		kzalloc(sizeof(unsigned long) * 8 * static_cast<size_t>(nr_node_ids), GFP_KERNEL));
	if (!p || !faults) {
		kfree(p);
		kfree(faults);
		KT_SKIP("no memory");
	}
	p->numa_preferred_nid = -1;
	struct sched_domain sd = {};
	sd.flags = SD_LOAD_BALANCE | SD_NUMA;
	struct lb_env env = {};
	env.sd = &sd;
	env.src_cpu = static_cast<int>(cpumask_first(cpumask_of_node(0)));
	env.dst_cpu = static_cast<int>(cpumask_first(cpumask_of_node(1)));
	KT_EXPECT(!migrate_improves_locality(p, &env));
	KT_EXPECT(!migrate_degrades_locality(p, &env));
	p->numa_faults_memory = faults;
	faults[2 * 1] = 30; // node 1 holds more of its memory
	faults[2 * 0] = 10;
	// An array alone is no statistics (an image after exec has one).
	KT_EXPECT(!migrate_improves_locality(p, &env));
	p->total_numa_faults = 40;
	KT_EXPECT(migrate_improves_locality(p, &env));
	KT_EXPECT(!migrate_degrades_locality(p, &env));
	// Leaving the preferred node degrades, whatever the faults say.
	p->numa_preferred_nid = 0;
	KT_EXPECT(migrate_improves_locality(p, &env));
	KT_EXPECT(migrate_degrades_locality(p, &env));
	faults[2 * 1] = 5;
	KT_EXPECT(!migrate_improves_locality(p, &env));
	KT_EXPECT(migrate_degrades_locality(p, &env));
	sd.flags = SD_LOAD_BALANCE;
	KT_EXPECT(!migrate_improves_locality(p, &env));
	KT_EXPECT(!migrate_degrades_locality(p, &env));
	kfree(faults);
	kfree(p);
}

// A task that must leave a processor it may not use (or one going down)
// is placed on the same node first, near its memory, when that node has a
// processor it may run on.
KTEST(sched_numa, fallback_processor_stays_on_the_node)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	if (!cpumask_subset(cpu_online_mask, &current->cpus_allowed))
		KT_SKIP("the test runner may not run everywhere");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int chosen;
		{
			RawSpinLockIrqSaveGuard pi(current->pi_lock);
			chosen = select_fallback_rq(static_cast<int>(cpu), current);
		}
		KT_EXPECT_EQ(cpu_to_node(chosen), cpu_to_node(static_cast<int>(cpu)));
	}
}

// The records of a NUMA move or swap between the nodes name the node of
// each processor, and the group of each task (0 for a task without one).
KTEST(sched_numa, move_and_swap_records_name_both_nodes)
{
	if (const char *why = two_node_machine())
		KT_SKIP(why);
	const int near = static_cast<int>(cpumask_first(cpumask_of_node(0)));
	const int far = static_cast<int>(cpumask_first(cpumask_of_node(1)));
	struct task_struct *p = current;
	KT_ASSERT(p->numa_group == nullptr);
	sched_move_task_template_record move = {};
	move.assign(p, near, far);
	KT_EXPECT_EQ(move.pid, p->pid);
	KT_EXPECT_EQ(move.tgid, p->tgid);
	KT_EXPECT_EQ(move.ngid, 0);
	KT_EXPECT_EQ(move.src_cpu, near);
	KT_EXPECT_EQ(move.src_nid, 0);
	KT_EXPECT_EQ(move.dst_cpu, far);
	KT_EXPECT_EQ(move.dst_nid, 1);
	sched_swap_numa_record swap = {};
	swap.assign(p, far, p, near);
	KT_EXPECT_EQ(swap.src_nid, 1);
	KT_EXPECT_EQ(swap.dst_nid, 0);
	KT_EXPECT_EQ(swap.src_ngid, 0);
	KT_EXPECT_EQ(swap.dst_ngid, 0);
	KT_EXPECT_EQ(swap.src_cpu, far);
	KT_EXPECT_EQ(swap.dst_cpu, near);
}

// Exec drops a live task's statistics by zeroing them in place: another
// processor may be reading the array with only a reference to the task.
// Freeing the task frees the array.
KTEST(sched_numa, exec_zeroes_the_statistics_and_freeing_releases_them)
{
	struct task_struct *self = current;
	if (self->numa_faults_memory || self->numa_group)
		KT_SKIP("the test runner has NUMA statistics of its own");
	const size_t entries = 8 * static_cast<size_t>(nr_node_ids);
	auto *faults = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long) * entries, GFP_KERNEL));
	auto *dead = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	auto *dead_faults = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long) * entries, GFP_KERNEL));
	if (!faults || !dead || !dead_faults) {
		kfree(faults);
		kfree(dead);
		kfree(dead_faults);
		KT_SKIP("no memory");
	}
	for (size_t i = 0; i < entries; i++)
		faults[i] = i + 1;
	self->numa_faults_memory = faults;
	self->numa_faults_cpu = faults + 2 * nr_node_ids;
	self->numa_faults_buffer_memory = faults + 4 * nr_node_ids;
	self->numa_faults_buffer_cpu = faults + 6 * nr_node_ids;
	self->total_numa_faults = 3;
	self->numa_faults_locality[0] = self->numa_faults_locality[1] = 5;
	task_numa_free(self);
	KT_EXPECT(self->numa_faults_memory == faults);
	KT_EXPECT(self->numa_faults_buffer_cpu == faults + 6 * nr_node_ids);
	KT_EXPECT_EQ(self->total_numa_faults, 0UL);
	KT_EXPECT_EQ(self->numa_faults_locality[0] + self->numa_faults_locality[1], 0UL);
	size_t nonzero = 0;
	for (size_t i = 0; i < entries; i++)
		nonzero += faults[i] != 0;
	KT_EXPECT_EQ(nonzero, 0UL);
	self->numa_faults_memory = self->numa_faults_cpu = nullptr;
	self->numa_faults_buffer_memory = self->numa_faults_buffer_cpu = nullptr;
	kfree(faults);

	// A task being freed is never the running one.
	dead->numa_faults_memory = dead_faults;
	dead->numa_faults_buffer_cpu = dead_faults + 6 * nr_node_ids;
	task_numa_free(dead);
	KT_EXPECT(dead->numa_faults_memory == nullptr);
	KT_EXPECT(dead->numa_faults_buffer_cpu == nullptr);
	kfree(dead);
}
