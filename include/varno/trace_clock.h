// The clocks that stamp trace events. They are called from any context,
// NMI included, and take no sleeping lock.
#pragma once

#include <varno/types.h>

extern "C" {
// The processor's scheduler clock: fast, not ordered across processors.
u64 trace_clock_local(void);
// The scheduler's local clock, as the performance events read it.
u64 trace_clock(void);
// The scheduler clock made monotonic across every processor (one shared
// lock; in NMI context the plain reading).
u64 trace_clock_global(void);
// A global event count: 1 for the first call.
u64 trace_clock_counter(void);
// Clock ticks (user units) since boot.
u64 trace_clock_jiffies(void);
// The time-stamp counter after a serialising fence.
u64 trace_clock_x86_tsc(void);
}
