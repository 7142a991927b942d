// Root domains follow the active processors: the run queues of one
// partition share a domain spanning only them, a processor going down
// leaves for the default domain, and real-time budget is lent only among
// the online queues of one domain. Deadline bandwidth admitted in a domain
// survives its replacement and holds a processor up that it needs.
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/pid.h>
#include <varno/slab.h>
#include <varno/smp.h>

#include "sched.h"
#include "sync_ktest.h"
#include "topology.h"

namespace {

struct rd_view {
	const struct root_domain *rd;
	struct cpumask span;
	struct cpumask online;
	u64 rt_runtime;
};

rd_view view_of(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	rd_view v;
	RawSpinLockIrqSaveGuard guard(rq->lock);
	v.rd = rq->rd;
	cpumask_copy(&v.span, &rq->rd->span);
	cpumask_copy(&v.online, &rq->rd->online);
	{
		RawSpinLockGuard rt_guard(rq->rt.rt_runtime_lock);
		v.rt_runtime = rq->rt.rt_runtime;
	}
	return v;
}

// With the cpusets' default (one partition of every active processor not
// isolated): those processors share one domain spanning exactly them,
// every other processor is in the default domain without domains, and
// the budgets of the shared domain's queues add up to one global budget
// each.
void expect_domains_follow_active_processors(struct ktest *__kt)
{
	struct cpumask balanced;
	cpumask_andnot(&balanced, cpu_active_mask, &cpu_isolated_map);
	KT_ASSERT(!cpumask_empty(&balanced));
	const rd_view shared = view_of(cpumask_first(&balanced));
	KT_EXPECT(shared.rd != &def_root_domain);
	KT_EXPECT(cpumask_equal(&shared.span, &balanced));
	KT_EXPECT(cpumask_equal(&shared.online, &balanced));
	u64 budgets = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const rd_view v = view_of(cpu);
		if (cpumask_test_cpu(cpu, &balanced)) {
			KT_EXPECT(v.rd == shared.rd);
			budgets += v.rt_runtime;
		} else {
			KT_EXPECT(v.rd == &def_root_domain);
			KT_EXPECT(!cpumask_intersects(&v.span, &balanced));
			RcuReadGuard rcu;
			KT_EXPECT(!rcu_dereference_sched(cpu_rq(cpu)->sd));
		}
	}
	if (def_rt_bandwidth.rt_runtime != RUNTIME_INF)
		KT_EXPECT_EQ(budgets, cpumask_weight(&balanced) * def_rt_bandwidth.rt_runtime);
}

} // namespace

KTEST(sched_topology, each_run_queues_root_domain_follows_hotplug)
{
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
	const int victim = sync_ktest::pick_victim(cpu_online_mask);
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	KT_EXPECT(view_of(static_cast<unsigned>(victim)).rd == &def_root_domain);
	KT_EXPECT_EQ(view_of(static_cast<unsigned>(victim)).rt_runtime, RUNTIME_INF);
	expect_domains_follow_active_processors(__kt);
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
}

// A queue that spent its budget borrows only from online processors of
// its own domain: alone in it (the others never started, or went down)
// it gets nothing; with a lender it may fill the whole period, and what
// it borrowed goes back when the lender leaves.
KTEST(sched_topology, real_time_budget_is_borrowed_only_within_the_root_domain)
{
	if (!sched_feat(SchedFeature::RT_RUNTIME_SHARE))
		KT_SKIP("real-time budget sharing is switched off");
	if (def_rt_bandwidth.rt_runtime == RUNTIME_INF ||
	    def_rt_bandwidth.rt_runtime >= static_cast<u64>(def_rt_bandwidth.rt_period))
		KT_SKIP("the real-time budget is not limited below the period");
	cpuset_wait_for_hotplug();
	const u64 budget = def_rt_bandwidth.rt_runtime;
	const u64 period = static_cast<u64>(def_rt_bandwidth.rt_period);
	const rd_view own = view_of(0);
	const int victim = sync_ktest::pick_victim(&own.online);
	if (victim < 0) {
		// Processor 0 alone in its domain, whatever else is possible
		// or online.
		KT_EXPECT(cpumask_equal(&own.span, cpumask_of(0)));
		KT_EXPECT(!sched_rt_borrow_runtime(0));
		KT_EXPECT_EQ(view_of(0).rt_runtime, budget);
		expect_domains_follow_active_processors(__kt);
		return;
	}
	KT_EXPECT(sched_rt_borrow_runtime(0));
	const u64 borrowed = view_of(0).rt_runtime;
	KT_EXPECT(borrowed > budget);
	KT_EXPECT(borrowed <= period);
	// Lending moves budget and makes none.
	expect_domains_follow_active_processors(__kt);
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
	const rd_view after = view_of(0);
	if (cpumask_weight(&after.online) == 1) {
		KT_EXPECT(!sched_rt_borrow_runtime(0));
		KT_EXPECT_EQ(view_of(0).rt_runtime, budget);
	}
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
}

