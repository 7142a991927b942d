// The arithmetic of a cpuset's memory-pressure meter, free of kernel state:
// the kernel runs it under the meter's lock, the host tests table it.
//
// The meter is a filter of reclaim events: each event adds FM_SCALE to a
// count, and once a second the filtered value decays by FM_COEF/FM_SCALE
// and takes in the count. The value approximates events per second times
// FM_SCALE, with a half-life near ten seconds (0.933^10 is about 1/2).
#pragma once

#include <varno/types.h>

namespace cpuset_rules {

inline constexpr int FM_COEF = 933; // keeps the half-life near ten seconds
inline constexpr int FM_MAXTICKS = 99; // beyond this many seconds the value is 0 anyway
inline constexpr int FM_MAXCNT = 1000000; // keeps the count from overflowing
inline constexpr int FM_SCALE = 1000;

struct fmeter_state {
	int cnt; // events since the last update, scaled by FM_SCALE
	int val; // the filtered rate
	long time; // seconds of the last update
};

// Brings the meter to the second `now`: nothing within the same second,
// else one decay per elapsed second (at most FM_MAXTICKS) and the count
// taken in. A clock set back counts no elapsed second.
constexpr void fmeter_update(fmeter_state &fm, long now)
{
	long ticks = now - fm.time;
	if (ticks == 0)
		return;
	if (ticks > FM_MAXTICKS)
		ticks = FM_MAXTICKS;
	while (ticks-- > 0)
		fm.val = (FM_COEF * fm.val) / FM_SCALE;
	fm.time = now;
	fm.val += ((FM_SCALE - FM_COEF) * fm.cnt) / FM_SCALE;
	fm.cnt = 0;
}

// One event at the second `now`.
constexpr void fmeter_markevent(fmeter_state &fm, long now)
{
	fmeter_update(fm, now);
	fm.cnt = fm.cnt > FM_MAXCNT - FM_SCALE ? FM_MAXCNT : fm.cnt + FM_SCALE;
}

} // namespace cpuset_rules
