// The arithmetic of the UDP socket table, apart from the sockets: table
// sizing, slot choice, when a lookup or a bind takes the secondary
// (address and port) hash, and the walk of the ephemeral port search.
#pragma once

#include <varno/types.h>

namespace udp_rules {

inline constexpr unsigned long min_slots = 256;
inline constexpr unsigned long max_slots = 65536;
// A primary chain longer than this sends binds and lookups to the
// secondary hash.
inline constexpr int secondary_threshold = 10;

// The "uhash_entries=" value as the table size request: 0 keeps sizing by
// memory, small values are raised to the smallest table.
constexpr unsigned long uhash_request(unsigned long value)
{
	if (value && value < min_slots)
		return min_slots;
	return value;
}

// Primary slot of a port in a namespace.
constexpr unsigned int hashfn(u32 net_mix, unsigned int port, unsigned int mask)
{
	return (port + net_mix) & mask;
}

// Whether the secondary chain is walked instead of the primary one.
constexpr bool use_secondary(int primary_count, int secondary_count)
{
	return primary_count > secondary_threshold && primary_count >= secondary_count;
}

// The ephemeral search: slot starts first, first+1, ... up to (not
// including) last; within a slot, ports p, p+step, ... until p is back at
// the start. step is an odd multiple of the table size, so it stays in the
// slot and meets every port of it once.
struct EphemeralWalk {
	u16 first;
	u16 last;
	u16 step;
};

constexpr EphemeralWalk ephemeral_walk(int low, int high, u32 rand, unsigned int mask)
{
	const u32 remaining = static_cast<u32>(high - low + 1);
	const u16 first = static_cast<u16>(low + ((static_cast<u64>(rand) * remaining) >> 32));
	const u16 step = static_cast<u16>((rand | 1) * (mask + 1));
	const u16 last = static_cast<u16>(first + mask + 1);
	return {first, last, step};
}

// The bit standing for a port in a slot's bitmap of taken ports.
constexpr unsigned int slot_bit(unsigned int port, unsigned int log) { return port >> log; }

// A port the search may take: inside the range (the reserved ports are
// the caller's test).
constexpr bool in_range(int port, int low, int high) { return low <= port && port <= high; }

} // namespace udp_rules
