// CFQ's arithmetic: slice lengths by priority, service-tree keys, the
// think-time estimator, the choice between two requests, the slice under
// the latency target, and tunable parsing with its millisecond rounding.
#include <gtest/gtest.h>

#include "kapi.h"

#include "../../block/cfq-rules.h"

namespace {

using namespace cfq_rules;

TEST(CfqSlice, ByDirectionAndLevel)
{
	struct {
		unsigned int base;
		unsigned short level;
		long want;
	} const cases[] = {
		{25, 0, 45}, {25, 4, 25}, {25, 7, 10}, // synchronous, default 100 ms
		{10, 0, 18}, {10, 4, 10}, {10, 7, 4},  // asynchronous, default 40 ms
		{1, 0, 1},   {1, 7, 1},		       // a fifth of 1 is nothing
	};
	for (const auto &c : cases)
		EXPECT_EQ(prio_slice(c.base, c.level), c.want) << c.base << " level " << c.level;
}

TEST(CfqServiceTree, KeysOfPlacement)
{
	const unsigned long now = 1000;
	// Alone in its group: placed at now, less the slice left last time.
	EXPECT_EQ(service_key(now, 1, 45, 25, 0), 1000UL);
	EXPECT_EQ(service_key(now, 1, 45, 25, 7), 993UL);
	EXPECT_EQ(service_key(now, 1, 45, 25, -3), 1003UL); // an overrun pushes it back
	// Behind by the gap to the best slice for each other busy queue.
	EXPECT_EQ(service_key(now, 3, 45, 25, 0), 1040UL);
	EXPECT_EQ(service_key(now, 3, 45, 45, 0), 1000UL);
	// The first queue of a group is counted before it enters.
	EXPECT_EQ(service_key(now, 0, 45, 10, 0), 965UL);
	// Idle class: 50 behind the last queue of the idle tree, or now.
	EXPECT_EQ(idle_key(true, 1200, now), 1250UL);
	EXPECT_EQ(idle_key(false, 0, now), 1050UL);
	// Preemption: a second before the first of the tree, or now.
	EXPECT_EQ(front_key(true, 900, now), 650UL);
	EXPECT_EQ(front_key(false, 0, now), 750UL);
}

TEST(CfqServiceTree, OrderIsWrapSafe)
{
	EXPECT_TRUE(before(~0UL - 5, 3));
	EXPECT_FALSE(before(3, ~0UL - 5));
	EXPECT_FALSE(before(7, 7));
	EXPECT_TRUE(before(front_key(false, 0, 100), 100)); // below zero, still first
}

TEST(CfqThinkTime, ConvergesAndCaps)
{
	think_time t{};
	unsigned long now = 0;
	for (int i = 0; i < 40; i++) {
		t.last_end_request = now;
		now += 1;
		update_think_time(t, now, 2);
	}
	EXPECT_TRUE(think_time_valid(t));
	EXPECT_EQ(t.ttime_mean, 1UL);
	// A long pause counts as twice the limit only.
	for (int i = 0; i < 40; i++) {
		t.last_end_request = now;
		now += 1000;
		update_think_time(t, now, 2);
	}
	EXPECT_EQ(t.ttime_mean, 4UL);
	think_time fresh{};
	update_think_time(fresh, 1, 2);
	EXPECT_EQ(fresh.ttime_samples, 32UL);
	EXPECT_FALSE(think_time_valid(fresh));
}

TEST(CfqRequestOrder, ChoiceBetweenTwo)
{
	struct {
		const char *name;
		candidate r1, r2;
		unsigned long long last;
		int want;
	} const cases[] = {
		{"sync before async", {5000, false, false}, {9000, true, false}, 4000, 2},
		{"marked priority first", {4100, true, false}, {9000, true, true}, 4000, 2},
		{"nearer ahead", {4100, true, false}, {4200, true, false}, 4000, 1},
		{"equal distance: higher start", {4100, true, false}, {3950, true, false}, 4000, 1},
		{"1000 behind counts 2000", {3000, true, false}, {5500, true, false}, 4000, 2},
		{"1000 behind against 2500 ahead", {3000, true, false}, {6500, true, false}, 4000, 1},
		{"too far behind wraps", {40000 - 32769, true, false}, {90000, true, false}, 40000, 2},
		{"both wrapped: lower start", {100, true, false}, {50, true, false}, 40000, 2},
		{"same start: the first", {4100, true, false}, {4100, true, false}, 4000, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(choose(c.r1, c.r2, c.last, 16384, 2), c.want) << c.name;
}

TEST(CfqSeek, FiveOfThirtyTwo)
{
	EXPECT_FALSE(seeky(0xF));
	EXPECT_TRUE(seeky(0x1F));
	EXPECT_TRUE(seeky(0x80000000U | 0x10101010U));
}

TEST(CfqLatency, GroupSliceAndScaledSlice)
{
	EXPECT_EQ(group_slice(75, 4096), 75UL);
	EXPECT_EQ(group_slice(75, 2048), 37UL);
	// Two queues of 25 fit in 75: unchanged.
	EXPECT_EQ(scaled_slice(45, 75, 25, 2, 2), 45UL);
	// Four of them do not: 45 * 75 / 100 = 33.
	EXPECT_EQ(scaled_slice(45, 75, 25, 2, 4), 33UL);
	// Forty: not below 2 * idle * slice / slice_sync = 7.
	EXPECT_EQ(scaled_slice(45, 75, 25, 2, 40), 7UL);
	// The floor never exceeds the slice itself.
	EXPECT_EQ(scaled_slice(4, 75, 25, 100, 40), 4UL);
	EXPECT_EQ(busy_queues_average(0, 4), 3U);
	EXPECT_EQ(busy_queues_average(8, 0), 6U);
	EXPECT_EQ(async_dispatch_limit(2, 4), 16U);
	EXPECT_EQ(async_dispatch_limit(2, 7), 4U);
}

TEST(CfqTunables, ParseAndMilliseconds)
{
	EXPECT_EQ(parse_tunable("16\n"), 16U);
	EXPECT_EQ(parse_tunable("abc"), 0U);
	EXPECT_EQ(parse_tunable("-5"), 0U);
	EXPECT_EQ(parse_tunable("3junk"), 3U);
	EXPECT_EQ(parse_tunable("99999999999"), 1215752191U);
	EXPECT_EQ(ms_to_ticks(10), 3U);
	EXPECT_EQ(ticks_to_ms(3), 12U);
	EXPECT_EQ(ms_to_ticks(1), 1U);
	EXPECT_EQ(ms_to_ticks(0), 0U);
	EXPECT_EQ(ms_to_ticks(100), 25U);
	EXPECT_EQ(ticks_to_ms(75), 300U);
}

// Two sibling groups of the root with weights 500 and 1000, the root's
// own queues idle: each group's own queues are all of the group, and the
// group's part of the root is its weight over the active weights.
TEST(CfqGroup, SharesOfSiblingsFollowTheirWeights)
{
	struct {
		unsigned int weight, siblings_weight;
		unsigned int want;
	} const cases[] = {
		{500, 1500, 1365},
		{1000, 1500, 2730},
		{1000, 1100, 3723}, // 1000 against 100
		{100, 1100, 372},
		{10, 10 + 1000 * 1000, 1}, // never 0 while active
	};
	for (const auto &c : cases) {
		unsigned long long vfr = leaf_share(500, 500);
		EXPECT_EQ(vfr, vfraction_all);
		vfr = parent_share(vfr, c.weight, c.siblings_weight);
		EXPECT_EQ(vfraction_of(vfr), c.want) << c.weight << "/" << c.siblings_weight;
	}
	// The own queues of a group with an active child share by leaf weight.
	EXPECT_EQ(leaf_share(500, 1000), 2048ULL);
	EXPECT_EQ(vfraction_of(parent_share(leaf_share(1000, 1000), 1000, 1000)), 4096U);
	EXPECT_EQ(leaf_share(500, 0), 0ULL);
}

TEST(CfqGroup, ChargesWeighByShare)
{
	// A slice of 10 ticks on all of the disk, on a tenth, on the least.
	EXPECT_EQ(vdisktime_charge(10, 4096), 10ULL << 12);
	EXPECT_EQ(vdisktime_charge(10, 372), (10ULL << 24) / 372);
	EXPECT_EQ(vdisktime_charge(10, 1), 10ULL << 24);
	EXPECT_EQ(vdisktime_charge(10, 0), 10ULL << 24);
	// Groups of 1000 and 100 charged alike move apart ten to one: the
	// heavier one is served about ten times as often for the same time.
	const unsigned long long heavy = vdisktime_charge(8, 3723), light = vdisktime_charge(8, 372);
	EXPECT_GE(light * 10, heavy * 99);
	EXPECT_LE(light * 10, heavy * 101);
}

TEST(CfqGroup, TreePlacementAndMinimum)
{
	EXPECT_EQ(group_entry_vdisktime(false, 0, 777), 777ULL);
	EXPECT_EQ(group_entry_vdisktime(true, 1000, 777), 1050ULL);
	EXPECT_EQ(advance_min_vdisktime(100, 200), 200ULL);
	EXPECT_EQ(advance_min_vdisktime(200, 100), 200ULL);
	// Across the wrap of the 64-bit clock.
	const unsigned long long near_end = ~0ULL - 10;
	EXPECT_EQ(advance_min_vdisktime(near_end, 5), 5ULL);
	EXPECT_EQ(advance_min_vdisktime(5, near_end), 5ULL);
	EXPECT_LT(group_key(near_end, near_end + 20), 0);
	EXPECT_GT(group_key(5, near_end), 0);
}

TEST(CfqGroup, WeightRanges)
{
	struct {
		unsigned long long v;
		bool weight, device;
	} const cases[] = {
		{0, false, true}, {5, false, false}, {9, false, false},	 {10, true, true},
		{500, true, true}, {1000, true, true}, {1001, false, false}, {1ULL << 40, false, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(weight_valid(c.v), c.weight) << c.v;
		EXPECT_EQ(device_weight_valid(c.v), c.device) << c.v;
	}
}

} // namespace
