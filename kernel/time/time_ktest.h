// Helpers shared by the in-kernel tests of the timers.
#pragma once

#include <asm/processor.h>
#include <varno/jiffies.h>
#include <varno/sched.h>

namespace time_ktest {

// Waits with interrupts on until cond() holds or `limit` jiffies passed;
// false on time-out.
template <typename Cond>
bool wait_jiffies(unsigned long limit, Cond cond)
{
	unsigned long end = jiffies + limit;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		cpu_relax();
	}
	return true;
}

// Looks once a jiffy until cond() holds or `limit` jiffies passed, asleep
// between looks, so that a thread it waits for runs even on one
// processor; false on time-out.
template <typename Cond>
bool sleep_until(unsigned long limit, Cond cond)
{
	unsigned long end = jiffies + limit;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

} // namespace time_ktest
