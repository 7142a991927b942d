// The arithmetic of the inet peer store and the IPv4 identifier
// generator: the collection age, the ICMP token bucket, the idle jump of an
// identifier bucket and the keyed identifier hash.
#pragma once

#include <varno/jhash.h>
#include <varno/types.h>

// Pure arithmetic of the store, shared with the host tests.
namespace inetpeer_math {
// The idle time after which an unreferenced entry on a lookup path is
// collected, shrinking linearly from maxttl to minttl as the store fills,
// and 0 at the threshold.
constexpr int gc_ttl(int total, int threshold, int minttl, int maxttl)
{
	if (total >= threshold)
		return 0;
	return maxttl - (maxttl - minttl) / 250 * total / threshold * 250;
}

// The token bucket of inet_peer_xrlim_allow: returns whether one message
// may go and updates the tokens. Burst is six timeouts.
constexpr bool xrlim_allow(u32 &tokens, unsigned long &last, unsigned long now, int timeout)
{
	unsigned long t = tokens + (now - last);
	const unsigned long burst = 6UL * static_cast<unsigned long>(timeout);
	if (t > burst)
		t = burst;
	last = now;
	bool allow = false;
	if (t >= static_cast<unsigned long>(timeout)) {
		t -= static_cast<unsigned long>(timeout);
		allow = true;
	}
	tokens = static_cast<u32>(t);
	return allow;
}

// Random delta of an idle identifier bucket: a 32-bit random number scaled
// into [0, idle).
constexpr u32 ident_idle_delta(u32 random, u32 idle)
{
	return static_cast<u32>((static_cast<u64>(random) * idle) >> 32);
}

// The three-word lookup3 hash keyed for identifiers.
constexpr u32 ident_hash(u32 daddr, u32 saddr, u32 protocol, u32 key)
{
	return jhash_3words(daddr, saddr, protocol, key);
}
} // namespace inetpeer_math
