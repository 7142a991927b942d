// The RAPL energy PMU's rules: the counters of each model, the configs it
// takes, the unit, the scaling of hardware units to 2^-32 Joules with the
// 32-bit wrap, and the polling period.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/perf_event_intel_rapl_rules.h"

using namespace rapl;

namespace {

TEST(RaplRules, ModelsAndTheirCounters)
{
	const struct {
		unsigned int model, mask;
	} cases[] = {{42, 0xb}, {58, 0xb}, {45, 0x7}, {62, 0x7}, {60, 0xf}, {69, 0xf}, {26, 0}, {63, 0}};
	for (const auto &t : cases)
		EXPECT_EQ(rapl_model_cntr_mask(t.model), t.mask) << t.model;
}

TEST(RaplRules, ConfigsNameACounterTheModelHas)
{
	const struct {
		u64 config;
		unsigned int mask;
		int want;
	} cases[] = {
		{1, 0xb, 0}, {2, 0xb, 1}, {3, 0xb, -EINVAL}, {4, 0xb, 3}, // energy-ram on a client model
		{3, 0x7, 2}, {4, 0x7, -EINVAL}, {0, 0xf, -EINVAL}, {5, 0xf, -EINVAL},
		{0x101, 0xf, -EINVAL}, // bits beyond 0-7
	};
	for (const auto &t : cases)
		EXPECT_EQ(rapl_config_to_counter(t.config, t.mask), t.want) << t.config;
	EXPECT_EQ(rapl_domain_msr(RAPL_IDX_PP0_NRG_STAT), 0x639U);
	EXPECT_EQ(rapl_domain_msr(RAPL_IDX_PKG_NRG_STAT), 0x611U);
	EXPECT_EQ(rapl_domain_msr(RAPL_IDX_RAM_NRG_STAT), 0x619U);
	EXPECT_EQ(rapl_domain_msr(RAPL_IDX_PP1_NRG_STAT), 0x641U);
}

TEST(RaplRules, UnitAndScaling)
{
	EXPECT_EQ(rapl_hw_unit(0xa1003), 16);
	EXPECT_EQ(rapl_hw_unit(0x1f00), 31);
	const struct {
		u64 prev, now;
		int unit;
		s64 want;
	} cases[] = {
		{100, 150, 16, 50LL << 16},
		{0, 1, 32 - 1, 2},                        // the finest unit but one
		{0xfffffff0, 0x10, 16, 0x20LL << 16},     // wrapped between the reads
		{0x1fffffff0ULL, 0x100000010ULL, 16, 0x20LL << 16}, // only 32 bits count
		{150, 100, 16, -(50LL << 16)},            // never seen forward: negative
		{0, 0x7fffffff, 14, 0x7fffffffLL << 18},  // the largest forward step
	};
	for (const auto &t : cases)
		EXPECT_EQ(rapl_scale_delta(t.prev, t.now, t.unit), t.want) << std::hex << t.prev << " " << t.now;
}

TEST(RaplRules, ThePollingPeriodShrinksWithAFinerUnit)
{
	EXPECT_EQ(rapl_timer_ms(16), 163840U);
	EXPECT_EQ(rapl_timer_ms(14), 655360U);
	EXPECT_EQ(rapl_timer_ms(31), 5U);
}

} // namespace
