// The scheduler clock: nanoseconds since start-up, cheap to read.
#pragma once

#include <varno/types.h>

extern "C" {
// The platform's raw clock (the TSC scaled to nanoseconds, once calibrated).
unsigned long long sched_clock(void);
// The scheduler clock as seen by this processor: never goes backwards.
u64 local_clock(void);
u64 cpu_clock(int cpu);
u64 sched_clock_cpu(int cpu);
// The same, for a caller that runs with interrupts off.
u64 sched_clock_cpu_irqs_off(int cpu);

void sched_clock_init(void);
// Called at every tick with interrupts off.
void sched_clock_tick(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);

// Whether the raw clock is the same on every processor and never jumps.
int sched_clock_stable(void);
void set_sched_clock_stable(void);
void clear_sched_clock_stable(void);
}
