// The fair class's arithmetic: weight tables, fixed-point weighting against
// exact 128-bit arithmetic, periods and slices, placement against a queue's
// floor, and load tracking against a floating-point model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "sched_kernel.h"
#include <varno/sched/fair_tunables.h>

namespace {

TEST(SchedWeights, NiceZeroIsTheReference)
{
	EXPECT_EQ(prio_to_weight[20], 1024);
	EXPECT_EQ(prio_to_wmult[20], 4194304u);
}

TEST(SchedWeights, EachStepIsAboutAQuarter)
{
	for (int i = 1; i < 40; i++) {
		double ratio = static_cast<double>(prio_to_weight[i - 1]) / prio_to_weight[i];
		EXPECT_GT(ratio, 1.15) << "nice " << i - 20;
		EXPECT_LT(ratio, 1.35) << "nice " << i - 20;
	}
}

TEST(SchedWeights, InverseIsTwoToThe32OverTheWeight)
{
	for (int i = 0; i < 40; i++) {
		double exact = 4294967296.0 / prio_to_weight[i];
		EXPECT_LT(std::fabs(exact - prio_to_wmult[i]), 1.0)
			<< "row " << i << " weight " << prio_to_weight[i];
	}
}

// The steps of __calc_delta, written out with 128-bit arithmetic as a model.
uint64_t calc_delta_model(uint64_t delta, unsigned long weight, unsigned long lw_weight)
{
	uint64_t inv = lw_weight >= 0xffffffffUL ? 1 : lw_weight == 0 ? 0xffffffffUL : 0xffffffffUL / lw_weight;
	int shift = 32;
	unsigned __int128 fact = weight;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	fact = static_cast<uint32_t>(fact) * inv;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	return static_cast<uint64_t>((static_cast<unsigned __int128>(delta) * fact) >> shift);
}

TEST(SchedCalcDelta, MatchesExamples)
{
	// Nice 0 skips the multiplication: virtual time is real time.
	struct sched_entity nice0 = {};
	nice0.load = {1024, 0};
	EXPECT_EQ(calc_delta_fair(1000000, &nice0), 1000000u);
	struct sched_entity nice19 = {};
	nice19.load = {static_cast<unsigned long>(prio_to_weight[39]), prio_to_wmult[39]};
	EXPECT_EQ(calc_delta_fair(1000000, &nice19), 68266666u);
	// An inverse not yet computed is computed and cached.
	struct load_weight lw = {15, 0};
	EXPECT_EQ(__calc_delta(1000000, 1024, &lw), 68266666u);
	EXPECT_EQ(lw.inv_weight, 0xffffffffu / 15);
}

TEST(SchedCalcDelta, AgreesWith128BitReferenceAndExactRatio)
{
	std::mt19937_64 rng(12);
	const unsigned long weights[] = {3, 15, 335, 1024, 1277, 88761, 1024 * 40, 5000000,
					 0x1ffffffffUL};
	for (int round = 0; round < 20000; round++) {
		uint64_t delta = rng() >> (rng() % 40);
		unsigned long weight = weights[rng() % std::size(weights)];
		unsigned long lw_w = weights[rng() % std::size(weights)] + rng() % 4096;
		struct load_weight lw = {lw_w, 0};
		uint64_t got = __calc_delta(delta, weight, &lw);
		ASSERT_EQ(got, calc_delta_model(delta, weight, lw_w))
			<< delta << " " << weight << " " << lw_w;
		long double exact = static_cast<long double>(delta) * weight / lw_w;
		if (weight < 0xffffffffUL && lw_w < 0xffffffffUL && exact < 1e18L) {
			// The truncated inverse loses up to lw_w parts in 2^32 of
			// the result, the shifts up to two in 2^31, plus one unit.
			long double tolerance =
				exact * (static_cast<long double>(lw_w) / 4294967296.0L + 1e-9L) + 2;
			EXPECT_LE(std::fabs(static_cast<long double>(got) - exact), tolerance)
				<< delta << " " << weight << " " << lw_w;
		}
	}
}

TEST(SchedCalcDelta, ZeroAndHugeWeightsHaveDefinedInverses)
{
	struct load_weight zero = {0, 0};
	__calc_delta(1, 1024, &zero);
	EXPECT_EQ(zero.inv_weight, 0xffffffffu);
	struct load_weight huge = {0x100000000UL, 0};
	__calc_delta(1, 1024, &huge);
	EXPECT_EQ(huge.inv_weight, 1u);
}

struct FairQueue : ::testing::Test {
	struct cfs_rq cfs = {};
	struct sched_entity entities[16] = {};

