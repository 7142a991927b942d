// The Intel P-state driver's arithmetic with its expected values worked
// out by hand: the 8-bit fixed point, the busy figures of a sample, the
// PID controller and its limits, the global performance limits and the
// P-states they allow, and the ratio, VID and request register fields.
#include <gtest/gtest.h>

#include "../../drivers/cpufreq/intel_pstate_rules.h"

using namespace intel_pstate_rules;

namespace {

constexpr pstate_adjust_policy core = {10, 0, 97, 20, 0, 0};
constexpr pstate_adjust_policy byt = {10, 0, 97, 14, 0, 4};

} // namespace

TEST(IntelPstateRules, FixedPointHasEightFractionBits)
{
	EXPECT_EQ(fp_from_int(3), 768);
	EXPECT_EQ(fp_to_int(767), 2);
	EXPECT_EQ(fp_to_int(-1), -1); // an arithmetic shift
	EXPECT_EQ(mul_fp(768, 128), 384);
	EXPECT_EQ(div_fp(256, 512), 128);
	EXPECT_EQ(percent_fp(100), 256);
	EXPECT_EQ(percent_fp(97), 248);
	EXPECT_EQ(percent_fp(20), 51);
	EXPECT_EQ(ceiling_fp(0), 0);
	EXPECT_EQ(ceiling_fp(256), 1);
	EXPECT_EQ(ceiling_fp(257), 2);
}

TEST(IntelPstateRules, ResetTakesTheGainsAndStartsFromFullLoad)
{
	_pid pid{};
	pid.integral = 99;
	busy_pid_reset(pid, byt);
	EXPECT_EQ(pid.p_gain, 35);
	EXPECT_EQ(pid.i_gain, 10);
	EXPECT_EQ(pid.d_gain, 0);
	EXPECT_EQ(pid.setpoint, 97);
	EXPECT_EQ(pid.deadband, 0);
	EXPECT_EQ(pid.integral, 0);
	EXPECT_EQ(pid.last_err, -768);
}

TEST(IntelPstateRules, ControllerStepsTowardsTheSetPoint)
{
	struct Case {
		s32 busy;
		int want;
		s32 want_integral;
	} cases[] = {
		// Only an exact hit of 97 % is inside the default dead band.
		{24832, 0, 0},
		// 50 %: 51 × 12032 / 256 = 2397, + 0.5 rounds to 9 steps down.
		{12800, 9, 7680},
		// 150 %: -2703 + 128 = -2575, floored to 11 steps up.
		{38400, -11, -7680},
	};
	for (const Case &c : cases) {
		_pid pid{};
		busy_pid_reset(pid, core);
		EXPECT_EQ(pid_calc(pid, c.busy), c.want) << c.busy;
		EXPECT_EQ(pid.integral, c.want_integral) << c.busy;
	}
}

TEST(IntelPstateRules, ABusyFigureWithinTheDeadBandLeavesEverythingAlone)
{
	_pid pid{};
	busy_pid_reset(pid, {10, 5, 97, 20, 0, 0});
	const s32 last = pid.last_err;
	EXPECT_EQ(pid_calc(pid, fp_from_int(93)), 0);
	EXPECT_EQ(pid_calc(pid, fp_from_int(101)), 0);
	EXPECT_EQ(pid.integral, 0);
	EXPECT_EQ(pid.last_err, last);
	EXPECT_NE(pid_calc(pid, fp_from_int(91)), 0);
}

TEST(IntelPstateRules, TheIntegralStaysWithinThirtyInEitherDirection)
{
	_pid pid{};
	busy_pid_reset(pid, byt);
	for (int i = 0; i < 1000; i++) {
		pid_calc(pid, fp_from_int(10));
		ASSERT_LE(pid.integral, 30 * 256);
	}
	EXPECT_EQ(pid.integral, 30 * 256);
	for (int i = 0; i < 1000; i++) {
		pid_calc(pid, fp_from_int(200));
		ASSERT_GE(pid.integral, -30 * 256);
	}
	EXPECT_EQ(pid.integral, -30 * 256);
}

