// The expiry arithmetic of high-resolution timers, apart from any timer so
// that it can be checked on its own.
#pragma once

#include <varno/ktime.h>
#include <varno/types.h>

namespace hrtimer_math {

// Moves a timer's hard and soft expiry forward by whole intervals until
// the hard expiry lies after `now`; returns the number of intervals (the
// overrun), 0 when the timer has not expired yet. An interval below the
// resolution counts as the resolution.
static inline u64 forward(ktime_t *expires, ktime_t *softexpires, ktime_t now, ktime_t interval,
			  ktime_t resolution)
{
	ktime_t delta = now - *expires;
	if (delta < 0)
		return 0;
	if (interval < resolution)
		interval = resolution;

	u64 orun = 1;
	if (delta >= interval) {
		s64 incr = interval;
		orun = static_cast<u64>(delta / incr);
		// Whole intervals without saturation, as the caller's times are
		// far from the end of the range.
		s64 step = incr * static_cast<s64>(orun);
		*expires += step;
		*softexpires += step;
		if (*expires > now)
			return orun;
		orun++;
	}
	*expires = ktime_add_safe(*expires, interval);
	*softexpires = ktime_add_safe(*softexpires, interval);
	return orun;
}

} // namespace hrtimer_math