namespace {

// A sleeping deadline task holding a reservation of runtime/period.
struct dl_holder {
	struct task_struct *task;
	struct completion ready;
	int result;
};

constexpr u64 dl_hold_runtime = 2500000; // ns
constexpr u64 dl_hold_period = 10000000; // ns

int hold_deadline(void *arg)
{
	auto *h = static_cast<struct dl_holder *>(arg);
	struct sched_attr attr = sync_ktest::deadline_attr(dl_hold_runtime, dl_hold_period);
	h->result = sched_setattr(current, &attr);
	complete(&h->ready);
	ktest_sleep_until_stopped();
	return 0;
}

u64 admission_limit_on(unsigned int cpu)
{
	RcuReadGuard rcu;
	struct dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
	RawSpinLockIrqSaveGuard guard(dl_b->lock);
	return dl_b->bw;
}

u64 admitted_on(unsigned int cpu)
{
	RcuReadGuard rcu;
	struct dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
	RawSpinLockIrqSaveGuard guard(dl_b->lock);
	return dl_b->total_bw;
}

} // namespace

// Reservations that need every processor of the domain refuse to let one
// go down (-EBUSY, the processor stays active), and a rebuilt domain still
// counts them; when they end the processor may go.
KTEST(sched_topology, admitted_deadline_bandwidth_survives_rebuilds_and_holds_processors_up)
{
	cpuset_wait_for_hotplug();
	const rd_view own = view_of(0);
	const int victim = sync_ktest::pick_victim(&own.online);
	if (victim < 0)
		KT_SKIP("needs a second online processor in the domain of processor 0");
	const unsigned int cpus = static_cast<unsigned>(dl_bw_cpus(0));
	const u64 limit = admission_limit_on(0);
	if (limit == RUNTIME_INF || limit == 0)
		KT_SKIP("deadline admission is not limited");
	const u64 before = admitted_on(0);
	const u64 one = to_ratio(dl_hold_period, dl_hold_runtime);
	constexpr int max_holders = 64;
	static struct dl_holder holders[max_holders];
	int n = 0;
	// Until the processors but one could no longer carry them.
	while (admitted_on(0) <= (cpus - 1) * limit && n < max_holders) {
		struct dl_holder *h = &holders[n];
		*h = {};
		init_completion(&h->ready);
		h->task = kthread_run(hold_deadline, h, "ktest_dlhold%d", n);
		KT_ASSERT(!IS_ERR(h->task));
		get_task_struct(h->task);
		n++;
		wait_for_completion(&h->ready);
		KT_ASSERT_EQ(h->result, 0);
	}
	KT_ASSERT(admitted_on(0) > (cpus - 1) * limit);
	KT_EXPECT_EQ(admitted_on(0), before + static_cast<u64>(n) * one);
	{
		// A rebuilt domain starts empty and is given what its tasks
		// hold.
		OnlineCpusGuard hotplug;
		partition_sched_domains(1, nullptr, nullptr);
	}
	KT_EXPECT_EQ(admitted_on(0), before + static_cast<u64>(n) * one);
	KT_EXPECT_EQ(cpu_down(static_cast<unsigned>(victim)), -EBUSY);
	KT_EXPECT(cpu_active(static_cast<unsigned>(victim)));
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
	for (int i = 0; i < n; i++) {
		kthread_stop(holders[i].task);
		put_task_struct(holders[i].task);
	}
	// A reservation goes back at its task's last switch, which may come
	// after kthread_stop has returned.
	while (admitted_on(0) != before)
		cond_resched();
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned>(victim)), 0);
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
}

