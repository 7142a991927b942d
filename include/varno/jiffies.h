// The tick counter and conversions to it.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#define HZ 250

extern "C" {
// The tick counter, advanced by the timer interrupt from INITIAL_JIFFIES.
// jiffies_64 is the same 64-bit word under its other name.
extern unsigned long volatile jiffies;
extern unsigned long volatile jiffies_64;
}

// The counter's value at boot: its low 32 bits are -300 seconds of ticks,
// so that they wrap five minutes after boot and code that keeps a tick
// count in 32 bits meets the wrap early rather than after 198 days.
inline constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned int>(-300 * HZ);
static_assert(INITIAL_JIFFIES == 0xfffedb08UL);

// A tick stamp as hundredths of a second since boot, the unit of the
// address records' creation and update stamps.
constexpr u32 cstamp_delta(unsigned long cstamp)
{
	return static_cast<u32>(static_cast<u64>(cstamp - INITIAL_JIFFIES) * 100 / HZ);
}
static_assert(cstamp_delta(INITIAL_JIFFIES + 2 * HZ) == 200);

// Wrap-safe comparisons of tick values.
static constexpr __always_inline bool time_after(unsigned long a, unsigned long b)
{
	return static_cast<long>(b - a) < 0;
}
static constexpr __always_inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
static constexpr __always_inline bool time_after_eq(unsigned long a, unsigned long b)
{
	return static_cast<long>(a - b) >= 0;
}
static constexpr __always_inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
// a lies in [b, c].
static __always_inline bool time_in_range(unsigned long a, unsigned long b, unsigned long c)
{
	return time_after_eq(a, b) && time_before_eq(a, c);
}

// Milliseconds to ticks, rounding up; a count with bit 31 set (negative
// as an int) means "no limit": the largest timeout.
static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	if (static_cast<int>(m) < 0)
		return ((~0UL >> 1) >> 1) - 1;
	return (static_cast<unsigned long>(m) + (1000 / HZ) - 1) / (1000 / HZ);
}
