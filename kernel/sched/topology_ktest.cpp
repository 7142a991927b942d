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
#include <varno/smp.h>

#include "sched.h"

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

// With the cpusets' default (one partition of every active processor):
// the active processors share one domain spanning exactly them, every
// other processor is in the default domain, and the budgets of the
// domain's queues add up to one global budget each.
void expect_domains_follow_active_processors(struct ktest *__kt)
{
	const unsigned int first = cpumask_first(cpu_active_mask);
	const rd_view active = view_of(first);
	KT_EXPECT(active.rd != &def_root_domain);
	KT_EXPECT(cpumask_equal(&active.span, cpu_active_mask));
	KT_EXPECT(cpumask_equal(&active.online, cpu_active_mask));
	u64 budgets = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const rd_view v = view_of(cpu);
		if (cpu_active(cpu)) {
			KT_EXPECT(v.rd == active.rd);
			budgets += v.rt_runtime;
		} else {
			KT_EXPECT(v.rd == &def_root_domain);
			KT_EXPECT(!cpumask_intersects(&v.span, cpu_active_mask));
		}
	}
	if (def_rt_bandwidth.rt_runtime != RUNTIME_INF)
		KT_EXPECT_EQ(budgets, cpumask_weight(cpu_active_mask) * def_rt_bandwidth.rt_runtime);
}

// The highest online processor other than 0, or -1.
int pick_victim()
{
	int victim = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != 0)
			victim = static_cast<int>(cpu);
	}
	return victim;
}

} // namespace

KTEST(sched_topology, each_run_queues_root_domain_follows_hotplug)
{
	cpuset_wait_for_hotplug();
	expect_domains_follow_active_processors(__kt);
	const int victim = pick_victim();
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
	const int victim = pick_victim();
	if (victim < 0) {
		// Processor 0 alone, whatever else is possible.
		const rd_view alone = view_of(0);
		KT_EXPECT(cpumask_equal(&alone.span, cpumask_of(0)));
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
	if (num_online_cpus() == 1) {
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
	struct sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = dl_hold_runtime;
	attr.sched_deadline = dl_hold_period;
	attr.sched_period = dl_hold_period;
	h->result = sched_setattr(current, &attr);
	complete(&h->ready);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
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
	const int victim = pick_victim();
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	const unsigned int cpus = cpumask_weight(cpu_active_mask);
	const u64 limit = view_of(0).rd->dl_bw.bw;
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
