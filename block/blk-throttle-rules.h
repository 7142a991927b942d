// Block I/O throttling's arithmetic over time slices, in scheduler ticks:
// how much a group may dispatch by now, how long a bio has to wait, and
// how a slice is trimmed and extended. Shared by blk-throttle.cpp and its
// host tests.
#pragma once

#include <varno/types.h>

namespace throtl_rules {

// Rates are per second of `ticks_per_second`; a slice is a tenth of it.
inline constexpr unsigned long ticks_per_second = 250;
inline constexpr unsigned long slice = ticks_per_second / 10;
inline constexpr u64 no_bps_limit = ~0ULL;
inline constexpr u32 no_iops_limit = ~0U;

// Tick comparisons that survive wrap-around.
constexpr bool tick_before(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }
constexpr bool tick_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool tick_in_range(unsigned long t, unsigned long start, unsigned long end)
{
	return tick_after_eq(t, start) && tick_after_eq(end, t);
}

constexpr unsigned long round_up_to_slice(unsigned long t) { return (t + slice - 1) / slice * slice; }

// rate × ticks / ticks_per_second without overflowing the product: exact
// while the result fits, saturating beyond (an allowance that large is
// never reached).
constexpr u64 scale(u64 rate, u64 ticks)
{
	// rate = 250w + r and ticks = 250a + b with r, b < 250:
	// rate × ticks / 250 = w × ticks + r × a + (r × b) / 250.
	const u64 w = rate / ticks_per_second, r = rate % ticks_per_second;
	const u64 a = ticks / ticks_per_second, b = ticks % ticks_per_second;
	u64 whole = 0, part = 0, sum = 0;
	if (__builtin_mul_overflow(w, ticks, &whole) || __builtin_add_overflow(whole, r * a, &sum) ||
	    __builtin_add_overflow(sum, r * b / ticks_per_second, &part))
		return ~0ULL;
	return part;
}

// The slice time a check counts: the elapsed ticks rounded up to whole
// slices, one slice at the very start.
constexpr unsigned long counted_ticks(unsigned long elapsed)
{
	return elapsed ? round_up_to_slice(elapsed) : slice;
}

// Ticks a bio of `size` bytes waits for the byte limit when `bytes_disp`
// were charged in a slice `elapsed` ticks old; 0 when it may go now.
constexpr unsigned long bps_wait(u64 bps, u64 bytes_disp, u64 size, unsigned long elapsed)
{
	if (bps == no_bps_limit)
		return 0;
	const unsigned long rounded = counted_ticks(elapsed);
	const u64 allowed = scale(bps, rounded);
	if (bytes_disp + size <= allowed)
		return 0;
	const u64 extra = bytes_disp + size - allowed;
	u64 wait = 0;
	if (__builtin_mul_overflow(extra, ticks_per_second, &wait))
		wait = ~0ULL;
	wait /= bps;
	if (!wait)
		wait = 1;
	return static_cast<unsigned long>(wait) + (rounded - elapsed);
}

// Ticks the next I/O waits for the operation limit after `io_disp` I/Os
// in a slice `elapsed` ticks old; 0 when it may go now.
constexpr unsigned long iops_wait(u32 iops, u32 io_disp, unsigned long elapsed)
{
	if (iops == no_iops_limit)
		return 0;
	const unsigned long rounded = counted_ticks(elapsed);
	u64 allowed = scale(iops, rounded);
	if (allowed > 0xffffffffULL)
		allowed = 0xffffffffULL;
	if (static_cast<u64>(io_disp) + 1 <= allowed)
		return 0;
	const u64 w = (static_cast<u64>(io_disp) + 1) * ticks_per_second / iops + 1;
	return w > elapsed ? static_cast<unsigned long>(w - elapsed) : 1;
}

// The wait of a bio under both limits of its direction: the byte wait
// when the bytes are over, else the operation wait.
constexpr unsigned long dispatch_wait(u64 bps, u32 iops, u64 bytes_disp, u32 io_disp, u64 size,
				      unsigned long elapsed)
{
	if (bps == no_bps_limit && iops == no_iops_limit)
		return 0;
	if (const unsigned long w = bps_wait(bps, bytes_disp, size, elapsed))
		return w;
	return iops_wait(iops, io_disp, elapsed);
}

// What trimming takes away after `n` whole slices have passed.
struct trim {
	u64 bytes;
	u64 io;
};
constexpr trim trim_amount(u64 bps, u32 iops, unsigned long n)
{
	u64 ticks = 0;
	if (__builtin_mul_overflow(static_cast<u64>(slice), static_cast<u64>(n), &ticks))
		ticks = ~0ULL;
	return {scale(bps, ticks), scale(iops, ticks)};
}

} // namespace throtl_rules
