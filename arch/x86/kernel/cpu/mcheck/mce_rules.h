// Pure rules of machine-check polling and configuration: the "mce" boot
// option, the adaptive poll period, the CMCI storm window and the ring of
// poisoned page frames. The kernel calls these routines; the host tests
// check them.
#pragma once

#include <varno/types.h>

namespace mce_rules {

// ---------------------------------------------------------------- "mce="

enum class OptionWord {
	empty,
	off,
	no_cmci,
	dont_log_ce,
	ignore_ce,
	bootlog,
	nobootlog,
	bios_cmci_threshold,
	numbers, // tolerant[,monarch_timeout]
	unknown,
};

struct option_value {
	OptionWord word;
	int tolerant;
	int monarch_timeout;
	bool has_monarch_timeout;
};

constexpr bool text_equal(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// A decimal number at *p, advancing past its digits; saturates rather
// than wrapping so a long digit string cannot turn into a negative value.
constexpr int parse_decimal(const char *&p)
{
	long v = 0;
	while (*p >= '0' && *p <= '9') {
		if (v < 0x7fffffff)
			v = v * 10 + (*p - '0');
		p++;
	}
	return v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
}

// The value of "mce", which may itself begin with "=".
constexpr option_value parse_option(const char *s)
{
	if (*s == '=')
		s++;
	struct named {
		const char *text;
		OptionWord word;
	};
	constexpr named words[] = {
		{"", OptionWord::empty},
		{"off", OptionWord::off},
		{"no_cmci", OptionWord::no_cmci},
		{"dont_log_ce", OptionWord::dont_log_ce},
		{"ignore_ce", OptionWord::ignore_ce},
		{"bootlog", OptionWord::bootlog},
		{"nobootlog", OptionWord::nobootlog},
		{"bios_cmci_threshold", OptionWord::bios_cmci_threshold},
	};
	for (const named &w : words)
		if (text_equal(s, w.text))
			return {w.word, 0, 0, false};
	if (*s >= '0' && *s <= '9') {
		option_value v{OptionWord::numbers, 0, 0, false};
		v.tolerant = parse_decimal(s);
		if (*s == ',') {
			s++;
			v.monarch_timeout = parse_decimal(s);
			v.has_monarch_timeout = true;
		}
		return v;
	}
	return {OptionWord::unknown, 0, 0, false};
}

// ---------------------------------------------------------------- poll period

inline constexpr unsigned long MCE_HZ = 250; // jiffies per second
inline constexpr unsigned long MIN_POLL_PERIOD = 2;

constexpr unsigned long round_to_second(unsigned long j)
{
	return (j + MCE_HZ / 2) / MCE_HZ * MCE_HZ;
}

// The next poll period: halved (at least MIN_POLL_PERIOD) after a poll
// that found errors, doubled up to the configured interval otherwise (the
// vendor adjuster then has its say, which the caller applies).
constexpr unsigned long next_poll_period(unsigned long period, bool found, unsigned long check_interval)
{
	if (found) {
		const unsigned long half = period / 2;
		return half < MIN_POLL_PERIOD ? MIN_POLL_PERIOD : half;
	}
	const unsigned long cap = round_to_second(check_interval * MCE_HZ);
	const unsigned long doubled = period * 2;
	return doubled > cap ? cap : doubled;
}

// The longest "check_interval" in seconds that the poll timer can hold.
// Its period in jiffies, rounded to a whole second and doubled before the
// cap applies, stays below half the jiffies range, so neither wraps and
// an expiry of now plus the period (rounded once more) still compares as
// the future.
inline constexpr unsigned long MAX_CHECK_INTERVAL = (~0UL >> 2) / MCE_HZ;
static_assert(round_to_second(MAX_CHECK_INTERVAL * MCE_HZ) * 2 + MCE_HZ < (~0UL >> 1),
	      "the longest period, doubled and rounded, stays within half the jiffies range");

// ---------------------------------------------------------------- CMCI storms

inline constexpr unsigned long CMCI_STORM_INTERVAL = MCE_HZ; // one second
inline constexpr unsigned int CMCI_STORM_THRESHOLD = 15;
inline constexpr unsigned long CMCI_POLL_INTERVAL = 30 * MCE_HZ;

struct storm_window {
	unsigned long stamp; // jiffies at the window's start
	unsigned int count;  // interrupts within it
};

// Counts one interrupt at `now`; true when it makes a storm (more than the
// threshold within one window).
constexpr bool storm_count(storm_window &w, unsigned long now)
{
	if (now - w.stamp <= CMCI_STORM_INTERVAL) {
		w.count++;
	} else {
		w.stamp = now;
		w.count = 1;
	}
	return w.count > CMCI_STORM_THRESHOLD;
}

// ---------------------------------------------------------------- the frame ring

inline constexpr unsigned int MCE_RING_SIZE = 16;

struct frame_ring {
	u16 start;
	u16 end;
	unsigned long ring[MCE_RING_SIZE];
};

constexpr bool ring_empty(const frame_ring &r)
{
	return r.start == r.end;
}

// False (the frame dropped) when the ring is full.
constexpr bool ring_add(frame_ring &r, unsigned long pfn)
{
	const unsigned int next = (r.end + 1u) % MCE_RING_SIZE;
	if (next == r.start)
		return false;
	r.ring[r.end] = pfn;
	r.end = static_cast<u16>(next);
	return true;
}

constexpr bool ring_get(frame_ring &r, unsigned long &pfn)
{
	if (ring_empty(r))
		return false;
	pfn = r.ring[r.start];
	r.start = static_cast<u16>((r.start + 1u) % MCE_RING_SIZE);
	return true;
}

} // namespace mce_rules
