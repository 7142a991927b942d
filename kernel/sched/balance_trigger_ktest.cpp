// When balancing runs: the cap on every balance interval follows the
// online processors, the new-idle costs decay once a second under the
// periodic balance, a processor that idles less than a balance costs does
// no new-idle balance, and a processor counts out of its package's busy
// processors while its tick may stop.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>

#include "sched.h"
#include "sync_ktest.h"

namespace {

unsigned long expected_cap()
{
	return static_cast<unsigned long>(HZ) * num_online_cpus() / 10;
}

// Sets the migration-cost setting for a scope.
class MigrationCost {
public:
	explicit MigrationCost(int cost) : saved_(READ_ONCE(sysctl_sched_migration_cost))
	{
		WRITE_ONCE(sysctl_sched_migration_cost, static_cast<unsigned int>(cost));
	}
	~MigrationCost() { WRITE_ONCE(sysctl_sched_migration_cost, saved_); }
	MigrationCost(const MigrationCost &) = delete;
	MigrationCost &operator=(const MigrationCost &) = delete;

private:
	unsigned int saved_;
};

} // namespace

KTEST(sched_balance, the_balance_interval_cap_follows_the_online_processors)
{
	cpuset_wait_for_hotplug();
	KT_EXPECT_EQ(READ_ONCE(max_load_balance_interval), expected_cap());
	const int victim = sync_ktest::pick_victim(cpu_online_mask);
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	const unsigned int online = num_online_cpus();
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	KT_EXPECT_EQ(num_online_cpus(), online - 1);
	KT_EXPECT_EQ(READ_ONCE(max_load_balance_interval), expected_cap());
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	KT_EXPECT_EQ(READ_ONCE(max_load_balance_interval), static_cast<unsigned long>(HZ) * online / 10);
}

// A chain of two domains that balance nothing (no SD_LOAD_BALANCE): the
// periodic balance only decays their costs, and the run queue it is given
// is a stand-in, so that the live one keeps its figures.
KTEST(sched_balance, new_idle_costs_decay_once_a_second_under_the_periodic_balance)
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	auto *sd = static_cast<struct sched_domain *>(kzalloc(2 * sizeof(struct sched_domain), GFP_KERNEL));
	KT_ASSERT(rq && sd);
	sd[0].parent = &sd[1];
	sd[1].child = &sd[0];
	struct row {
		int migration_cost;
		u64 lower, upper;	   // costs before
		long decay_due;		   // jiffies from now of the upper's next decay
		u64 lower_after, upper_after;
		u64 rq_cost;		   // the run queue's largest cost after
	};
	const row rows[] = {
		// Both due: 253/256 each, and the run queue's cost is their sum.
		{500000, 1000000, 2000000, -1, 988281, 1976562, 988281 + 1976562},
		// The sum is below the migration cost: that floors it.
		{500000, 1000, 2000, -1, 988, 1976, 500000},
		// The upper one decayed a moment ago: only the lower decays,
		// the sum counts the upper as it is.
		{500000, 1000000, 2000000, HZ, 988281, 2000000, 988281 + 2000000},
		// Always hot: the measurement alone, however small.
		{-1, 1000, 2000, -1, 988, 1976, 988 + 1976},
	};
	for (const row &r : rows) {
		MigrationCost cost(r.migration_cost);
		rq->cpu = raw_smp_processor_id();
		rq->max_idle_balance_cost = 7;
		rq->next_balance = jiffies + 100;
		const unsigned long now = jiffies;
		sd[0].max_newidle_lb_cost = r.lower;
		sd[0].next_decay_max_lb_cost = now - 1;
		sd[1].max_newidle_lb_cost = r.upper;
		sd[1].next_decay_max_lb_cost = now + r.decay_due;
		{
			PreemptDisableGuard domains;
			rebalance_domain_chain(rq, &sd[0], CPU_IDLE);
		}
		KT_EXPECT_EQ(sd[0].max_newidle_lb_cost, r.lower_after);
		KT_EXPECT_EQ(sd[1].max_newidle_lb_cost, r.upper_after);
		KT_EXPECT_EQ(rq->max_idle_balance_cost, r.rq_cost);
		// The next decay is a second after this one.
		KT_EXPECT(time_after_eq(sd[0].next_decay_max_lb_cost, now + HZ));
		KT_EXPECT(time_before_eq(sd[0].next_decay_max_lb_cost, jiffies + HZ));
		// No domain balances: its next balance time stays.
		KT_EXPECT_EQ(rq->next_balance, now + 100);

		// At once again: nothing is due, nothing changes.
		rq->max_idle_balance_cost = 7;
		{
			PreemptDisableGuard domains;
			rebalance_domain_chain(rq, &sd[0], CPU_IDLE);
		}
		KT_EXPECT_EQ(sd[0].max_newidle_lb_cost, r.lower_after);
		KT_EXPECT_EQ(rq->max_idle_balance_cost, 7ULL);
	}
	kfree(sd);
	kfree(rq);
}

