// The arithmetic of load balancing against hand-worked tables: the load
// to move between two groups (with the small-imbalance fix), when a
// domain counts as balanced, how many tasks a group runs at full speed,
// and when a task is cache hot.
#include <gtest/gtest.h>

#include "../../kernel/sched/balance_stats.h"

namespace {

using sched_balance::sd_lb_stats;
using sched_balance::sg_lb_stats;

// The figures of one group that the imbalance reads.
struct group_figures {
	unsigned long avg_load;
	unsigned long load_per_task;
	unsigned long capacity;
	unsigned int nr_running;
	unsigned int capacity_factor;
	int group_imb;
};

sg_lb_stats stats_of(const group_figures &g)
{
	sg_lb_stats s = {};
	s.avg_load = g.avg_load;
	s.load_per_task = g.load_per_task;
	s.group_capacity = g.capacity;
	s.sum_nr_running = g.nr_running;
	s.group_capacity_factor = g.capacity_factor;
	s.group_imb = g.group_imb;
	return s;
}

struct imbalance_case {
	const char *name;
	group_figures busiest;
	group_figures local;
	unsigned long domain_avg;
	unsigned long dst_load_per_task;
	unsigned long expected;
};

const imbalance_case imbalance_cases[] = {
	// Three nice-0 tasks against one: move one task's load.
	{"three_against_one", {3072, 1024, 1024, 3, 1, 0}, {1024, 1024, 1024, 1, 1, 0}, 2048, 1024, 1024},
	// Two equal groups: nothing to move, and moving one would not help.
	{"equal_groups", {1024, 1024, 1024, 1, 1, 0}, {1024, 1024, 1024, 1, 1, 0}, 1024, 1024, 0},
	// Two against one: the plain imbalance (512) is below a task, and
	// moving one evens the pair out: the small fix asks for one task.
	{"two_against_one", {2048, 1024, 1024, 2, 1, 0}, {1024, 1024, 1024, 1, 1, 0}, 1536, 1024, 1024},
	// A heavy single task on a group of one: without affinity trouble
	// the bound by excess tasks is 0 and the small fix moves the task.
	{"one_heavy_task", {4096, 4096, 1024, 1, 1, 0}, {0, 0, 1024, 0, 1, 0}, 2048, 0, 4096},
	// The same group made uneven by affinity: its load per task is cut
	// to the average and no excess bound applies.
	{"one_heavy_task_affinity_imbalanced", {4096, 4096, 1024, 1, 1, 1}, {0, 0, 1024, 0, 1, 0}, 2048, 0, 2048},
	// Close groups: the small fix finds no gain and keeps the plain
	// imbalance.
	{"close_groups_keep_the_plain_imbalance", {1100, 550, 1024, 2, 1, 0}, {1000, 1000, 1024, 1, 1, 0}, 1050,
	 1000, 50},
	// A larger local group with a heavy task: moving one of the
	// busiest's tasks raises the throughput, so one task's load moves.
	{"moving_one_raises_throughput", {2048, 1024, 1024, 2, 1, 0}, {1200, 2048, 2048, 1, 2, 0}, 1482, 2048, 1024},
	// Five tasks on two processors against two idle ones.
	{"five_on_two_against_two_idle", {2560, 1024, 2048, 5, 2, 0}, {0, 0, 2048, 0, 2, 0}, 1280, 0, 2560},
};

class CalculateImbalance : public ::testing::TestWithParam<imbalance_case> {};

TEST_P(CalculateImbalance, MovesTheWorkedOutLoad)
{
	const imbalance_case &c = GetParam();
	sd_lb_stats sds = {};
	sds.busiest_stat = stats_of(c.busiest);
	sds.local_stat = stats_of(c.local);
	sds.avg_load = c.domain_avg;
	EXPECT_EQ(sched_balance::calculate_imbalance(sds, c.dst_load_per_task), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CalculateImbalance, ::testing::ValuesIn(imbalance_cases),
			 [](const ::testing::TestParamInfo<imbalance_case> &info) { return info.param.name; });

// The local group's load per task is the destination's own when it runs
// nothing, and the bound by excess tasks does not limit a group that runs
// fewer tasks than its factor (the difference is a 32-bit one).
TEST(FixSmallImbalance, AnEmptyLocalGroupTakesTheDestinationsLoadPerTask)
{
	sd_lb_stats sds = {};
	sds.busiest_stat = stats_of({2048, 1024, 1024, 2, 1, 0});
	sds.local_stat = stats_of({0, 0, 1024, 0, 1, 0});
	sched_balance::fix_small_imbalance(sds, 333, 0);
	EXPECT_EQ(sds.local_stat.load_per_task, 333u);
}

TEST(CalculateImbalance, FewerTasksThanTheFactorDoNotBoundThePull)
{
	// Busiest runs one task on a group that could run two (as with
	// asymmetric packing): with a non-wrapping difference the bound
	// would be 0 and only the small fix could move anything.
	sd_lb_stats sds = {};
	sds.busiest_stat = stats_of({3000, 1000, 2048, 1, 2, 0});
	sds.local_stat = stats_of({0, 0, 1024, 0, 1, 0});
	sds.avg_load = 2000;
	// min(1000 * 2048, 2000 * 1024) / 1024 = 2000, above one task.
	EXPECT_EQ(sched_balance::calculate_imbalance(sds, 0), 2000u);
}

struct balanced_case {
	const char *name;
	cpu_idle_type idle;
	unsigned long busiest_avg, local_avg, domain_avg;
	unsigned int busiest_idle_cpus, local_idle_cpus;
	unsigned int busiest_nr, busiest_weight;
	int busiest_imb;
	int local_free, busiest_free;
	bool balanced;
};

const balanced_case balanced_cases[] = {
	{"affinity_imbalance_forces", CPU_NOT_IDLE, 1000, 1000, 1000, 0, 0, 2, 1, 1, 0, 0, false},
	{"newly_idle_with_room_forces", CPU_NEWLY_IDLE, 1000, 1000, 1000, 0, 1, 2, 1, 0, 1, 0, false},
	{"newly_idle_without_room_is_judged", CPU_NEWLY_IDLE, 1000, 1000, 1000, 0, 1, 2, 1, 0, 0, 0, true},
	{"local_as_busy_as_busiest", CPU_NOT_IDLE, 1500, 1500, 1400, 0, 0, 2, 1, 0, 0, 0, true},
	{"local_above_the_average", CPU_NOT_IDLE, 1500, 1300, 1200, 0, 0, 2, 1, 0, 0, 0, true},
	{"busy_within_the_percentage", CPU_NOT_IDLE, 1170, 1000, 1085, 0, 0, 2, 1, 0, 0, 0, true},
	{"busy_beyond_the_percentage", CPU_NOT_IDLE, 1171, 1000, 1085, 0, 0, 2, 1, 0, 0, 0, false},
	{"idle_leaves_a_group_with_idle_processors", CPU_IDLE, 2048, 0, 1024, 1, 0, 2, 2, 0, 0, 0, true},
	{"idle_pulls_from_a_group_with_waiting_tasks", CPU_IDLE, 3072, 0, 1024, 1, 0, 3, 2, 0, 0, 0, false},
	{"idle_pulls_when_not_fewer_idle", CPU_IDLE, 1100, 1000, 1050, 0, 0, 1, 1, 0, 0, 0, false},
};

class DomainIsBalanced : public ::testing::TestWithParam<balanced_case> {};

TEST_P(DomainIsBalanced, FollowsTheRules)
{
	const balanced_case &c = GetParam();
	sd_lb_stats sds = {};
	sds.avg_load = c.domain_avg;
	sds.busiest_stat.avg_load = c.busiest_avg;
	sds.busiest_stat.idle_cpus = c.busiest_idle_cpus;
	sds.busiest_stat.sum_nr_running = c.busiest_nr;
	sds.busiest_stat.group_weight = c.busiest_weight;
	sds.busiest_stat.group_imb = c.busiest_imb;
	sds.busiest_stat.group_has_free_capacity = c.busiest_free;
	sds.local_stat.avg_load = c.local_avg;
	sds.local_stat.idle_cpus = c.local_idle_cpus;
	sds.local_stat.group_has_free_capacity = c.local_free;
	EXPECT_EQ(sched_balance::domain_is_balanced(sds, c.idle, 117), c.balanced);
}

INSTANTIATE_TEST_SUITE_P(Table, DomainIsBalanced, ::testing::ValuesIn(balanced_cases),
			 [](const ::testing::TestParamInfo<balanced_case> &info) { return info.param.name; });

TEST(GroupCapacityFactor, CountsCoresAndWhatRealTimeWorkLeaves)
{
	struct row {
		unsigned int weight;
		unsigned long capacity, capacity_orig;
		bool smt;
		unsigned int factor;
	};
	const row rows[] = {
		{1, 1024, 1024, false, 1},  // one full processor
		{4, 4096, 4096, false, 4},  // four
		{2, 1178, 1178, true, 1},   // two threads of one core count once
		{1, 589, 589, true, 1},	    // one thread: rounds to none, but nine tenths are left
		{1, 589, 589, false, 0},    // the same outside a thread domain
		{1, 400, 1024, true, 0},    // real-time work took most of it
		{1, 1000, 1024, false, 1},  // real-time work took a little
		{2, 1100, 2048, false, 1},  // two processors with half left
		{2, 2048, 0, false, 0},	    // not measured: no division by zero
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::sg_capacity_factor(r.weight, r.capacity, r.capacity_orig, r.smt), r.factor)
			<< r.weight << " processors, capacity " << r.capacity << " of " << r.capacity_orig;
}

TEST(TaskCacheHot, WithinTheMigrationCostOfItsLastRun)
{
	struct row {
		const char *what;
		bool fair, buddy;
		unsigned long long now, exec_start;
		int cost;
		bool hot;
	};
	const row rows[] = {
		{"not fair (or the idle policy)", false, true, 100, 100, 500000, false},
		{"a buddy about to run", true, true, 10000000, 0, 0, true},
		{"cost -1: always hot", true, false, 10000000, 0, -1, true},
		{"cost 0: never hot", true, false, 100, 100, 0, false},
		{"ran 499999 ns ago", true, false, 1499999, 1000000, 500000, true},
		{"ran 500000 ns ago", true, false, 1500000, 1000000, 500000, false},
		{"clock behind its start", true, false, 1000000, 1000100, 500000, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::task_is_cache_hot(r.fair, r.buddy, r.now, r.exec_start, r.cost), r.hot)
			<< r.what;
}

TEST(MaxBalanceInterval, ATenthOfASecondPerOnlineProcessor)
{
	struct row {
		unsigned int online;
		unsigned long max;
	};
	const row rows[] = {{1, 25}, {2, 50}, {4, 100}, {64, 1600}};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::max_balance_interval(250, r.online), r.max) << r.online << " online";
}

TEST(BalanceInterval, StretchedWhileBusyAndKeptWithinTheCap)
{
	struct row {
		unsigned int balance_interval, busy_factor;
		bool busy;
		unsigned long ms;
	};
	const row rows[] = {
		{4, 32, false, 4},
		{4, 32, true, 128},
		{0, 32, true, 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::domain_interval_ms(r.balance_interval, r.busy_factor, r.busy), r.ms);
	// Jiffies: at least one, at most the cap.
	EXPECT_EQ(sched_balance::clamp_balance_interval(0, 25), 1UL);
	EXPECT_EQ(sched_balance::clamp_balance_interval(7, 25), 7UL);
	EXPECT_EQ(sched_balance::clamp_balance_interval(32, 25), 25UL);
	EXPECT_EQ(sched_balance::clamp_balance_interval(~0UL, 100), 100UL);
}

TEST(NewIdleCostDecay, About1PercentEachStepWithoutWrapping)
{
	struct row {
		unsigned long long cost, decayed;
	};
	const row rows[] = {
		{0, 0},
		{1, 0},
		{256, 253},
		{500000, 494140},			     // 500000 * 253 / 256
		{~0ULL, ~0ULL / 256 * 253 + 255 * 253 / 256}, // a huge written cost shrinks
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::decayed_newidle_cost(r.cost), r.decayed) << r.cost;
	// A minute of decays (one a second) takes off about 51%.
	unsigned long long cost = 1000000;
	for (int second = 0; second < 60; second++)
		cost = sched_balance::decayed_newidle_cost(cost);
	EXPECT_GT(cost, 480000ULL);
	EXPECT_LT(cost, 500000ULL);
}

TEST(NewIdleBalance, SkippedWhenTheProcessorIdlesLessThanItCosts)
{
	struct row {
		const char *what;
		unsigned long long avg_idle;
		int migration_cost;
		bool worth_it;
	};
	const row rows[] = {
		{"idles less than the cost", 499999, 500000, false},
		{"idles as long as the cost", 500000, 500000, true},
		{"cost 0: always", 0, 0, true},
		{"cost -1: every task is hot, never", ~0ULL, -1, false},
		{"another negative cost reads as 0", 0, -2, true},
		{"the largest cost", 0x7fffffffULL, 0x7fffffff, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::newidle_balance_worth_it(r.avg_idle, r.migration_cost), r.worth_it) << r.what;
}

TEST(NewIdleBalance, ADomainIsTriedOnlyWhileItsCostFitsTheIdleTimeLeft)
{
	struct row {
		unsigned long long avg_idle, cost_so_far, domain_cost;
		bool fits;
	};
	const row rows[] = {
		{1000000, 0, 0, true},
		{1000000, 400000, 600000, true},
		{1000000, 400000, 600001, false},
		{1000000, 0, ~0ULL, false},	      // a huge written cost does not wrap
		{~0ULL, ~0ULL - 1, 2, true},	      // the sum saturates rather than wraps
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::newidle_domain_fits(r.avg_idle, r.cost_so_far, r.domain_cost), r.fits)
			<< r.cost_so_far << " + " << r.domain_cost << " of " << r.avg_idle;
}

TEST(NewIdleBalance, TheRunQueuesCostFollowsItsDomainsNeverBelowTheMigrationCost)
{
	struct row {
		unsigned long long domains;
		int migration_cost;
		unsigned long long cost;
	};
	const row rows[] = {
		{0, 500000, 500000},
		{700000, 500000, 700000},
		{700000, -1, 700000}, // always hot: the measurement alone
		{0, -1, 0},
		{300, -5, 300},
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::idle_balance_cost(r.domains, r.migration_cost), r.cost);
}

TEST(AverageIdle, MovesAnEighthOfTheWayAndStaysBelowTwiceTheCost)
{
	struct row {
		unsigned long long avg, idle, max_cost, next;
	};
	const row rows[] = {
		{1000000, 1000000, 500000, 1000000},
		{1000000, 1800000, 500000, 1000000},  // 1.1 ms capped to 1 ms
		{1000000, 1800000, 5000000, 1100000},
		{1000000, 200000, 500000, 900000},    // shorter periods pull it down
		{800, 0, 500000, 700},
		{1000, 5000, ~0ULL, 1500},	      // twice a huge cost saturates
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::next_avg_idle(r.avg, r.idle, r.max_cost), r.next)
			<< r.avg << " after " << r.idle;
}

TEST(NoTickKick, WhenABusyProcessorHasWorkForTheIdleOnes)
{
	struct row {
		const char *what;
		sched_balance::nohz_kick_view view;
		bool kick;
	};
	// Fields: tickless processors, now, next no-tick balance, tasks here,
	// busy processors of sd_busy's group, first tickless of sd_asym, this.
	const row rows[] = {
		{"no tickless processor", {0, 100, 100, 5, 4, 0, 3}, false},
		{"before the next no-tick balance", {1, 99, 100, 5, 4, 0, 3}, false},
		{"due across the jiffies wrap", {1, 2, ~0UL - 1, 2, -1, ~0U, 3}, true},
		{"two tasks here", {1, 100, 100, 2, -1, ~0U, 3}, true},
		{"one task, no busy domain", {1, 100, 100, 1, -1, ~0U, 3}, false},
		{"one task, alone busy in its group", {1, 100, 100, 1, 1, ~0U, 3}, false},
		{"one task, another busy in its group", {1, 100, 100, 1, 2, ~0U, 3}, true},
		{"asymmetric packing, a lower one idle", {1, 100, 100, 1, 1, 1, 3}, true},
		{"asymmetric packing, only higher ones idle", {1, 100, 100, 1, 1, 5, 3}, false},
	};
	for (const row &r : rows)
		EXPECT_EQ(sched_balance::nohz_kick_wanted(r.view), r.kick) << r.what;
}

} // namespace
