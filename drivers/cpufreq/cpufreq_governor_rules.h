// The arithmetic of the sampling governors, apart from the processors and
// the work queue: the sampling rates a policy starts with, the load of one
// processor over a period, the delay to the next sample, the frequency the
// ondemand governor asks for, the split of a period between two table
// frequencies under a power-save bias, and the checks of tunable writes.
//
// Freestanding and allocation-free; cpufreq_governor.cpp and
// cpufreq_ondemand.cpp call these with plain values.
#pragma once

#include <varno/types.h>

namespace cpufreq_governor_rules {

// The idle-time reading that says the tick layer keeps no idle times.
inline constexpr u64 idle_time_unknown = ~0ULL;

// Ondemand defaults.
inline constexpr unsigned int micro_up_threshold = 95;     // precise idle times
inline constexpr unsigned int default_up_threshold = 80;   // jiffy-based idle times
inline constexpr unsigned int micro_min_sampling_rate = 10000; // µs
inline constexpr unsigned int min_up_threshold = 11;
inline constexpr unsigned int max_up_threshold = 100;
inline constexpr unsigned int max_sampling_down_factor = 100000;
inline constexpr unsigned int max_powersave_bias = 1000; // per mille

constexpr unsigned int saturate_u32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(v); }

struct sampling_rates {
	unsigned int min_sampling_rate; // µs
	unsigned int sampling_rate;     // µs
};

// The rates a policy starts with, from the hardware's transition latency
// in ns: sampling no faster than 20 transitions, by default once per 1000.
// A latency below 1 µs counts as 1 µs.
constexpr sampling_rates attach_sampling_rates(unsigned int min_sampling_rate, unsigned int latency_ns)
{
	u64 latency = latency_ns / 1000;
	if (latency == 0)
		latency = 1;
	const unsigned int min_rate = saturate_u32(20 * latency) > min_sampling_rate ? saturate_u32(20 * latency)
										      : min_sampling_rate;
	const unsigned int rate = saturate_u32(1000 * latency) > min_rate ? saturate_u32(1000 * latency) : min_rate;
	return {min_rate, rate};
}

// The sampling period in µs; a tunable product too large for 32 bits is
// held at the largest value rather than wrapped to a short period.
constexpr unsigned int sample_period_us(unsigned int sampling_rate, unsigned int rate_mult)
{
	return saturate_u32(static_cast<u64>(sampling_rate) * rate_mult);
}

// The load of a processor from the whole and idle time (µs) since its
// previous sample, or -1 when the readings say nothing (no time passed, or
// more idle than wall time). A processor that slept through more than two
// periods reports its previous load once: a deferred sample saw none of
// the work done before the sleep.
constexpr int cpu_load(u32 wall, u32 idle, unsigned int period_us, unsigned int &prev_load)
{
	if (wall == 0 || wall < idle)
		return -1;
	if (wall > 2ull * period_us && prev_load != 0) {
		const unsigned int load = prev_load;
		prev_load = 0;
		return static_cast<int>(load);
	}
	const unsigned int load = static_cast<unsigned int>(100ull * (wall - idle) / wall);
	prev_load = load;
	return static_cast<int>(load);
}

// The load since boot a processor starts sampling with. The readings are
// whole times since boot: taken in 64 bits, because in 32 bits of
// microseconds they wrap after 71 minutes and the share becomes noise.
constexpr unsigned int initial_load(u64 wall, u64 idle)
{
	if (wall == 0 || wall < idle)
		return 0;
	return static_cast<unsigned int>(100 * (wall - idle) / wall);
}

// The delay to the next sample: with several processors online, samples
// fall on common multiples of the period so that the processors of a
// policy sample together.
constexpr unsigned long sampling_delay(unsigned long period_jiffies, unsigned int online_cpus, unsigned long now)
{
	if (period_jiffies == 0)
		return 0;
	if (online_cpus > 1)
		return period_jiffies - now % period_jiffies;
	return period_jiffies;
}

// Whether a policy of several processors evaluates its load now: not
// within half a sampling period of its previous evaluation.
constexpr bool load_eval_due(unsigned int policy_cpus, s64 since_last_us, unsigned int sampling_rate)
{
	return policy_cpus <= 1 || since_last_us >= static_cast<s64>(sampling_rate / 2);
}

// The frequency proportional to the load.
constexpr unsigned int od_proportional_freq(unsigned int load, unsigned int max_freq)
{
	return static_cast<unsigned int>(static_cast<u64>(load) * max_freq / 100);
}

// The average a power-save bias (per mille) aims at below a frequency.
constexpr unsigned int powersave_bias_average(unsigned int req, unsigned int powersave_bias)
{
	return req - static_cast<unsigned int>(static_cast<u64>(req) * powersave_bias / 1000);
}

struct bias_split {
	unsigned int hi_jiffies;
	unsigned int lo_jiffies;
};

// The part of a period of `total` jiffies to spend at hi so that, with the
// rest at lo, the average is avg (lo <= avg <= hi, lo < hi); rounded to
// the nearest jiffy.
constexpr bias_split powersave_bias_split(unsigned int avg, unsigned int lo, unsigned int hi, unsigned int total)
{
	const u64 span = hi - lo;
	const u64 hi_jiffies = (static_cast<u64>(avg - lo) * total + span / 2) / span;
	return {static_cast<unsigned int>(hi_jiffies), total - static_cast<unsigned int>(hi_jiffies)};
}

// Tunable writes: the range checks and clamps of the ondemand files.
constexpr bool up_threshold_valid(unsigned int v) { return v >= min_up_threshold && v <= max_up_threshold; }
constexpr bool sampling_down_factor_valid(unsigned int v) { return v >= 1 && v <= max_sampling_down_factor; }
constexpr unsigned int clamp_ignore_nice_load(unsigned int v) { return v > 1 ? 1 : v; }
constexpr unsigned int clamp_powersave_bias(unsigned int v) { return v > max_powersave_bias ? max_powersave_bias : v; }
constexpr unsigned int clamp_sampling_rate(unsigned int v, unsigned int min_sampling_rate)
{
	return v > min_sampling_rate ? v : min_sampling_rate;
}

// The tunables' defaults by whether the tick layer keeps precise idle
// times; `tick_usecs` is the length of 10 ticks in µs.
constexpr unsigned int default_up_threshold_for(bool precise_idle)
{
	return precise_idle ? micro_up_threshold : default_up_threshold;
}
constexpr unsigned int default_min_sampling_rate_for(bool precise_idle, unsigned int ten_ticks_us)
{
	return precise_idle ? micro_min_sampling_rate : 2 * ten_ticks_us;
}

// I/O wait counts as busy on Intel processors of family 6 from model 15 on,
// whose idle states cost little to leave.
constexpr bool io_counts_as_busy(bool intel, unsigned int family, unsigned int model)
{
	return intel && family == 6 && model >= 15;
}

} // namespace cpufreq_governor_rules