namespace {

// One new-idle balance of this processor's run queue with the given
// average idle time and every domain's recent cost set to domain_cost;
// what it did is read back and everything restored. Balancing is seen by
// the domains' own bookkeeping: a balance that ran measured its cost or
// reset the failure count it found set.
struct newidle_outcome {
	bool balanced_any;
	unsigned long next_balance;
	unsigned long lowest_due; // the lowest domain's last balance + interval
	unsigned long started;	  // jiffies
};

constexpr unsigned int FAILED_SENTINEL = 1000;
constexpr unsigned int MAX_DOMAINS = 8;

newidle_outcome try_newidle_balance(u64 avg_idle, u64 domain_cost)
{
	newidle_outcome out = {};
	struct rq *rq = this_rq();
	RawSpinLockIrqSaveGuard guard(rq->lock);
	u64 saved_cost[MAX_DOMAINS];
	unsigned int saved_failed[MAX_DOMAINS];
	unsigned int saved_interval[MAX_DOMAINS];
	unsigned int n = 0;
	struct sched_domain *sd;
	for_each_domain(rq->cpu, sd) {
		if (n == MAX_DOMAINS)
			break;
		saved_cost[n] = sd->max_newidle_lb_cost;
		saved_failed[n] = sd->nr_balance_failed;
		saved_interval[n] = sd->balance_interval;
		sd->max_newidle_lb_cost = domain_cost;
		sd->nr_balance_failed = FAILED_SENTINEL;
		n++;
	}
	const u64 saved_avg_idle = rq->avg_idle;
	const u64 saved_max_cost = rq->max_idle_balance_cost;
	const u64 saved_stamp = rq->idle_stamp;
	out.started = jiffies;
	rq->next_balance = out.started + 10 * HZ;
	rq->avg_idle = avg_idle;
	idle_balance(rq);
	out.next_balance = rq->next_balance;
	unsigned int i = 0;
	for_each_domain(rq->cpu, sd) {
		if (i == n)
			break;
		if (i == 0) {
			unsigned long interval = msecs_to_jiffies(sd->balance_interval);
			interval = sched_balance::clamp_balance_interval(interval, max_load_balance_interval);
			out.lowest_due = sd->last_balance + interval;
		}
		if (sd->max_newidle_lb_cost != domain_cost || sd->nr_balance_failed != FAILED_SENTINEL)
			out.balanced_any = true;
		sd->max_newidle_lb_cost = saved_cost[i];
		sd->nr_balance_failed = saved_failed[i];
		sd->balance_interval = saved_interval[i];
		i++;
	}
	rq->avg_idle = saved_avg_idle;
	rq->max_idle_balance_cost = saved_max_cost;
	rq->idle_stamp = saved_stamp;
	return out;
}

} // namespace

// The balance is skipped when the processor idles on average less than
// the migration cost (or every task is hot: -1, which read as an unsigned
// number of ns would let a long idler balance), and stops at a domain
// whose recent cost would not fit the idle time. A skipped balance only
// brings the next periodic balance forward to the lowest domain's.
KTEST(sched_balance, new_idle_balance_is_skipped_when_the_processor_idles_less_than_it_costs)
{
	KtestStayOnProcessor pinned;
	{
		PreemptDisableGuard domains;
		if (!rcu_dereference_sched(this_rq()->sd))
			KT_SKIP("this processor has no domain");
	}
	constexpr u64 long_idle = 10ULL * 1000 * 1000 * 1000; // 10 s, above 2^32 ns
	struct row {
		const char *what;
		int migration_cost;
		u64 avg_idle;
		u64 domain_cost;
		bool balances;
	};
	const row rows[] = {
		{"idles less than the cost", 500000, 499999, 0, false},
		{"every task hot", -1, long_idle, 0, false},
		{"each domain costs more than the idle time", 500000, long_idle, long_idle + 1, false},
		{"idles long, domains cheap", 500000, long_idle, 0, true},
		{"no migration cost", 0, 0, 0, true},
	};
	for (const row &r : rows) {
		MigrationCost cost(r.migration_cost);
		const newidle_outcome out = try_newidle_balance(r.avg_idle, r.domain_cost);
		if (r.balances)
			KT_EXPECT(out.balanced_any);
		else
			KT_EXPECT(!out.balanced_any);
		// Brought forward from 10 s to a second at most, and to the
		// lowest domain's due time when that comes first.
		KT_EXPECT(time_before_eq(out.next_balance, out.started + HZ) ||
			  time_before_eq(out.next_balance, jiffies + HZ));
		if (!r.balances)
			KT_EXPECT(time_before_eq(out.next_balance, out.lowest_due));
	}
}

namespace {

// Whether the busy count of cpu's sd_busy group agrees with the marks of
// the group's processors, each in its own sd_busy domain. Preemption off.
bool busy_count_matches_marks(const struct sched_domain *sd)
{
	int marked_idle = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &sd->groups->cpumask) {
		const struct sched_domain *own = rcu_dereference_sched(per_cpu(sd_busy, cpu));
		if (own && own->groups->sgc == sd->groups->sgc && READ_ONCE(own->nohz_idle))
			marked_idle++;
	}
	return atomic_read(&sd->groups->sgc->nr_busy_cpus) ==
	       static_cast<int>(sd->groups->group_weight) - marked_idle;
}