	void SetUp() override
	{
		init_cfs_rq(&cfs);
		sysctl_sched_latency = 6000000;
		sysctl_sched_min_granularity = 750000;
		sched_nr_latency = 8;
	}

	// Queues an entity of the given weight the way the class does: in
	// the tree and counted in the queue's weight.
	struct sched_entity *queue(int i, unsigned long weight, uint64_t vruntime)
	{
		struct sched_entity *se = &entities[i];
		se->load = {weight, 0};
		se->vruntime = vruntime;
		se->cfs_rq = &cfs;
		__enqueue_entity(&cfs, se);
		se->on_rq = 1;
		update_load_add(&cfs.load, weight);
		cfs.nr_running++;
		return se;
	}
};

TEST_F(FairQueue, PeriodStretchesBeyondTheLatencyCount)
{
	const struct {
		unsigned long nr;
		uint64_t period;
	} cases[] = {{1, 6000000}, {8, 6000000}, {9, 6750000}, {20, 15000000}};
	for (auto c : cases)
		EXPECT_EQ(__sched_period(c.nr), c.period) << c.nr;
}

TEST_F(FairQueue, SliceIsTheWeightShareOfThePeriod)
{
	// Fixed-point shares: within a few nanoseconds of the exact ones.
	auto *a = queue(0, 1024, 0);
	auto *b = queue(1, 1024, 0);
	EXPECT_NEAR(sched_slice(&cfs, a), 3000000u, 4);
	auto *c = queue(2, 2048, 0);
	// 1024 of 4096 and 2048 of 4096 of 6 ms.
	EXPECT_NEAR(sched_slice(&cfs, b), 1500000u, 4);
	EXPECT_NEAR(sched_slice(&cfs, c), 3000000u, 4);
	// A virtual slice is the slice in the entity's own time.
	EXPECT_NEAR(sched_vslice(&cfs, c), 1500000u, 4);
}

TEST_F(FairQueue, SliceOfAnUnqueuedEntityCountsItAsAdded)
{
	queue(0, 1024, 0);
	struct sched_entity newcomer = {};
	newcomer.load = {1024, 0};
	newcomer.cfs_rq = &cfs;
	EXPECT_NEAR(sched_slice(&cfs, &newcomer), 3000000u, 4);
	// The queue's own weight is untouched.
	EXPECT_EQ(cfs.load.weight, 1024u);
}

TEST_F(FairQueue, NewEntityStartsOneVirtualSliceAfterTheFloor)
{
	struct sched_entity child = {};
	child.load = {1024, 0};
	child.cfs_rq = &cfs;
	cfs.min_vruntime = 100000000;
	place_entity(&cfs, &child, 1);
	// Alone on the queue: the whole latency, to a few nanoseconds.
	EXPECT_NEAR(child.vruntime, 100000000u + 6000000u, 4);
}

TEST_F(FairQueue, LongSleeperGetsHalfALatencyOfCredit)
{
	struct sched_entity sleeper = {};
	sleeper.load = {1024, 0};
	sleeper.vruntime = 5;
	cfs.min_vruntime = 100000000;
	place_entity(&cfs, &sleeper, 0);
	EXPECT_EQ(sleeper.vruntime, 100000000u - 3000000u);
}

TEST_F(FairQueue, ShortSleeperKeepsItsOwnVruntime)
{
	struct sched_entity sleeper = {};
	sleeper.load = {1024, 0};
	sleeper.vruntime = 99000000;
	cfs.min_vruntime = 100000000;
	place_entity(&cfs, &sleeper, 0);
	EXPECT_EQ(sleeper.vruntime, 99000000u);
}

TEST_F(FairQueue, PlacementComparesAcrossTheWrap)
{
	// The initial floor lies just below 2^64; an entity a little after
	// the wrap is ahead of it, not behind.
	struct sched_entity se = {};
	se.load = {1024, 0};
	se.vruntime = 10;
	uint64_t floor = cfs.min_vruntime;
	place_entity(&cfs, &se, 0);
	EXPECT_EQ(se.vruntime, 10u);
	se.vruntime = floor - 100000000;
	place_entity(&cfs, &se, 0);
	EXPECT_EQ(se.vruntime, floor - 3000000);
}

TEST_F(FairQueue, FloorFollowsTheLeftmostAndNeverFalls)
{
	cfs.min_vruntime = 1000;
	queue(0, 1024, 5000);
	queue(1, 1024, 3000);
	update_min_vruntime(&cfs);
	EXPECT_EQ(cfs.min_vruntime, 3000u);
	__dequeue_entity(&cfs, &entities[1]);
	update_min_vruntime(&cfs);
	EXPECT_EQ(cfs.min_vruntime, 5000u);
	// A smaller value arriving does not lower the floor.
	queue(2, 1024, 10);
	update_min_vruntime(&cfs);
	EXPECT_EQ(cfs.min_vruntime, 5000u);
}

TEST_F(FairQueue, EqualKeysRunInInsertionOrder)
{
	for (int i = 0; i < 5; i++)
		queue(i, 1024, 42);
	struct sched_entity *se = __pick_first_entity(&cfs);
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(se, &entities[i]);
		se = __pick_next_entity(se);
	}
	EXPECT_EQ(se, nullptr);
	EXPECT_EQ(__pick_last_entity(&cfs), &entities[4]);
}

