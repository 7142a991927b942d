// The arithmetic of CPU-time timers: pure functions, shared with the host
// tests.
#pragma once

#include <uapi/varno/time.h>
#include <varno/types.h>

// Nanoseconds of one CPU-time tick (one jiffy at 250 Hz).
constexpr u64 CPUTIME_TICK_NSEC = 4000000ULL;

// Moves the expiry of a periodic timer strictly past now by whole
// intervals, in O(log n) steps; returns the number of intervals skipped.
// Nothing moves for a one-shot timer or one not yet due.
static inline u64 cpu_timer_forward(u64 *expires, u64 incr, u64 now)
{
	if (incr == 0 || now < *expires)
		return 0;
	u64 delta = now + incr - *expires;
	int i = 0;
	// Double until twice the step exceeds the distance, so that the
	// halving steps below can add up every whole interval in it.
	while (incr <= delta - incr) {
		incr <<= 1;
		i++;
	}
	u64 overruns = 0;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		*expires += incr;
		overruns += 1ULL << i;
		delta -= incr;
	}
	return overruns;
}

// A timeval in CPU-time ticks, rounded up; *error gets the nanoseconds by
// which the rounded value exceeds the request. Values beyond any run time
// saturate.
static inline u64 timeval_to_cputime_ticks(const struct timeval *tv, u32 *error)
{
	constexpr u64 max_sec = (~0ULL >> 1) / 1000000000ULL - 1;
	if (static_cast<u64>(tv->tv_sec) >= max_sec) {
		*error = 0;
		return max_sec * (1000000000ULL / CPUTIME_TICK_NSEC);
	}
	u64 ns = static_cast<u64>(tv->tv_sec) * 1000000000ULL + static_cast<u64>(tv->tv_usec) * 1000ULL;
	u64 ticks = (ns + CPUTIME_TICK_NSEC - 1) / CPUTIME_TICK_NSEC;
	*error = static_cast<u32>(ticks * CPUTIME_TICK_NSEC - ns);
	return ticks;
}

// The CPU-seconds limit in ticks of process time. A limit too large for
// the product saturates: wrapped, it would bring the expiry cache down to a
// few ticks (or to 0, which means no limit at all) and send every tick of
// the process through the slow path.
constexpr u64 rlimit_cpu_ticks(unsigned long secs)
{
	constexpr u64 ticks_per_sec = 1000000000ULL / CPUTIME_TICK_NSEC;
	return secs > ~0ULL / ticks_per_sec ? ~0ULL : static_cast<u64>(secs) * ticks_per_sec;
}
static_assert(rlimit_cpu_ticks(1) == 250 && rlimit_cpu_ticks(~0ULL / 250 + 1) == ~0ULL);
static_assert(rlimit_cpu_ticks(1ULL << 63) == ~0ULL);

// A real-time limit in microseconds as ticks, rounded up. Limits reach to
// the top of the range (any value below infinity is a user's to set), so
// the rounding must not wrap a huge limit round to a few ticks. Both the
// tick's limit check and the scheduler's watchdog use this one routine, so
// they agree on when the limit is reached.
constexpr unsigned long rttime_limit_ticks(unsigned long usecs)
{
	constexpr unsigned long usec_per_tick = CPUTIME_TICK_NSEC / 1000;
	return usecs / usec_per_tick + (usecs % usec_per_tick != 0);
}
static_assert(rttime_limit_ticks(20000) == 5 && rttime_limit_ticks(20001) == 6);
static_assert(rttime_limit_ticks(~0UL - 1) == (~0UL - 1) / 4000 + 1);