TEST(IntelPstateRules, BusyIsTheCounterRatioRoundedToNearest)
{
	struct Case {
		u64 aperf, mperf;
		s32 want_pct;
		u32 want_freq;
	} cases[] = {
		{1000, 2000, 12800, 1500000},
		{2000, 2000, 25600, 3000000},
		// 8533.33 rounds down, 17066.67 up.
		{1, 3, 8533, 999960},
		{2, 3, 17067, 2000039},
		// Counters that did not move: no load, no division.
		{5, 0, 0, 0},
	};
	for (const Case &c : cases) {
		const busy_figures b = calc_busy(c.aperf, c.mperf, 30, 100000);
		EXPECT_EQ(b.core_pct_busy, c.want_pct) << c.aperf << "/" << c.mperf;
		EXPECT_EQ(b.freq, c.want_freq) << c.aperf << "/" << c.mperf;
	}
}

TEST(IntelPstateRules, ScaledBusyIsTheLoadAtTheHighestNonTurboState)
{
	// 50 % at state 15 of 30 is 100 % at 30.
	EXPECT_EQ(scaled_busy(12800, 30, 15, 10000, 10), 25600);
	// Three periods exactly: not yet scaled.
	EXPECT_EQ(scaled_busy(12800, 30, 15, 30000, 10), 25600);
	// 40 ms after the previous sample: a quarter of it, by 10 ms / 40 ms.
	EXPECT_EQ(scaled_busy(12800, 30, 15, 40000, 10), 6400);
	// A very long idle period does not overflow the scaling.
	EXPECT_EQ(scaled_busy(25600, 30, 30, 0xFFFFFFFFu, 10), 0);
	// A sample rate of 0 or below from the debug file: no scaling, and no
	// division by a zero duration.
	EXPECT_EQ(scaled_busy(12800, 30, 15, 0, 0), 25600);
	EXPECT_EQ(scaled_busy(12800, 30, 15, 0, -5), 25600);
	// No state set yet: the plain figure.
	EXPECT_EQ(scaled_busy(12800, 30, 0, 10000, 10), 12800);
}

TEST(IntelPstateRules, LimitsGiveTheAllowedRange)
{
	perf_limits l = initial_limits;
	pstate_range r = allowed_pstates(l, 8, 30, 34);
	EXPECT_EQ(r.min, 8);
	EXPECT_EQ(r.max, 34);

	l.no_turbo = 1;
	r = allowed_pstates(l, 8, 30, 34);
	EXPECT_EQ(r.max, 30);
	l.no_turbo = 0;
	l.turbo_disabled = 1;
	EXPECT_EQ(allowed_pstates(l, 8, 30, 34).max, 30);
	l.turbo_disabled = 0;

	l.max_perf = static_cast<s32>(percent_fp(50));
	r = allowed_pstates(l, 8, 30, 34);
	EXPECT_EQ(r.max, 17);
	EXPECT_EQ(clamp_pstate(40, r), 17);
	EXPECT_EQ(clamp_pstate(2, r), 8);
	EXPECT_EQ(clamp_pstate(12, r), 12);
}

TEST(IntelPstateRules, AMinimumAboveTheMaximumLeavesTheMaximumInForce)
{
	// "min_perf_pct" 100 with "max_perf_pct" 50: the lowest allowed state
	// (34) lies above the highest (17); every request ends at 17.
	perf_limits l = initial_limits;
	store_min_perf_pct(l, 100);
	store_max_perf_pct(l, 50);
	const pstate_range r = allowed_pstates(l, 8, 30, 34);
	EXPECT_EQ(r.min, 34);
	EXPECT_EQ(r.max, 17);
	for (const s64 asked : {s64{2}, s64{17}, s64{25}, s64{34}, s64{40}})
		EXPECT_EQ(clamp_pstate(asked, r), 17) << asked;
}

TEST(IntelPstateRules, PolicyAtTheTopFrequencyRunsEveryProcessorAtTheTopState)
{
	perf_limits l = initial_limits;
	apply_policy(l, policy_powersave, 3400000, 3400000, 3400000);
	EXPECT_EQ(l.min_perf_pct, 100);
	EXPECT_EQ(l.max_perf_pct, 100);
	EXPECT_EQ(initial_policy_kind(l), policy_performance);
	const pstate_range r = allowed_pstates(l, 8, 30, 34);
	EXPECT_EQ(r.min, 34);
	EXPECT_EQ(r.max, 34);
}