// Load tracking against floating point.

double y()
{
	return std::pow(0.5, 1.0 / 32);
}

TEST(SchedLoadAvg, DecayMatchesExamplesAndPowers)
{
	EXPECT_EQ(decay_load(1024, 32), 511u);
	EXPECT_EQ(decay_load(1024, 0), 1024u);
	EXPECT_EQ(decay_load(1u << 30, 2017), 0u);
	for (uint64_t n = 1; n < 600; n += 7) {
		double expect = (1u << 30) * std::pow(y(), static_cast<double>(n));
		double got = static_cast<double>(decay_load(1u << 30, n));
		EXPECT_NEAR(got, expect, expect * 1e-6 + 2) << n;
	}
}

TEST(SchedLoadAvg, SeriesSumMatchesGeometricSum)
{
	for (uint64_t n = 0; n < 400; n++) {
		double expect = 0;
		for (uint64_t i = 1; i <= n; i++)
			expect += 1024 * std::pow(y(), static_cast<double>(i));
		double got = __compute_runnable_contrib(n);
		if (n >= 345)
			break;
		// Rounded down at each step of the table, and halved by whole
		// half-lives beyond it.
		EXPECT_NEAR(got, expect, 0.003 * expect + 40) << n;
	}
	EXPECT_EQ(__compute_runnable_contrib(345), 47742u);
	EXPECT_EQ(__compute_runnable_contrib(100000), 47742u);
}

// Floating-point model of one average: runnable for the first duty of
// every cycle of cycle ns, sampled every step ns.
struct FloatAvg {
	double sum = 0, period = 0;
	void advance(double units, bool runnable)
	{
		// Continuous form: per unit of 1024 ns, decay by y^(1/1024).
		double decay = std::pow(y(), units / 1024.0);
		double added = (1 - decay) / (1 - std::pow(y(), 1 / 1024.0));
		sum = sum * decay + (runnable ? added : 0);
		period = period * decay + added;
	}
};

TEST(SchedLoadAvg, AlwaysRunnableConvergesToTheLimit)
{
	struct sched_avg sa = {};
	uint64_t now = 0;
	for (int i = 0; i < 2000; i++) {
		now += 1000000;
		__update_entity_runnable_avg(now, &sa, 1);
	}
	// Between the sum of the full past periods and the limit, by where
	// in the current period the last update fell.
	EXPECT_GE(sa.runnable_avg_sum, 44000u);
	EXPECT_LE(sa.runnable_avg_sum, 47742u);
	EXPECT_EQ(sa.runnable_avg_sum, sa.runnable_avg_period);
	struct sched_entity se = {};
	se.avg = sa;
	se.load = {1024, 0};
	__update_task_entity_contrib(&se);
	EXPECT_GE(se.avg.load_avg_contrib, 1020u);
	EXPECT_LE(se.avg.load_avg_contrib, 1024u);
}

TEST(SchedLoadAvg, DutyCycleMatchesFloatingModel)
{
	const struct {
		uint64_t on, off;
	} cases[] = {{4000000, 4000000}, {1000000, 3000000}, {6000000, 2000000}};
	for (auto c : cases) {
		struct sched_avg sa = {};
		FloatAvg model;
		uint64_t now = 0;
		for (int cycle = 0; cycle < 300; cycle++) {
			now += c.on;
			__update_entity_runnable_avg(now, &sa, 1);
			model.advance(c.on / 1024.0, true);
			now += c.off;
			__update_entity_runnable_avg(now, &sa, 0);
			model.advance(c.off / 1024.0, false);
		}
		double ratio = static_cast<double>(sa.runnable_avg_sum) / sa.runnable_avg_period;
		double model_ratio = model.sum / model.period;
		EXPECT_NEAR(ratio, model_ratio, 0.03) << c.on << "/" << c.off;
		EXPECT_NEAR(sa.runnable_avg_period, model.period, 0.02 * model.period + 1024);
	}
}

