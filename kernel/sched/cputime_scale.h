// The rescaling of sampled user/system ticks to the precise run time:
// pure arithmetic, shared with the host tests.
#pragma once

#include <varno/types.h>

// stime * rtime / total without overflowing 64 bits, by dropping low
// bits of the larger factors until the product fits.
static inline u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	for (;;) {
		if (stime > rtime) {
			u64 t = stime;
			stime = rtime;
			rtime = t;
		}
		if (total >> 32) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		if (!(rtime >> 32))
			break;
		if (stime >> 31) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		stime <<= 1;
		rtime >>= 1;
	}
	if (!total)
		return 0;
	return static_cast<u64>(static_cast<u32>(stime)) * static_cast<u32>(rtime) / static_cast<u32>(total);
}

// Splits the run time (ns, counted in whole ticks of 4 ms) between user
// and system time in the proportion of the sampled ticks, and raises the
// previously reported values to it: reports never go backwards.
static inline void cputime_adjust_values(u64 utime, u64 stime, u64 sum_exec_runtime, u64 *prev_utime,
					 u64 *prev_stime)
{
	u64 rtime = sum_exec_runtime / 4000000ULL;
	if (*prev_stime + *prev_utime >= rtime)
		return;
	u64 st, ut;
	if (utime == 0) {
		st = rtime;
		ut = 0;
	} else if (stime == 0) {
		ut = rtime;
		st = 0;
	} else {
		st = scale_stime(stime, rtime, utime + stime);
		ut = rtime - st;
	}
	if (st > *prev_stime)
		*prev_stime = st;
	if (ut > *prev_utime)
		*prev_utime = ut;
}
