// Resource counters: hierarchical charging against limits, the undoing of a
// partial charge, uncharging past zero, and the limit a user writes.
#include <gtest/gtest.h>

#include "kapi_rename_on.h"
#include <varno/errno.h>
#include <varno/res_counter.h>
#include "kapi_rename_off.h"

// The lock section's bounds, which the lock code reads.
extern "C" {
char __lock_text_start[1], __lock_text_end[1];
}

// res_counter_read's copy out; not used by these tests.
extern "C" ssize_t simple_read_from_buffer(void *, size_t, loff_t *, const void *, size_t)
{
	return -EFAULT;
}

namespace {

// A three-level chain: child -> parent -> top.
struct Chain {
	res_counter top{}, parent{}, child{};
	Chain(u64 top_limit, u64 parent_limit, u64 child_limit)
	{
		res_counter_init(&top, nullptr);
		res_counter_init(&parent, &top);
		res_counter_init(&child, &parent);
		top.limit = top_limit;
		parent.limit = parent_limit;
		child.limit = child_limit;
	}
};

TEST(ResCounter, FreshCounterIsUnlimited)
{
	res_counter c{};
	res_counter_init(&c, nullptr);
	EXPECT_EQ(res_counter_read_u64(&c, RES_LIMIT), RES_COUNTER_MAX);
	EXPECT_EQ(res_counter_read_u64(&c, RES_SOFT_LIMIT), RES_COUNTER_MAX);
	EXPECT_EQ(res_counter_read_u64(&c, RES_USAGE), 0u);
}

TEST(ResCounter, ChargeUpToTheLimitThenOneMoreFails)
{
	Chain ch(RES_COUNTER_MAX, RES_COUNTER_MAX, 100);
	res_counter *fail = nullptr;
	EXPECT_EQ(res_counter_charge(&ch.child, 100, &fail), 0);
	EXPECT_EQ(fail, nullptr);
	EXPECT_EQ(res_counter_charge(&ch.child, 1, &fail), -ENOMEM);
	EXPECT_EQ(fail, &ch.child);
	EXPECT_EQ(ch.child.failcnt, 1u);
	for (res_counter *c : {&ch.child, &ch.parent, &ch.top}) {
		EXPECT_EQ(c->usage, 100u);
		EXPECT_EQ(c->max_usage, 100u);
	}
}

// Where the charge fails decides which levels count the failure; no level
// keeps any part of a failed charge.
TEST(ResCounter, FailureAtEachLevelUndoesTheLevelsBelow)
{
	struct {
		u64 top, parent, child;
		int failing; // 0 child, 1 parent, 2 top
	} cases[] = {
		{100, 100, 5, 0},
		{100, 5, 100, 1},
		{5, 100, 100, 2},
	};
	for (auto &k : cases) {
		Chain ch(k.top, k.parent, k.child);
		res_counter *levels[] = {&ch.child, &ch.parent, &ch.top};
		res_counter *fail = nullptr;
		ASSERT_EQ(res_counter_charge(&ch.child, 4, &fail), 0);
		EXPECT_EQ(res_counter_charge(&ch.child, 2, &fail), -ENOMEM) << k.failing;
		EXPECT_EQ(fail, levels[k.failing]);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(levels[i]->usage, 4u) << k.failing << " level " << i;
			EXPECT_EQ(levels[i]->failcnt, i == k.failing ? 1u : 0u) << k.failing << " level " << i;
		}
	}
}

TEST(ResCounter, NofailChargesEveryLevelAndReportsTheFirstFailure)
{
	Chain ch(3, 3, 10);
	res_counter *fail = nullptr;
	EXPECT_EQ(res_counter_charge_nofail(&ch.child, 5, &fail), -ENOMEM);
	EXPECT_EQ(fail, &ch.parent);
	EXPECT_EQ(ch.child.usage, 5u);
	EXPECT_EQ(ch.parent.usage, 5u);
	EXPECT_EQ(ch.top.usage, 5u);
	EXPECT_EQ(ch.child.failcnt, 0u);
	EXPECT_EQ(ch.parent.failcnt, 1u);
	EXPECT_EQ(ch.top.failcnt, 1u);
}

