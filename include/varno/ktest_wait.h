// The in-kernel tests' wait for a state another task, a timer, a work
// item or an interrupt brings about: the one loop every test uses, asleep
// a tick between two looks so that what it waits for runs even on one
// processor.
#pragma once

#include <varno/jiffies.h>
#include <varno/sched.h>
#include <varno/timer.h>

// Polls a state another task, a timer or a work item brings about; the
// check is the wait, the tick between two looks only lets the others run.
template <typename Cond>
void ktest_wait_until(Cond cond)
{
	while (!cond())
		schedule_timeout_uninterruptible(1);
}

// The bound of ktest_wait_bounded: long enough for a loaded host, short
// enough that a fault fails the case instead of hanging the boot.
constexpr unsigned long KTEST_WAIT_LIMIT = 20 * HZ;

// ktest_wait_until with a bound: whether cond came true before it. The
// wait ends on the state; the bound only turns a fault into a failure.
template <typename Cond>
bool ktest_wait_bounded(Cond cond, unsigned long limit = KTEST_WAIT_LIMIT)
{
	const unsigned long end = jiffies + limit;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}