// Isolated processors are in no partition, whatever the cpusets ask, and
// the first task keeps off them (unless every processor is isolated).
KTEST(sched_topology, isolated_processors_have_no_domain_and_the_first_task_avoids_them)
{
	if (!cpumask_intersects(&cpu_isolated_map, cpu_active_mask))
		KT_SKIP("no active processor is isolated");
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
	// The cpusets' own partitions name every processor of the top one.
	rebuild_sched_domains();
	expect_domains_follow_active_processors(__kt);
	struct cpumask non_isolated;
	cpumask_andnot(&non_isolated, cpu_possible_mask, &cpu_isolated_map);
	RcuReadGuard rcu;
	struct task_struct *init = find_task_by_vpid(1);
	KT_ASSERT(init);
	if (!cpumask_empty(&non_isolated))
		KT_EXPECT(!cpumask_intersects(&init->cpus_allowed, &cpu_isolated_map));
}

// The boot option's relax level applies to partitions that ask for none:
// wake-up and newly-idle balancing up to that level and no higher.
KTEST(sched_topology, the_boot_relax_level_shapes_partitions_without_their_own)
{
	if (default_relax_domain_level < 0)
		KT_SKIP("no relax level given at boot");
	cpuset_wait_for_hotplug();
	unsigned int cpu;
	RcuReadGuard rcu;
	for_each_online_cpu(cpu) {
		for (struct sched_domain *sd = rcu_dereference_sched(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
			const int flags = sd->flags & (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
			KT_EXPECT_EQ(flags, sd->level > default_relax_domain_level ? 0 : SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
		}
	}
}

// A new domain's intervals follow the number of processors of its level,
// and its first balance comes one minimum interval after the build; its
// figures follow the level's topology flags.
KTEST(sched_topology, a_new_domain_starts_at_its_minimum_interval_with_its_levels_figures)
{
	struct row {
		const char *name;
		int flags; // beyond those every level has
		unsigned int imbalance_pct;
		unsigned int smt_gain;
		unsigned int cache_nice_tries;
		unsigned int busy_idx;
		unsigned int idle_idx;
	};
	const row rows[] = {
		{"SMT", SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES, 110, 1178, 0, 0, 0},
		{"MC", SD_SHARE_PKG_RESOURCES, 117, 0, 1, 2, 0},
		{"DIE", SD_PREFER_SIBLING, 125, 0, 1, 2, 1},
	};
	constexpr int every_level = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
				    SD_WAKE_AFFINE;
	constexpr unsigned int weight = 6;
	auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
	KT_ASSERT(sd);
	for (int level = 0; level < 3; level++) {
		const row &r = rows[level];
		const struct sched_domain_topology_level &tl = sched_domain_topology[level];
		KT_ASSERT(tl.mask && tl.name);
		KT_EXPECT_STREQ(tl.name, r.name);
		*sd = {};
		sd_init(sd, tl, level, weight);
		KT_EXPECT_EQ(sd->level, level);
		KT_EXPECT_EQ(sd->min_interval, static_cast<unsigned long>(weight));
		KT_EXPECT_EQ(sd->max_interval, 2UL * weight);
		KT_EXPECT_EQ(sd->balance_interval, weight);
		KT_EXPECT_EQ(sd->busy_factor, 32U);
		KT_EXPECT_EQ(sd->flags, every_level | r.flags);
		KT_EXPECT_EQ(sd->imbalance_pct, r.imbalance_pct);
		KT_EXPECT_EQ(sd->smt_gain, r.smt_gain);
		KT_EXPECT_EQ(sd->cache_nice_tries, r.cache_nice_tries);
		KT_EXPECT_EQ(sd->busy_idx, r.busy_idx);
		KT_EXPECT_EQ(sd->idle_idx, r.idle_idx);
		KT_EXPECT_EQ(sd->newidle_idx, 0U);
		KT_EXPECT_EQ(sd->wake_idx, 0U);
		KT_EXPECT_EQ(sd->forkexec_idx, 0U);
	}
	kfree(sd);
}