TEST(ResCounter, UnchargeStopsAtTopAndClampsAtZero)
{
	Chain ch(RES_COUNTER_MAX, RES_COUNTER_MAX, RES_COUNTER_MAX);
	res_counter *fail = nullptr;
	ASSERT_EQ(res_counter_charge(&ch.child, 10, &fail), 0);
	EXPECT_EQ(res_counter_uncharge_until(&ch.child, &ch.top, 4), 6u);
	EXPECT_EQ(ch.parent.usage, 6u);
	EXPECT_EQ(ch.top.usage, 10u);
	// More than the usage: a warning and usage 0, at every level.
	EXPECT_EQ(res_counter_uncharge(&ch.child, 8), 0u);
	EXPECT_EQ(ch.parent.usage, 0u);
	EXPECT_EQ(ch.top.usage, 2u);
	EXPECT_EQ(ch.child.max_usage, 10u);
}

TEST(ResCounter, ChargeNearTheTopOfTheRangeDoesNotWrap)
{
	Chain ch(RES_COUNTER_MAX, RES_COUNTER_MAX, RES_COUNTER_MAX - 1);
	res_counter *fail = nullptr;
	ASSERT_EQ(res_counter_charge(&ch.child, ~0UL - 1, &fail), 0);
	EXPECT_EQ(res_counter_charge(&ch.child, 2, &fail), -ENOMEM);
	EXPECT_EQ(ch.child.usage, RES_COUNTER_MAX - 1);
}

TEST(ResCounter, WrittenLimits)
{
	struct {
		const char *text;
		int err;
		unsigned long long value;
	} cases[] = {
		{"-1", 0, RES_COUNTER_MAX},
		{"-2", -EINVAL, 0},
		{"-", -EINVAL, 0},
		{"-1x", -EINVAL, 0},
		{"4097", 0, 8192},
		{"4096", 0, 4096},
		{"0", 0, 0},
		{"1", 0, 4096},
		{"1G", 0, 1073741824ULL},
		{"2k", 0, 4096},
		{"3M", 0, 3ULL << 20},
		{"10x", -EINVAL, 0},
		{"", -EINVAL, 0},
		{"18446744073709551615", 0, RES_COUNTER_MAX},
		{"18446744073709551616", -EINVAL, 0},
	};
	for (auto &k : cases) {
		unsigned long long v = 12345;
		int err = res_counter_memparse_write_strategy(k.text, &v);
		EXPECT_EQ(err, k.err) << k.text;
		if (!k.err) {
			EXPECT_EQ(v, k.value) << k.text;
		}
	}
}

// The helpers behind a group's limit files and soft-limit reclaim.
TEST(ResCounter, LimitBelowUsageRefusedAndExcessAndMargin)
{
	res_counter c{};
	res_counter_init(&c, nullptr);
	res_counter *fail = nullptr;
	ASSERT_EQ(res_counter_charge(&c, 8192, &fail), 0);
	EXPECT_EQ(res_counter_set_limit(&c, 4096), -EBUSY);
	EXPECT_EQ(c.limit, RES_COUNTER_MAX);
	EXPECT_EQ(res_counter_set_limit(&c, 8192), 0);
	EXPECT_EQ(res_counter_margin(&c), 0u);
	EXPECT_EQ(res_counter_set_limit(&c, 12288), 0);
	EXPECT_EQ(res_counter_margin(&c), 4096u);
	EXPECT_EQ(res_counter_soft_limit_excess(&c), 0u);
	EXPECT_EQ(res_counter_set_soft_limit(&c, 4096), 0);
	EXPECT_EQ(res_counter_soft_limit_excess(&c), 4096u);
	EXPECT_EQ(res_counter_charge(&c, 8192, &fail), -ENOMEM);
	EXPECT_EQ(c.failcnt, 1u);
	res_counter_uncharge(&c, 4096);
	EXPECT_EQ(c.max_usage, 8192u);
	res_counter_reset_max(&c);
	res_counter_reset_failcnt(&c);
	EXPECT_EQ(c.max_usage, 4096u);
	EXPECT_EQ(c.failcnt, 0u);
}

} // namespace
