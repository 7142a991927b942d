// The lifetime arithmetic of stateless autoconfiguration: how a router's
// prefix lifetimes update an address, the lifetimes of temporary addresses,
// the regeneration advance and the next run of the address check.
// Freestanding and allocation-free; addrconf.cpp calls it with the locks
// named there held. Lifetimes are seconds, times jiffies.
#pragma once

#include <varno/types.h>

namespace addrconf_rules {

constexpr u32 INFINITE = 0xFFFFFFFF;
// The shortest valid lifetime a router may impose on an existing address.
constexpr u32 MIN_VALID_LFT = 2 * 60 * 60;

// Whole seconds since stamp (age rounding: rounding jiffies added first).
constexpr unsigned long age_seconds(unsigned long now, unsigned long stamp, unsigned long hz,
				    unsigned long rounding = 0)
{
	return (now - stamp + rounding) / hz;
}

// What is left of valid_lft after age seconds (0 when nothing).
constexpr u32 stored_lft(u32 valid_lft, unsigned long age)
{
	const long left = static_cast<long>(valid_lft) - static_cast<long>(age);
	return left > 0 ? static_cast<u32>(left) : 0;
}

// The new valid lifetime of an existing address when a router advertises
// advertised: never shortened below two hours (or what is left, if less).
constexpr u32 update_valid_lft(u32 advertised, u32 stored)
{
	const u32 floor = stored < MIN_VALID_LFT ? stored : MIN_VALID_LFT;
	return advertised > floor ? advertised : floor;
}

// Lifetimes of a new temporary address made from a public address of the
// given age (seconds).
struct temp_lifetimes {
	u32 valid;
	u32 prefered;
};
constexpr temp_lifetimes temp_addr_lifetimes(u32 pub_valid, u32 pub_prefered, unsigned long age,
					     u32 temp_valid_lft, u32 temp_prefered_lft, u32 max_desync_factor)
{
	const u32 valid_cap = static_cast<u32>(temp_valid_lft + age);
	const u32 prefered_cap = static_cast<u32>(temp_prefered_lft + age - max_desync_factor);
	return {pub_valid < valid_cap ? pub_valid : valid_cap, pub_prefered < prefered_cap ? pub_prefered : prefered_cap};
}

// The bounds a temporary address of the given age keeps when its public
// address's lifetimes are refreshed: never beyond the temporary limits.
constexpr temp_lifetimes temp_refresh_lifetimes(u32 valid, u32 prefered, unsigned long age, u32 temp_valid_lft,
						u32 temp_prefered_lft, u32 max_desync_factor)
{
	long v = static_cast<long>(temp_valid_lft) - static_cast<long>(age);
	if (v < 0)
		v = 0;
	long p = static_cast<long>(temp_prefered_lft) - static_cast<long>(max_desync_factor) - static_cast<long>(age);
	if (p < 0)
		p = 0;
	return {valid > static_cast<u32>(v) ? static_cast<u32>(v) : valid,
		prefered > static_cast<u32>(p) ? static_cast<u32>(p) : prefered};
}

// Seconds before a temporary address's preferred lifetime ends at which its
// successor is made: every DAD retry of every regeneration attempt.
constexpr unsigned long regen_advance(int regen_max_retry, int dad_transmits, unsigned long retrans_jiffies,
				      unsigned long hz)
{
	return static_cast<unsigned long>(regen_max_retry) * static_cast<unsigned long>(dad_transmits) *
	       retrans_jiffies / hz;
}

// The delay of the next address check from now, given the earliest event
// next (jiffies, wrap-safe), the rounded-up second next_sec, the timer fuzz
// and the minimum interval.
constexpr unsigned long verify_delay(unsigned long now, unsigned long next, unsigned long next_sec,
				     unsigned long fuzz, unsigned long min_interval)
{
	unsigned long when = static_cast<long>(next_sec - next) < static_cast<long>(fuzz) ? next_sec : next;
	if (static_cast<long>(when - (now + min_interval)) < 0)
		when = now + min_interval;
	return when - now;
}

} // namespace addrconf_rules
