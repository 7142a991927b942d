// The HPET device's arithmetic, without the registers: the capability
// fields, the counter frequency, rates and intervals, the interrupt routes
// a comparator may take, the one-shot re-arming and the rate permission.
// Freestanding, so that the host tests run the routines the driver runs.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace hpet_rules {

constexpr int misc_minor = 228;
constexpr int default_max_freq = 64;
constexpr u64 femtoseconds_per_second = 1000000000000000ULL;

// Flags of hpet_dev.hd_flags.
constexpr unsigned int flag_open = 0x1;	    // open, or reserved by the system
constexpr unsigned int flag_ie = 0x2;	    // interrupts enabled
constexpr unsigned int flag_periodic = 0x4; // periodic mode requested
constexpr unsigned int flag_shared = 0x8;   // level-triggered, shared interrupt

constexpr unsigned int comparators(u64 cap) { return static_cast<unsigned int>((cap >> 8) & 0x1f) + 1; }
constexpr unsigned int counter_bits(u64 cap) { return (cap & (1ULL << 13)) ? 64 : 32; }
constexpr u32 period_fs(u64 cap) { return static_cast<u32>(cap >> 32); }

// The counter's frequency in Hz, rounded; 0 for a period of 0.
constexpr u64 tick_freq(u32 period)
{
	if (period == 0)
		return 0;
	return (femtoseconds_per_second + period / 2) / period;
}

// Ticks between interrupts at `rate` Hz, rounded; the rate is not 0.
constexpr u64 interval_ticks(u64 freq, u64 rate) { return (freq + rate / 2) / rate; }

// The rate in Hz an interval gives, rounded; 0 when no interval is set.
constexpr u64 interval_hz(u64 freq, u64 ticks)
{
	if (ticks == 0)
		return 0;
	return (freq + ticks / 2) / ticks;
}

// HPET_IRQFREQ's check: 0 or the error. A rate above the limit needs the
// resource capability; a rate of 0 has no interval, and neither has one
// above the counter's own frequency (its interval rounds to 0 ticks, which
// would read as "no rate set" and leave the one-shot re-arming without a
// period).
constexpr int irqfreq_check(unsigned long rate, unsigned long max_freq, bool capable_resource, u64 freq)
{
	if (rate > max_freq && !capable_resource)
		return -EACCES;
	if (rate == 0 || interval_ticks(freq, rate) == 0)
		return -EINVAL;
	return 0;
}

// The routes a comparator may be given from its capability bits: none
// of the legacy inputs 0 to 15, or with the 8259 pair's interrupt model
// only 5, 10 and 11 among them (the mask 0xf3df drops the rest).
constexpr u32 usable_routes(u32 route_cap, bool pic_model)
{
	return route_cap & (pic_model ? ~0xf3dfU : ~0xffffU);
}

// The compare value of the next one-shot after the counter reached mc:
// on the grid of the interval t through the old phase, and past mc +
// delta, so that a late interrupt loses no period.
constexpr u64 next_oneshot(u64 mc, u64 t, u64 delta)
{
	const u64 base = mc % t;
	const u64 k = (mc - base + delta) / t;
	return t * (k + 1) + base;
}

// A frequency as whole MHz and millionths of one.
struct Mhz {
	u64 whole;
	u32 millionths;
};

constexpr Mhz mhz(u64 freq) { return {freq / 1000000, static_cast<u32>(freq % 1000000)}; }

} // namespace hpet_rules
