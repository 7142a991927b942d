// Timekeeping.
//
// Present form: no clock source is registered yet, so the monotonic clock
// is what the tick counter says, as the scheduler clock is.
#include <varno/init.h>
#include <varno/jiffies.h>

static constexpr long long NSEC_PER_JIFFY = 1000000000LL / HZ;

extern "C" void __init timekeeping_init(void)
{
}

extern "C" s64 ktime_get(void)
{
	return static_cast<s64>(jiffies) * NSEC_PER_JIFFY;
}
