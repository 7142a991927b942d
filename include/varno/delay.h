// Busy-wait delays.
#pragma once

#include <varno/percpu.h>

extern "C" {
// Delay-loop iterations per tick: the last calibrated processor's value.
extern unsigned long loops_per_jiffy;
// A delay-loop value that, when non-zero, replaces calibration.
extern unsigned long preset_lpj;
// Spins for `loops` iterations of the current delay loop.
void __delay(unsigned long loops);
// Spins for xloops microseconds scaled by 2^32 / 10^6 (4295 is one
// microsecond).
void __const_udelay(unsigned long xloops);
// Spins for at least the given number of microseconds (below 250 ms).
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
void calibrate_delay(void);
}

// Each processor's calibrated value; 0 before its calibration.
DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

static inline void udelay(unsigned long usecs) { __udelay(usecs); }
static inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

// Milliseconds as a series of 1 ms waits, so long delays cannot overflow.
static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
