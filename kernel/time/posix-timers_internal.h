// What the POSIX clock files share.
#pragma once

#include <varno/kernel.h>
#include <varno/posix-timers.h>

// The low three bits of a file-descriptor clock id.
constexpr clockid_t CLOCKFD_MASK = CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK;

// Adds n expiries to an overrun count, saturating at INT_MAX. A count of
// -1 (set once a signal is delivered) is a real value here, not "none":
// the first expiry after a delivery makes it 0, so that expiry, which
// queues the next signal, is not counted as an overrun. hrtimer and alarm
// timers, and the periodic CPU-time timers, all count through this routine.
constexpr int overrun_add(int count, u64 n)
{
	const s64 sum = static_cast<s64>(count) + static_cast<s64>(n > static_cast<u64>(INT_MAX) ? INT_MAX : n);
	return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}
static_assert(overrun_add(-1, 1) == 0 && overrun_add(-1, 0) == -1 && overrun_add(-1, 5) == 4);
static_assert(overrun_add(0, 3) == 3 && overrun_add(INT_MAX - 1, 5) == INT_MAX);
static_assert(overrun_add(-1, ~0ULL) == INT_MAX - 1 && overrun_add(7, 1ULL << 40) == INT_MAX);

extern "C" {
// The operations of every CPU-time clock id.
extern struct k_clock clock_posix_cpu;
}
