// The arithmetic of clock event devices, apart from any device so that it
// can be checked on its own.
#pragma once

#include <varno/types.h>

namespace clockevents_math {

// Device ticks to nanoseconds for a programming limit. Rounds up so that
// converting back does not fall below the limit, except for the maximum of
// a device faster than 1 GHz, where rounding up could pass its upper limit.
// Results of a microsecond or less are raised to one: shorter deltas are
// pointless.
constexpr u64 delta2ns(unsigned long latch, u32 mult, u32 shift, bool ismax)
{
	u64 clc = static_cast<u64>(latch) << shift;
	if ((clc >> shift) != latch)
		clc = ~0ULL;
	u64 rnd = static_cast<u64>(mult) - 1;
	if ((~0ULL - clc > rnd) && (!ismax || mult <= (1ULL << shift)))
		clc += rnd;
	clc /= mult;
	return clc > 1000 ? clc : 1000;
}

// The longest sleep the conversion factor has to cover, in seconds.
constexpr u32 config_range_seconds(unsigned long max_delta_ticks, u32 freq)
{
	u64 sec = max_delta_ticks / freq;
	if (sec == 0)
		return 1;
	if (sec > 600 && max_delta_ticks > 0xffffffffUL)
		return 600;
	return sec > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(sec);
}

// A delta in nanoseconds, clamped to the device's range, in device ticks.
constexpr unsigned long ns2ticks(u64 delta, u64 min_ns, u64 max_ns, u32 mult, u32 shift)
{
	if (delta > max_ns)
		delta = max_ns;
	if (delta < min_ns)
		delta = min_ns;
	return static_cast<unsigned long>((delta * mult) >> shift);
}

// The next minimum after three refused attempts: 5 us at first, then half
// as much again each time, up to one jiffy (4 ms at 250 Hz); 0 once the
// minimum already is a jiffy: give up.
constexpr u64 widen_min_delta(u64 cur)
{
	constexpr u64 limit = 4000000;
	if (cur >= limit)
		return 0;
	if (cur < 5000)
		return 5000;
	u64 next = cur + (cur >> 1);
	return next > limit ? limit : next;
}

} // namespace clockevents_math
