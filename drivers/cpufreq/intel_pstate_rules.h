// The arithmetic of the Intel P-state driver, apart from the registers and
// timers: the fixed-point format, the busy figures of a sample, the PID
// controller, the global performance limits and the P-state range they
// allow, and the fields of the processor's ratio and request registers.
//
// Freestanding and allocation-free; intel_pstate.cpp calls these with the
// values it read from the registers and stores what they return.
#pragma once

#include <varno/types.h>

namespace intel_pstate_rules {

// Signed fixed point with 8 fraction bits, computed in 64 bits so that
// no product or shifted dividend overflows; stored values fit 32 bits.
inline constexpr int frac_bits = 8;

constexpr s64 fp_from_int(s64 x) { return x * (s64{1} << frac_bits); }
constexpr s64 fp_to_int(s64 x) { return x >> frac_bits; }
constexpr s64 mul_fp(s64 x, s64 y) { return (x * y) >> frac_bits; }
constexpr s64 div_fp(s64 x, s64 y) { return (x * (s64{1} << frac_bits)) / y; }
// The fraction of a percentage: 100 % is 256.
constexpr s64 percent_fp(s64 pct) { return div_fp(fp_from_int(pct), fp_from_int(100)); }
// Rounded up to the next integer.
constexpr s64 ceiling_fp(s64 x)
{
	const s64 mask = (s64{1} << frac_bits) - 1;
	const s64 ret = fp_to_int(x);
	return (x & mask) ? ret + 1 : ret;
}

template <typename T>
constexpr T clamp(T v, T lo, T hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

// The controller's parameters (one set per processor family).
struct pstate_adjust_policy {
	int sample_rate_ms;
	int deadband;
	int setpoint;
	int p_gain_pct;
	int d_gain_pct;
	int i_gain_pct;
};

// One processor's controller.
struct _pid {
	int setpoint; // percent
	s32 integral;
	s32 p_gain;
	s32 i_gain;
	s32 d_gain;
	int deadband; // percent
	s32 last_err;
};

// The global limits, from the policy and from the driver's files.
struct perf_limits {
	int no_turbo;       // the user asks not to use turbo
	int turbo_disabled; // turbo unavailable
	int max_perf_pct;
	int min_perf_pct;
	s32 max_perf; // fraction
	s32 min_perf; // fraction
	int max_policy_pct;
	int max_sysfs_pct;
};

inline constexpr perf_limits initial_limits = {0, 0, 100, 0, 256, 0, 100, 100};

// The integral term is held within plus or minus 30 in integer terms.
inline constexpr s64 integral_limit = 30 * 256;

// Resets a controller: gains from the parameters, no integral, and the
// last error as if the load had been 100 %.
constexpr void busy_pid_reset(_pid &pid, const pstate_adjust_policy &params)
{
	pid.p_gain = static_cast<s32>(percent_fp(params.p_gain_pct));
	pid.d_gain = static_cast<s32>(percent_fp(params.d_gain_pct));
	pid.i_gain = static_cast<s32>(percent_fp(params.i_gain_pct));
	pid.setpoint = params.setpoint;
	pid.deadband = params.deadband;
	pid.integral = 0;
	pid.last_err = static_cast<s32>(fp_from_int(params.setpoint) - fp_from_int(100));
}

// The controller's output for a busy figure (fixed point): how many
// P-states to step down (negative: up). Within the dead band it is 0 and
// the state stays untouched.
constexpr int pid_calc(_pid &pid, s32 busy)
{
	const s64 err = fp_from_int(pid.setpoint) - busy;
	const s64 abs_err = err < 0 ? -err : err;
	if (abs_err <= fp_from_int(pid.deadband))
		return 0;

	pid.integral = static_cast<s32>(clamp<s64>(pid.integral + err, -integral_limit, integral_limit));
	const s64 out = mul_fp(pid.p_gain, err) + mul_fp(pid.integral, pid.i_gain) +
			mul_fp(pid.d_gain, err - pid.last_err) + 128;
	pid.last_err = static_cast<s32>(err);
	return static_cast<int>(fp_to_int(out));
}

struct busy_figures {
	s32 core_pct_busy; // fixed-point percent
	u32 freq;          // kHz
};

// The busy percentage of a sample from its counter differences (rounded
// to the nearest fixed-point step), and the frequency it implies against
// the highest non-turbo state. Counters that did not move give 0 % rather
// than a division by zero.
constexpr busy_figures calc_busy(u64 aperf, u64 mperf, int max_pstate, int scaling)
{
	const u64 divisor = static_cast<u32>(static_cast<u64>(fp_from_int(static_cast<s64>(mperf))));
	if (divisor == 0)
		return {0, 0};
	const u64 dividend = static_cast<u64>(fp_from_int(static_cast<s64>(aperf))) * static_cast<u64>(fp_from_int(100));
	u64 core_pct = dividend / divisor;
	if ((dividend % divisor) * 2 >= divisor)
		core_pct += 1;
	const s64 max_khz = static_cast<s64>(max_pstate) * scaling / 100;
	const s64 freq = fp_to_int(mul_fp(fp_from_int(max_khz), static_cast<s64>(core_pct)));
	return {static_cast<s32>(core_pct), static_cast<u32>(freq)};
}

// What the load would be at the highest non-turbo state; after a period
// far longer than the sampling period (the timer was deferred while the
// processor idled) the figure is scaled down by the part of it sampled.
constexpr s32 scaled_busy(s32 core_pct_busy, int max_pstate, int current_pstate, u32 duration_us,
			  int sample_rate_ms)
{
	if (current_pstate <= 0)
		return core_pct_busy;
	s64 busy = mul_fp(core_pct_busy, div_fp(fp_from_int(max_pstate), fp_from_int(current_pstate)));
	// A rate written as 0 or negative (the debug file takes any number)
	// gives no period to compare with, and must not divide by a zero
	// duration.
	const s64 sample_time = static_cast<s64>(sample_rate_ms) * 1000;
	if (sample_time > 0 && static_cast<s64>(duration_us) > sample_time * 3)
		busy = mul_fp(busy, div_fp(fp_from_int(sample_time), fp_from_int(duration_us)));
	return static_cast<s32>(busy);
}

struct pstate_range {
	int min;
	int max;
};

// The P-states the limits allow. `top` is the highest usable state: the
// highest non-turbo one without turbo, else the turbo one.
constexpr pstate_range allowed_pstates(const perf_limits &limits, int min_pstate, int max_pstate, int turbo_pstate)
{
	const int top = (limits.turbo_disabled || limits.no_turbo) ? max_pstate : turbo_pstate;
	int lo = static_cast<int>(fp_to_int(mul_fp(fp_from_int(top), limits.min_perf)));
	lo = lo < min_pstate ? min_pstate : lo;
	lo = lo > top ? top : lo;
	int hi = static_cast<int>(fp_to_int(mul_fp(fp_from_int(top), limits.max_perf)));
	hi = hi < min_pstate ? min_pstate : hi;
	hi = hi > turbo_pstate ? turbo_pstate : hi;
	return {lo, hi};
}

// A controller's step may land anywhere (its gains are tunable): the
// state asked for, taken in 64 bits, raised to the range's lowest state and
// then lowered to its highest. The order matters when a minimum above the
// maximum crosses the two: the maximum wins.
constexpr int clamp_pstate(s64 p, pstate_range range)
{
	if (p < range.min)
		p = range.min;
	if (p > range.max)
		p = range.max;
	return static_cast<int>(p);
}

// Policy kinds of the frequency core.
inline constexpr unsigned int policy_powersave = 1;
inline constexpr unsigned int policy_performance = 2;

// Applies a policy's limits (kHz) to the global limits: the performance
// kind allows everything, the other kind the percentages of the highest
// frequency its limits give.
constexpr void apply_policy(perf_limits &limits, unsigned int kind, unsigned int min_khz, unsigned int max_khz,
			    unsigned int cpuinfo_max_khz)
{
	if (kind == policy_performance) {
		limits.min_perf_pct = 100;
		limits.min_perf = static_cast<s32>(percent_fp(100));
		limits.max_policy_pct = 100;
		limits.max_perf_pct = 100;
		limits.max_perf = static_cast<s32>(percent_fp(100));
		limits.no_turbo = 0;
		return;
	}
	const u64 top = cpuinfo_max_khz ? cpuinfo_max_khz : 1;
	limits.min_perf_pct = static_cast<int>(clamp<u64>(static_cast<u64>(min_khz) * 100 / top, 0, 100));
	limits.min_perf = static_cast<s32>(percent_fp(limits.min_perf_pct));
	limits.max_policy_pct = static_cast<int>(clamp<u64>(static_cast<u64>(max_khz) * 100 / top, 0, 100));
	limits.max_perf_pct =
		limits.max_policy_pct < limits.max_sysfs_pct ? limits.max_policy_pct : limits.max_sysfs_pct;
	limits.max_perf = static_cast<s32>(percent_fp(limits.max_perf_pct));
}

// The writes of the files "max_perf_pct" and "min_perf_pct".
constexpr void store_max_perf_pct(perf_limits &limits, unsigned int input)
{
	limits.max_sysfs_pct = static_cast<int>(clamp<unsigned int>(input, 0, 100));
	limits.max_perf_pct =
		limits.max_policy_pct < limits.max_sysfs_pct ? limits.max_policy_pct : limits.max_sysfs_pct;
	limits.max_perf = static_cast<s32>(percent_fp(limits.max_perf_pct));
}

constexpr void store_min_perf_pct(perf_limits &limits, unsigned int input)
{
	limits.min_perf_pct = static_cast<int>(clamp<unsigned int>(input, 0, 100));
	limits.min_perf = static_cast<s32>(percent_fp(limits.min_perf_pct));
}

// The kind a policy starts with: performance only when the limits allow
// every state.
constexpr unsigned int initial_policy_kind(const perf_limits &limits)
{
	return limits.min_perf_pct == 100 && limits.max_perf_pct == 100 ? policy_performance : policy_powersave;
}

// ---------------------------------------------------------------------
// Register fields.

constexpr unsigned int bits(u64 value, unsigned int lo, unsigned int hi)
{
	return static_cast<unsigned int>((value >> lo) & ((u64{1} << (hi - lo + 1)) - 1));
}

// Turbo is unavailable when the firmware disabled it (bit 38 of the
// miscellaneous-enable register) or the turbo ratio is no higher than the
// highest non-turbo one.
inline constexpr u64 misc_enable_turbo_disable = u64{1} << 38;
constexpr bool turbo_unavailable(u64 misc_enable, int turbo_pstate, int max_pstate)
{
	return (misc_enable & misc_enable_turbo_disable) != 0 || turbo_pstate == max_pstate;
}

// Core processors: the ratios of the platform-information and turbo-ratio
// registers, and the bus step.
constexpr int core_min_pstate(u64 platform_info) { return static_cast<int>(bits(platform_info, 40, 47)); }
constexpr int core_max_pstate(u64 platform_info) { return static_cast<int>(bits(platform_info, 8, 15)); }
constexpr int core_turbo_pstate(u64 turbo_ratio_limits, int max_pstate)
{
	const int turbo = static_cast<int>(bits(turbo_ratio_limits, 0, 7));
	return turbo < max_pstate ? max_pstate : turbo;
}
inline constexpr int core_scaling = 100000; // kHz per ratio step

// The request register's value: the ratio in bits 8-15, bit 32 to keep out
// of turbo when the user asked so and turbo is there to be refused.
inline constexpr u64 perf_ctl_turbo_disengage = u64{1} << 32;
constexpr u64 pstate_request(int pstate, bool no_turbo, bool turbo_disabled)
{
	u64 val = static_cast<u64>(static_cast<unsigned int>(pstate)) << 8;
	if (no_turbo && !turbo_disabled)
		val |= perf_ctl_turbo_disengage;
	return val;
}

// Atom processors: ratios, voltage identifiers and the bus frequency.
constexpr int byt_min_pstate(u64 core_ratios) { return static_cast<int>(bits(core_ratios, 8, 14)); }
constexpr int byt_max_pstate(u64 core_ratios) { return static_cast<int>(bits(core_ratios, 16, 22)); }
constexpr int byt_turbo_pstate(u64 turbo_ratios) { return static_cast<int>(bits(turbo_ratios, 0, 6)); }

// Bus frequencies in units of 100 kHz by the low two bits of the bus
// register; the fifth is never indexed.
inline constexpr int byt_freq_table[5] = {833, 1000, 1333, 1167, 800};
constexpr int byt_scaling(u64 bus_freq) { return byt_freq_table[bus_freq & 0x3] * 100; }

struct vid_data {
	s32 min; // fixed point
	s32 max; // fixed point
	int turbo;
	s32 ratio; // fixed-point VID per ratio step
};

constexpr vid_data byt_vid(u64 core_vids, u64 turbo_vids, int min_pstate, int max_pstate)
{
	vid_data vid{};
	vid.min = static_cast<s32>(fp_from_int(bits(core_vids, 8, 14)));
	vid.max = static_cast<s32>(fp_from_int(bits(core_vids, 16, 22)));
	const int steps = max_pstate - min_pstate;
	vid.ratio = steps ? static_cast<s32>(div_fp(vid.max - vid.min, fp_from_int(steps))) : 0;
	vid.turbo = static_cast<int>(bits(turbo_vids, 0, 6));
	return vid;
}

// The VID for a P-state: the turbo VID above the highest non-turbo state,
// else interpolated between the lowest and highest and rounded up.
constexpr int byt_vid_for(const vid_data &vid, int pstate, int min_pstate, int max_pstate)
{
	if (pstate > max_pstate)
		return vid.turbo;
	s64 v = vid.min + mul_fp(fp_from_int(pstate - min_pstate), vid.ratio);
	v = clamp<s64>(v, vid.min, vid.max);
	return static_cast<int>(ceiling_fp(v));
}

constexpr u64 byt_pstate_request(const vid_data &vid, int pstate, int min_pstate, int max_pstate, bool no_turbo,
				 bool turbo_disabled)
{
	return pstate_request(pstate, no_turbo, turbo_disabled) |
	       static_cast<u64>(static_cast<unsigned int>(byt_vid_for(vid, pstate, min_pstate, max_pstate)) & 0x7f);
}

} // namespace intel_pstate_rules
