// High-resolution time values: signed 64-bit nanosecond counts.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Signed 64-bit nanoseconds.
typedef s64 ktime_t;

// The largest time value: "never".
constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffLL;
constexpr s64 NSEC_PER_USEC = 1000LL;
constexpr s64 NSEC_PER_MSEC = 1000000LL;
constexpr s64 NSEC_PER_SEC = 1000000000LL;
constexpr s64 USEC_PER_SEC = 1000000LL;
constexpr s64 MSEC_PER_SEC = 1000LL;
// Whole seconds above this do not fit a time value.
constexpr s64 KTIME_SEC_MAX = KTIME_MAX / NSEC_PER_SEC;

// Seconds and nanoseconds to a time value; too many seconds give KTIME_MAX.
static inline constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}

static inline constexpr ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
static inline constexpr ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }
static inline constexpr ktime_t ktime_add_ns(ktime_t a, u64 ns) { return a + static_cast<s64>(ns); }
static inline constexpr ktime_t ktime_sub_ns(ktime_t a, u64 ns) { return a - static_cast<s64>(ns); }
static inline constexpr s64 ktime_to_ns(ktime_t t) { return t; }
static inline constexpr s64 ktime_to_us(ktime_t t) { return t / NSEC_PER_USEC; }
static inline constexpr s64 ktime_to_ms(ktime_t t) { return t / NSEC_PER_MSEC; }
static inline constexpr ktime_t ns_to_ktime(u64 ns) { return static_cast<ktime_t>(ns); }
static inline constexpr ktime_t ms_to_ktime(u64 ms)
{
	return ms >= static_cast<u64>(KTIME_MAX / NSEC_PER_MSEC) ? KTIME_MAX : static_cast<ktime_t>(ms) * NSEC_PER_MSEC;
}
static inline constexpr bool ktime_equal(ktime_t a, ktime_t b) { return a == b; }
static inline constexpr int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
static inline constexpr bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
static inline constexpr bool ktime_before(ktime_t a, ktime_t b) { return a < b; }

// a + b, or KTIME_MAX when the sum overflows (comes out negative or below
// either operand).
static inline constexpr ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
	u64 sum = static_cast<u64>(a) + static_cast<u64>(b);
	ktime_t res = static_cast<ktime_t>(sum);
	if (res < 0 || res < a || res < b)
		return KTIME_MAX;
	return res;
}
