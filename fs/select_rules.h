// The timer slack of a select, poll or epoll sleep, apart from the clock
// and the task it is computed for.
#pragma once

#include <varno/types.h>

namespace select_rules {

inline constexpr long nsec_per_sec = 1000000000L;
// The slack never exceeds this, however long the sleep.
inline constexpr long max_slack_ns = 100000000L;

// The slack for a sleep with (sec, nsec) left: 0.1 % of it, 0.5 % for a
// niced task, at most 100 ms; 0 when the end is already past.
constexpr long slack_estimate(long sec, long nsec, bool niced)
{
	if (sec < 0)
		return 0;
	const long divfactor = niced ? 200 : 1000;
	// Past this many seconds the estimate is above the cap anyway.
	if (sec > (niced ? 20 : 100))
		return max_slack_ns;
	const long slack = nsec / divfactor + sec * (nsec_per_sec / divfactor);
	return slack > max_slack_ns ? max_slack_ns : slack;
}

// What the task gets: nothing for a real-time task, else the estimate or
// the task's own slack, whichever is larger.
constexpr long task_slack(bool realtime, long estimate, unsigned long task_slack_ns)
{
	if (realtime)
		return 0;
	return estimate < static_cast<long>(task_slack_ns) ? static_cast<long>(task_slack_ns) : estimate;
}

} // namespace select_rules
