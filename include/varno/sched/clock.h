// The scheduler clock: nanoseconds since start-up, cheap to read.
#pragma once

#include <varno/types.h>

extern "C" {
unsigned long long sched_clock(void);
// The scheduler clock as seen by this processor.
u64 local_clock(void);
}
