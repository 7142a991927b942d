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

} // namespace time_ktest