TEST(IntelPstateRules, PolicyLimitsBecomePercentagesOfTheTopFrequency)
{
	perf_limits l = initial_limits;
	apply_policy(l, policy_powersave, 800000, 2040000, 3400000);
	EXPECT_EQ(l.min_perf_pct, 23);
	EXPECT_EQ(l.min_perf, 58);
	EXPECT_EQ(l.max_policy_pct, 60);
	EXPECT_EQ(l.max_perf_pct, 60);
	EXPECT_EQ(initial_policy_kind(l), policy_powersave);

	// The file cannot raise the limit above the policy's.
	store_max_perf_pct(l, 80);
	EXPECT_EQ(l.max_sysfs_pct, 80);
	EXPECT_EQ(l.max_perf_pct, 60);
	store_max_perf_pct(l, 40);
	EXPECT_EQ(l.max_perf_pct, 40);
	EXPECT_EQ(l.max_perf, static_cast<s32>(percent_fp(40)));
	store_max_perf_pct(l, 150);
	EXPECT_EQ(l.max_sysfs_pct, 100);
	EXPECT_EQ(l.max_perf_pct, 60);

	store_min_perf_pct(l, 150);
	EXPECT_EQ(l.min_perf_pct, 100);
	EXPECT_EQ(l.min_perf, 256);

	// The performance kind allows everything and lets turbo be used.
	l.no_turbo = 1;
	apply_policy(l, policy_performance, 800000, 2040000, 3400000);
	EXPECT_EQ(l.min_perf_pct, 100);
	EXPECT_EQ(l.max_perf_pct, 100);
	EXPECT_EQ(l.max_perf, 256);
	EXPECT_EQ(l.no_turbo, 0);
}

TEST(IntelPstateRules, CoreRegisterFields)
{
	const u64 platform_info = (u64{8} << 40) | (u64{30} << 8) | 0xFF;
	EXPECT_EQ(core_min_pstate(platform_info), 8);
	EXPECT_EQ(core_max_pstate(platform_info), 30);
	EXPECT_EQ(core_turbo_pstate(0x2224, 30), 36);
	// A turbo ratio below the highest non-turbo one means no turbo.
	EXPECT_EQ(core_turbo_pstate(20, 30), 30);
	EXPECT_EQ(pstate_request(30, false, false), 0x1E00u);
	EXPECT_EQ(pstate_request(30, true, false), 0x100001E00u);
	EXPECT_EQ(pstate_request(30, true, true), 0x1E00u);
	EXPECT_TRUE(turbo_unavailable(u64{1} << 38, 34, 30));
	EXPECT_TRUE(turbo_unavailable(0, 30, 30));
	EXPECT_FALSE(turbo_unavailable(0, 34, 30));
}

TEST(IntelPstateRules, AtomRegisterFieldsAndVids)
{
	EXPECT_EQ(byt_min_pstate((u64{16} << 16) | (u64{5} << 8)), 5);
	EXPECT_EQ(byt_max_pstate((u64{16} << 16) | (u64{5} << 8)), 16);
	EXPECT_EQ(byt_min_pstate(u64{0xFF} << 8), 127);
	EXPECT_EQ(byt_turbo_pstate(0xC8), 0x48);
	const int scaling[] = {83300, 100000, 133300, 116700};
	for (u64 i = 0; i < 4; i++)
		EXPECT_EQ(byt_scaling(0xF4 | i), scaling[i]);

	const vid_data vid = byt_vid((u64{0x3A} << 16) | (u64{0x1C} << 8), 0x40, 5, 16);
	EXPECT_EQ(vid.min, 7168);
	EXPECT_EQ(vid.max, 14848);
	EXPECT_EQ(vid.ratio, 698);
	EXPECT_EQ(vid.turbo, 64);
	EXPECT_EQ(byt_vid_for(vid, 5, 5, 16), 28);
	EXPECT_EQ(byt_vid_for(vid, 10, 5, 16), 42);
	EXPECT_EQ(byt_vid_for(vid, 16, 5, 16), 58);
	EXPECT_EQ(byt_vid_for(vid, 17, 5, 16), 64);
	EXPECT_EQ(byt_pstate_request(vid, 10, 5, 16, false, false), 0xA2Au);
	EXPECT_EQ(byt_pstate_request(vid, 10, 5, 16, true, false), 0x100000A2Au);
	// Equal lowest and highest ratios: no step to divide by.
	EXPECT_EQ(byt_vid(0, 0, 7, 7).ratio, 0);
}
