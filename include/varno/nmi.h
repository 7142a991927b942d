// Lock-up detector touches: a long legitimate busy wait tells the detectors
// that this processor is not stuck. And the detector's own decisions, pure
// functions shared with their host tests.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct ctl_table;

// The hard lock-up check's verdict at one counter overflow.
enum class hardlockup_verdict {
	touched,          // the watchdog was touched: this check is skipped
	alive,            // the timer fired since the last check
	reported_already, // still stuck, and already reported
	lockup,           // stuck since the last check: report it
};

extern "C" {
// The hard lock-up (NMI) detector of this processor; also touches the soft one.
void touch_nmi_watchdog(void);
// The soft lock-up detector of this processor.
void touch_softlockup_watchdog(void);
// The same, for a path that may have left the scheduler clock stale.
void touch_softlockup_watchdog_sync(void);
// Every online processor's soft lock-up detector.
void touch_all_softlockup_watchdogs(void);

// Sysctl handler of "watchdog", "nmi_watchdog" and "watchdog_thresh".
int proc_dowatchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// How long a processor whose last sign of life is stamped touch_ts (about
// seconds) has been stuck at now, or 0 while it is within twice the
// threshold.
unsigned int softlockup_duration(unsigned long touch_ts, unsigned long now, int thresh);
// The sample timer's period in nanoseconds: five samples per soft
// lock-up threshold (twice thresh seconds).
u64 watchdog_sample_period(int thresh);
// The hard lock-up check of one processor: count is its timer samples so
// far, saved the count the last check saw, nmi_touch and warned its touch
// and reported flags; all three are updated for the next check.
enum hardlockup_verdict hardlockup_check(bool *nmi_touch, unsigned long count, unsigned long *saved,
					 bool *warned);
}
