// The soft lock-up detector's decision and its sample period (see
// <varno/nmi.h>).
#include <varno/nmi.h>

extern "C" unsigned int softlockup_duration(unsigned long touch_ts, unsigned long now, int thresh)
{
	unsigned long limit = touch_ts + 2 * static_cast<unsigned long>(thresh);
	if (static_cast<long>(now - limit) > 0)
		return static_cast<unsigned int>(now - touch_ts);
	return 0;
}

extern "C" u64 watchdog_sample_period(int thresh)
{
	// Twice the threshold, in five samples: 2 * thresh * 10^9 / 5.
	return static_cast<u64>(thresh) * 2 * 200000000ULL;
}

extern "C" enum hardlockup_verdict hardlockup_check(bool *nmi_touch, unsigned long count, unsigned long *saved,
						    bool *warned)
{
	if (*nmi_touch) {
		*nmi_touch = false;
		return hardlockup_verdict::touched;
	}
	if (count != *saved) {
		*saved = count;
		*warned = false;
		return hardlockup_verdict::alive;
	}
	// The timer has not fired for a whole counter period. Reported once
	// until the timer fires again.
	if (*warned)
		return hardlockup_verdict::reported_already;
	*warned = true;
	return hardlockup_verdict::lockup;
}
