// The idle core's arithmetic: the time spent in an idle state as the
// statistics record it.
#pragma once

#include <varno/types.h>

namespace cpuidle_rules {

inline constexpr s64 RESIDENCY_MAX_US = 2147483647;

// Microseconds of a nanosecond interval (seconds × 1,000,000 plus the
// microseconds of the rest), capped at the largest int; a clock that went
// backwards counts as no time.
constexpr int residency_us(s64 delta_ns)
{
	if (delta_ns <= 0)
		return 0;
	const s64 us = (delta_ns / 1000000000) * 1000000 + (delta_ns % 1000000000) / 1000;
	return static_cast<int>(us > RESIDENCY_MAX_US ? RESIDENCY_MAX_US : us);
}

} // namespace cpuidle_rules