TEST(SchedLoadAvg, ShortUpdatesCarryTheirFraction)
{
	struct sched_avg sa = {};
	sa.last_runnable_update = 1000;
	EXPECT_EQ(__update_entity_runnable_avg(2000, &sa, 1), 0);
	EXPECT_EQ(sa.last_runnable_update, 1000u);
	EXPECT_EQ(sa.runnable_avg_period, 0u);
	__update_entity_runnable_avg(1000 + 2048, &sa, 1);
	EXPECT_EQ(sa.runnable_avg_period, 2u);
}

// An update that stays within the current period only adds its units; one
// that reaches the period's end, even exactly, completes the period and
// decays the sums by one step.
TEST(SchedLoadAvg, TheFirstUnitOfTheNextPeriodDecays)
{
	const struct {
		uint64_t units;
		int decayed;
		uint32_t sum, period;
	} cases[] = {
		{23, 0, 1023, 1023}, // the period's last unit
		{24, 1, 1002, 1002}, // the period complete: 1024 * y
		{25, 1, 1003, 1003}, // and one unit of the next
	};
	for (auto c : cases) {
		struct sched_avg sa = {};
		sa.runnable_avg_sum = 1000;
		sa.runnable_avg_period = 1000;
		EXPECT_EQ(__update_entity_runnable_avg(c.units * 1024, &sa, 1), c.decayed) << c.units;
		EXPECT_EQ(sa.runnable_avg_sum, c.sum) << c.units;
		EXPECT_EQ(sa.runnable_avg_period, c.period) << c.units;
		EXPECT_EQ(sa.last_runnable_update, c.units * 1024) << c.units;
	}
}

TEST(SchedLoadAvg, TimeGoingBackwardsOnlyResetsTheStamp)
{
	struct sched_avg sa = {};
	sa.last_runnable_update = 5000000;
	sa.runnable_avg_sum = 100;
	sa.runnable_avg_period = 200;
	EXPECT_EQ(__update_entity_runnable_avg(4000000, &sa, 1), 0);
	EXPECT_EQ(sa.last_runnable_update, 4000000u);
	EXPECT_EQ(sa.runnable_avg_sum, 100u);
	EXPECT_EQ(sa.runnable_avg_period, 200u);
}

// A sleeping entity's contribution moving by a signed change: growth is
// added, a fall is taken out and clamps at 0. Growth read as an unsigned
// decrease would have wiped the other sleepers' shares.
TEST(SchedLoadAvg, BlockedLoadFollowsASleepersChangeEitherWay)
{
	const struct {
		unsigned long blocked;
		long change;
		unsigned long want;
	} cases[] = {
		{1000, 50, 1050},  // a group entity's share grew while it slept
		{1000, -200, 800}, // it decayed
		{1000, -1000, 0},  // all of it
		{1000, -5000, 0},  // more than is left: clamped
		{0, 7, 7},
		{1000, 0, 1000},
	};
	for (auto c : cases) {
		struct cfs_rq cfs = {};
		cfs.blocked_load_avg = c.blocked;
		apply_blocked_load_change(&cfs, c.change);
		EXPECT_EQ(cfs.blocked_load_avg, c.want) << c.blocked << " " << c.change;
	}
}

} // namespace

