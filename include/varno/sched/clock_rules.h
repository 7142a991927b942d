// The arithmetic of the filtered scheduler clock, shared with the host
// tests: where a processor's clock may stand after a raw reading.
#pragma once

#include <varno/types.h>

namespace sched_clock_rules {

// Wrap-safe order of two clock values: x is later than y when their
// difference is positive as a signed number.
constexpr u64 later(u64 x, u64 y) { return static_cast<s64>(x - y) > 0 ? x : y; }
constexpr u64 earlier(u64 x, u64 y) { return static_cast<s64>(x - y) < 0 ? x : y; }

// The value for raw reading now, given the raw clock and the global time
// at the last tick, the value last returned (old), and the window (one
// tick period). It follows the raw clock from the tick but never goes
// back, never falls behind the tick's global time and never runs more
// than one window ahead of it; a raw clock that went back counts as
// standing still.
constexpr u64 filter(u64 now, u64 tick_raw, u64 tick_gtod, u64 old, u64 window)
{
	s64 delta = static_cast<s64>(now - tick_raw);
	if (delta < 0)
		delta = 0;
	const u64 candidate = tick_gtod + static_cast<u64>(delta);
	const u64 lower = later(tick_gtod, old);
	const u64 upper = later(old, tick_gtod + window);
	return earlier(later(candidate, lower), upper);
}

} // namespace sched_clock_rules
