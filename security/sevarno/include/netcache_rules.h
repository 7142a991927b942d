// The buckets of the SEVarno network label caches.
#pragma once

#include <varno/types.h>

namespace netcache_rules {

// Interfaces: 64 buckets by index.
constexpr unsigned int netif_hashfn(int ifindex)
{
	return static_cast<unsigned int>(ifindex) & 63;
}

// IPv4 nodes: the most significant octet (the first byte in network
// order); IPv6 nodes: the most significant byte of the last 32-bit word.
constexpr unsigned int netnode_hashfn_ipv4(const u8 *addr)
{
	return addr[0];
}

constexpr unsigned int netnode_hashfn_ipv6(const u8 *addr)
{
	return addr[12];
}

// Ports: 256 buckets by the port's low byte.
constexpr unsigned int netport_hashfn(u16 pnum)
{
	return pnum & 255;
}

} // namespace netcache_rules