// Waits (busy, a tick at most) for this processor's next tick, which
// finds it running the test and marks it busy again.
bool wait_for_busy_mark(const struct sched_domain *sd)
{
	const unsigned long limit = jiffies + 20 * HZ;
	while (READ_ONCE(sd->nohz_idle) && time_before(jiffies, limit))
		cpu_relax();
	return !READ_ONCE(sd->nohz_idle);
}

// The other processors of the group come and go meanwhile: the count
// agrees with the marks on some look.
bool wait_for_consistent_count(const struct sched_domain *sd)
{
	const unsigned long limit = jiffies + 20 * HZ;
	while (!busy_count_matches_marks(sd)) {
		if (time_after(jiffies, limit))
			return false;
		cpu_relax();
	}
	return true;
}

} // namespace

// A processor counts out of its package's busy processors when it goes
// idle with the tick allowed to stop, once however often it says so, and
// back in at its first busy tick; the count always agrees with the marks.
// Its own suite: only a machine of several packages has the domain.
KTEST(sched_packages, a_processor_counts_out_of_its_packages_busy_ones_while_idle)
{
	KtestStayOnProcessor pinned;
	PreemptDisableGuard domains;
	struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_busy, pinned.cpu()));
	if (!sd)
		KT_SKIP("no domain above this processor's last-level cache");
	// It may have idled just before the test ran.
	KT_ASSERT(wait_for_busy_mark(sd));
	KT_EXPECT(wait_for_consistent_count(sd));
	set_cpu_sd_state_idle();
	KT_EXPECT_EQ(READ_ONCE(sd->nohz_idle), 1);
	set_cpu_sd_state_idle();
	KT_EXPECT_EQ(READ_ONCE(sd->nohz_idle), 1);
	KT_EXPECT(wait_for_consistent_count(sd));
	KT_EXPECT(wait_for_busy_mark(sd));
	KT_EXPECT(wait_for_consistent_count(sd));
	set_cpu_sd_state_busy();
	KT_EXPECT_EQ(READ_ONCE(sd->nohz_idle), 0);
	KT_EXPECT(wait_for_consistent_count(sd));
}

namespace {

// The mark of cpu's own sd_busy domain: -1 without one.
int busy_mark_of(unsigned int cpu)
{
	PreemptDisableGuard domains;
	const struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_busy, cpu));
	return sd ? READ_ONCE(sd->nohz_idle) : -1;
}

// Waits (sleeping a tick between looks) until cpu's mark is `mark`, within
// a ceiling far beyond any load.
bool wait_for_mark(unsigned int cpu, int mark)
{
	const unsigned long limit = jiffies + 120 * HZ;
	while (busy_mark_of(cpu) != mark) {
		if (time_after(jiffies, limit))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

int spin_until_stopped(void *arg)
{
	auto *seen = static_cast<int *>(arg);
	while (!kthread_should_stop()) {
		__atomic_store_n(seen, raw_smp_processor_id(), __ATOMIC_RELEASE);
		cond_resched();
	}
	return 0;
}

} // namespace

// Another processor of this one's package: its idle loop counts it out,
// the first tick that finds it running a task counts it back in, and its
// next idle period out again.
KTEST(sched_packages, a_processor_counts_out_in_its_idle_loop_and_back_in_at_a_busy_tick)
{
	KtestStayOnProcessor pinned;
	unsigned int sibling = static_cast<unsigned>(nr_cpu_ids);
	{
		PreemptDisableGuard domains;
		const struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_busy, pinned.cpu()));
		if (!sd)
			KT_SKIP("no domain above this processor's last-level cache");
		unsigned int cpu;
		for_each_cpu(cpu, &sd->groups->cpumask) {
			if (cpu != pinned.cpu() && cpu_online(cpu) && sibling == static_cast<unsigned>(nr_cpu_ids))
				sibling = cpu;
		}
	}
	if (sibling == static_cast<unsigned>(nr_cpu_ids))
		KT_SKIP("alone in its package");
	KT_ASSERT(wait_for_mark(sibling, 1));

	int seen = -1;
	struct task_struct *t = kthread_create(spin_until_stopped, &seen, "ktest-busy");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	kthread_bind(t, sibling);
	wake_up_process(t);
	// Another task's tick there may count it in before the spinner has
	// run: wait for the spinner first, which then keeps it busy.
	const unsigned long limit = jiffies + 120 * HZ;
	while (__atomic_load_n(&seen, __ATOMIC_ACQUIRE) != static_cast<int>(sibling) && time_before(jiffies, limit))
		schedule_timeout_uninterruptible(1);
	const bool ran_there = __atomic_load_n(&seen, __ATOMIC_ACQUIRE) == static_cast<int>(sibling);
	const bool busy = wait_for_mark(sibling, 0);
	kthread_stop(t);
	put_task_struct(t);
	KT_EXPECT(ran_there);
	KT_EXPECT(busy);
	KT_EXPECT(wait_for_mark(sibling, 1));
}
