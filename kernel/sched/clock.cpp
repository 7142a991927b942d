// The scheduler clock.
//
// Until a calibrated clock source exists, time is what the tick counter
// says; before the first tick that is 0, which is the honest answer.
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/sched/clock.h>

static constexpr unsigned long long NSEC_PER_JIFFY = 1000000000ULL / HZ;

extern "C" unsigned long long sched_clock(void)
{
	return static_cast<unsigned long long>(jiffies) * NSEC_PER_JIFFY;
}

extern "C" u64 local_clock(void)
{
	return sched_clock();
}
EXPORT_SYMBOL_GPL(local_clock);

// The clock above needs no per-processor state: nothing to start.
extern "C" void sched_clock_init(void)
{
}
