// Busy-wait delays.
#pragma once

extern "C" {
// Spins for at least the given number of microseconds.
void __udelay(unsigned long usecs);
}

static inline void udelay(unsigned long usecs) { __udelay(usecs); }

// Milliseconds as a series of 1 ms waits, so long delays cannot overflow.
static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