TEST(SchedTunables, FactorFollowsTheScalingAndTheProcessorCount)
{
	static const struct {
		enum sched_tunable_scaling scaling;
		unsigned int cpus, factor;
	} cases[] = {
		{SCHED_TUNABLESCALING_NONE, 1, 1},   {SCHED_TUNABLESCALING_NONE, 8, 1},
		{SCHED_TUNABLESCALING_LINEAR, 1, 1}, {SCHED_TUNABLESCALING_LINEAR, 5, 5},
		{SCHED_TUNABLESCALING_LINEAR, 64, 8}, {SCHED_TUNABLESCALING_LOG, 1, 1},
		{SCHED_TUNABLESCALING_LOG, 2, 2},    {SCHED_TUNABLESCALING_LOG, 3, 2},
		{SCHED_TUNABLESCALING_LOG, 4, 3},    {SCHED_TUNABLESCALING_LOG, 7, 3},
		{SCHED_TUNABLESCALING_LOG, 8, 4},    {SCHED_TUNABLESCALING_LOG, 200, 4},
		{SCHED_TUNABLESCALING_LINEAR, 0, 1}, {SCHED_TUNABLESCALING_LOG, 0, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sched_tunable_factor(c.scaling, c.cpus), c.factor) << c.scaling << " " << c.cpus;
}

// A write of the latency on four processors with logarithmic scaling, then
// a processor coming online: the live value is rescaled from the value for
// one processor that the write left.
TEST(SchedTunables, WrittenLatencyIsRescaledFromItsValueForOneProcessor)
{
	normalized_sysctl_sched_latency = 6000000;
	normalized_sysctl_sched_min_granularity = 750000;
	normalized_sysctl_sched_wakeup_granularity = 1000000;
	sched_tunables_scale(sched_tunable_factor(SCHED_TUNABLESCALING_LOG, 4));
	EXPECT_EQ(sysctl_sched_latency, 18000000u);
	EXPECT_EQ(sysctl_sched_min_granularity, 2250000u);
	EXPECT_EQ(sysctl_sched_wakeup_granularity, 3000000u);

	sysctl_sched_latency = 12000000;
	sched_tunables_written(3);
	EXPECT_EQ(normalized_sysctl_sched_latency, 4000000u);
	EXPECT_EQ(normalized_sysctl_sched_min_granularity, 750000u);
	EXPECT_EQ(sched_nr_latency, 6u); // ceiling(12000000 / 2250000)

	sysctl_sched_latency = 1;
	sched_tunables_scale(3);
	EXPECT_EQ(sysctl_sched_latency, 12000000u);
	EXPECT_EQ(sched_nr_latency, 6u);

	// Rounded up, not down.
	sysctl_sched_latency = 6000001;
	sysctl_sched_min_granularity = 750000;
	sched_tunables_written(1);
	EXPECT_EQ(sched_nr_latency, 9u);

	sysctl_sched_latency = normalized_sysctl_sched_latency = 6000000;
	sysctl_sched_min_granularity = normalized_sysctl_sched_min_granularity = 750000;
	sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity = 1000000;
	sched_nr_latency = 8;
}

namespace {

void reset_tunables()
{
	sysctl_sched_latency = normalized_sysctl_sched_latency = 6000000;
	sysctl_sched_min_granularity = normalized_sysctl_sched_min_granularity = 750000;
	sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity = 1000000;
	sched_nr_latency = 8;
}

} // namespace

// Root's loop on two processors: write linear scaling with both online,
// take one offline, write no scaling, bring it back. Each pass halved the
// values for one processor until the minimum granularity reached 0 and the
// next write divided by it; the live values now stay within the bounds a
// write may store.
TEST(SchedTunables, ScalingAndHotplugLoopNeverDrivesAGranularityToZero)
{
	reset_tunables();
	for (int pass = 0; pass < 40; pass++) {
		sched_tunables_written(sched_tunable_factor(SCHED_TUNABLESCALING_LINEAR, 2));
		sched_tunables_scale(sched_tunable_factor(SCHED_TUNABLESCALING_LINEAR, 1));
		sched_tunables_written(sched_tunable_factor(SCHED_TUNABLESCALING_NONE, 1));
		sched_tunables_scale(sched_tunable_factor(SCHED_TUNABLESCALING_NONE, 2));
		ASSERT_GE(sysctl_sched_min_granularity, sched_granularity_min_ns) << pass;
		ASSERT_GE(sysctl_sched_latency, sched_granularity_min_ns) << pass;
		ASSERT_GT(sched_nr_latency, 0u) << pass;
	}
	reset_tunables();
}

// The largest value a write stores, scaled on many processors: the live
// value stays at what a write may store, where the product once passed
// the handler's int (read back negative) and, by 8, wrapped.
TEST(SchedTunables, ScalingALargeValueStaysWithinTheWriteBounds)
{
	// The wake-up granularity's lower bound is 0, the others' 100000.
	static const struct {
		unsigned int factor;
		unsigned int value;
		unsigned int live;
		unsigned int wakeup;
	} cases[] = {
		{1, 1000000000, 1000000000, 1000000000}, {2, 1000000000, 1000000000, 1000000000},
		{3, 1000000000, 1000000000, 1000000000}, {8, 1000000000, 1000000000, 1000000000},
		{8, 100000000, 800000000, 800000000},	 {8, 125000001, 1000000000, 1000000000},
		{2, 12500, 100000, 25000},		 {8, 12500, 100000, 100000},
		{8, 12501, 100008, 100008},		 {1, 0, 100000, 0},
	};
	for (const auto &c : cases) {
		reset_tunables();
		normalized_sysctl_sched_min_granularity = c.value;
		normalized_sysctl_sched_latency = c.value;
		normalized_sysctl_sched_wakeup_granularity = c.value;
		sched_tunables_scale(c.factor);
		EXPECT_EQ(sysctl_sched_min_granularity, c.live) << c.factor << " " << c.value;
		EXPECT_EQ(sysctl_sched_latency, c.live) << c.factor << " " << c.value;
		EXPECT_EQ(sysctl_sched_wakeup_granularity, c.wakeup) << c.factor << " " << c.value;
	}
	reset_tunables();
}

// A waking entity preempts only when it is ahead of the running one by
// more than the wake-up granularity in its own virtual time.
TEST_F(FairQueue, WakeupPreemptionNeedsALeadBeyondTheGranularity)
{
	sysctl_sched_wakeup_granularity = 1000000;
	const uint64_t base = static_cast<uint64_t>(-3000000LL); // across the wrap
	static const struct {
		unsigned long weight;
		int64_t lead; // curr's vruntime minus the woken entity's
		int result;
	} cases[] = {
		{1024, 0, -1},      {1024, -5, -1},      {1024, 1, 0},       {1024, 1000000, 0},
		{1024, 1000001, 1},
		// Twice the weight, half the granularity: 499999 ns in fixed
		// point, as the truncated inverse of 2048 gives it.
		{2048, 499999, 0},  {2048, 500000, 1},
		// Half the weight, twice the granularity: 1999999 ns.
		{512, 1999999, 0},  {512, 2000000, 1},
	};
	for (const auto &c : cases) {
		struct sched_entity curr = {};
		struct sched_entity se = {};
		curr.load = {1024, 0};
		se.load = {c.weight, 0};
		curr.vruntime = base + 5000000;
		se.vruntime = curr.vruntime - static_cast<uint64_t>(c.lead);
		EXPECT_EQ(wakeup_preempt_entity(&curr, &se), c.result) << c.weight << " " << c.lead;
	}
}

// The buddies bias the pick only within the wake-up granularity of the
// leftmost entity; next wins over last; the chosen one's buddies go.
TEST_F(FairQueue, BuddiesWinOnlyWithinTheGranularityAndNextBeatsLast)
{
	sysctl_sched_wakeup_granularity = 1000000;
	auto *a = queue(0, 1024, 1000);
	auto *b = queue(1, 1024, 300000);
	auto *c = queue(2, 1024, 600000);
	auto *far = queue(3, 1024, 5000000);

	cfs.next = far;
	EXPECT_EQ(pick_next_entity(&cfs, nullptr), a);
	EXPECT_EQ(cfs.next, far); // not chosen: kept

	cfs.next = b;
	cfs.last = c;
	EXPECT_EQ(pick_next_entity(&cfs, nullptr), b);
	EXPECT_EQ(cfs.next, nullptr);
	EXPECT_EQ(cfs.last, c);

	EXPECT_EQ(pick_next_entity(&cfs, nullptr), c);
	EXPECT_EQ(cfs.last, nullptr);

	// A skipped leftmost gives way to its successor within the
	// granularity; the running entity counts when it is earlier.
	cfs.skip = a;
	EXPECT_EQ(pick_next_entity(&cfs, nullptr), b);
	EXPECT_EQ(cfs.skip, a);
	struct sched_entity running = {};
	running.load = {1024, 0};
	running.cfs_rq = &cfs;
	running.vruntime = 2000;
	running.on_rq = 1;
	EXPECT_EQ(pick_next_entity(&cfs, &running), &running);
	cfs.skip = nullptr;
	EXPECT_EQ(pick_next_entity(&cfs, &running), a);
}

// A skipped entity keeps the processor when every other is further
// than the granularity behind it.
TEST_F(FairQueue, SkipBuddyRunsWhenTheOthersAreTooFarBehind)
{
	sysctl_sched_wakeup_granularity = 1000000;
	auto *a = queue(0, 1024, 0);
	queue(1, 1024, 1000001);
	cfs.skip = a;
	EXPECT_EQ(pick_next_entity(&cfs, nullptr), a);
	EXPECT_EQ(cfs.skip, nullptr);
}
