// The arithmetic of the local APIC timer's calibration, apart from the
// hardware so that it can be checked on its own.
#pragma once

#include <varno/types.h>

namespace apic_timer_math {

// The ACPI power-management timer: 3,579,545 Hz, 24 bits.
constexpr unsigned long PMTMR_MASK = 0xffffff;
// Its counts in the 100 ms of calibration, and the (exclusive) tolerance.
constexpr long PMTMR_100MS = 357954;
constexpr long PMTMR_TOLERANCE = 3579;
// One jiffy in nanoseconds.
constexpr u64 TICK_NSEC = 4000000;

// The second PM-timer sample, corrected for one wrap since the first.
constexpr unsigned long pm_unwrap(unsigned long pm2, unsigned long pm1)
{
	return pm2 < pm1 ? pm2 + PMTMR_MASK + 1 : pm2;
}

constexpr bool pm_delta_ok(long deltapm)
{
	return deltapm > PMTMR_100MS - PMTMR_TOLERANCE && deltapm < PMTMR_100MS + PMTMR_TOLERANCE;
}

// PM-timer counts to milliseconds.
constexpr long pm_delta_ms(long deltapm)
{
	return static_cast<long>(((static_cast<u64>(deltapm) * 1171742219ULL) >> 22) / 1000000);
}

// A delta measured over the calibration, scaled to what 100 ms of PM timer
// says it should have been.
constexpr long rescale_to_pm(long delta, long deltapm)
{
	return static_cast<long>(static_cast<s64>(delta) * PMTMR_100MS / deltapm);
}

// Nanoseconds to divided APIC counts, shift 32, from the counts of 100 ms.
constexpr u32 mult_from_delta(long delta)
{
	return static_cast<u32>((static_cast<u64>(delta) << 32) / 100000000ULL);
}

// The same from a known frequency in undivided clocks per jiffy.
constexpr u32 mult_from_frequency(unsigned int frequency)
{
	return static_cast<u32>((static_cast<u64>(frequency / 16) << 32) / TICK_NSEC);
}

// 25 APIC ticks must take 23 to 27 jiffies.
constexpr bool jiffies_delta_ok(unsigned long delta) { return delta >= 23 && delta <= 27; }

static_assert(pm_delta_ok(354376) && pm_delta_ok(361532) && !pm_delta_ok(354375) && !pm_delta_ok(361533));
static_assert(pm_unwrap(5, 0xfffff0) == 0x1000005);

} // namespace apic_timer_math
