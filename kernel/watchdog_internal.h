// The lock-up detector's per-processor state that its in-kernel tests
// watch. Each is touched only by its own processor.
#pragma once

#include <varno/percpu.h>

extern "C" {
// Timer samples so far.
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts);
// A soft lock-up has been reported and has not ended yet.
DECLARE_PER_CPU(bool, soft_watchdog_warn);

extern int watchdog_user_enabled;
extern int watchdog_thresh;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int softlockup_panic;
}
