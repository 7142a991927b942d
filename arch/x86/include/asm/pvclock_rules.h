// The arithmetic of the paravirtual clock: a hypervisor's time record
// turns a TSC reading into nanoseconds since boot, the record's
// multiplier gives the TSC frequency, readers on different processors are
// kept from going backwards, and the boot wall clock is added. Pure, so
// that host tests prove the routines the clock itself calls.
#pragma once

#include <varno/types.h>

namespace pvclock_rules {

inline constexpr u8 PVCLOCK_TSC_STABLE_BIT = 1u << 0;
inline constexpr u8 PVCLOCK_GUEST_STOPPED = 1u << 1;

inline constexpr u64 NSEC_PER_SEC_U64 = 1000000000ull;

// The TSC delta shifted (left when shift is positive, right when negative)
// and multiplied by the 32.32 fixed-point multiplier; the product is
// taken at 128 bits, so no delta overflows it.
constexpr u64 pvclock_scale_delta(u64 delta, u32 mul_frac, s8 shift)
{
	if (shift < 0)
		delta >>= -shift;
	else
		delta <<= shift;
	return static_cast<u64>((static_cast<unsigned __int128>(delta) * mul_frac) >> 32);
}

// Nanoseconds since boot at TSC value tsc, from the record's fields.
constexpr u64 pvclock_time(u64 tsc, u64 tsc_timestamp, u64 system_time, u32 mul_frac, s8 shift)
{
	return system_time + pvclock_scale_delta(tsc - tsc_timestamp, mul_frac, shift);
}

// The TSC frequency in kHz the record implies: (10^6 << 32) / multiplier,
// undone by the shift. A record without multiplier gives 0 rather than a
// division by zero.
constexpr unsigned long pvclock_tsc_khz(u32 mul_frac, s8 shift)
{
	if (!mul_frac)
		return 0;
	u64 khz = (1000000ull << 32) / mul_frac;
	if (shift < 0)
		khz <<= -shift;
	else
		khz >>= shift;
	return static_cast<unsigned long>(khz);
}

// Never below a time already returned: t, or the largest value published
// so far when that is larger. Load reads the shared value; Cmpxchg(old,
// new) replaces it when it still holds old and returns what it held.
template <typename Load, typename Cmpxchg>
u64 pvclock_monotonic(u64 t, Load load, Cmpxchg cmpxchg)
{
	u64 last = load();
	do {
		if (t < last)
			return last;
		last = cmpxchg(last, t);
	} while (last != t);
	return t;
}

struct wall_time {
	u64 sec;
	u32 nsec;
};

// The wall clock now: the boot wall clock plus the time since boot,
// normalised.
constexpr wall_time pvclock_wall_time(u32 boot_sec, u32 boot_nsec, u64 since_boot_ns)
{
	const u64 d = since_boot_ns + static_cast<u64>(boot_sec) * NSEC_PER_SEC_U64 + boot_nsec;
	return {d / NSEC_PER_SEC_U64, static_cast<u32>(d % NSEC_PER_SEC_U64)};
}

} // namespace pvclock_rules
