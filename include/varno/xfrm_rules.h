// The arithmetic of the IPsec policy tables, apart from the tables: the
// address and index hashes, which selectors are hashed, prefix matching
// of addresses, the "ports" a flow is matched on by protocol, and the
// index generator's candidates.
#pragma once

#include <varno/byteorder.h>
#include <varno/types.h>

namespace xfrm_rules {

inline constexpr u16 family_inet = 2;
inline constexpr u16 family_inet6 = 10;
// Most buckets a policy table grows to.
inline constexpr unsigned int policy_hashmax = 1U << 20;

constexpr unsigned int fold(u32 h, unsigned int hmask)
{
	h ^= h >> 16;
	return h & hmask;
}

// The bucket of a pair of 16-byte addresses (four network-order words)
// of family: IPv4 sums the raw first words, IPv6 mixes the low two words
// of each; other families all share bucket 0.
constexpr unsigned int addr_hash(u16 family, const u32 *daddr, const u32 *saddr, unsigned int hmask)
{
	switch (family) {
	case family_inet:
		return fold(ntohl(daddr[0] + saddr[0]), hmask);
	case family_inet6:
		return fold(ntohl(daddr[2] ^ daddr[3] ^ saddr[2] ^ saddr[3]), hmask);
	default:
		return 0;
	}
}

// Whether a selector names one host at each end, so that its policies
// are hashed by address; all others go to the per-direction list.
constexpr bool selector_is_exact(u16 family, u8 prefixlen_d, u8 prefixlen_s)
{
	switch (family) {
	case family_inet:
		return prefixlen_d == 32 && prefixlen_s == 32;
	case family_inet6:
		return prefixlen_d == 128 && prefixlen_s == 128;
	default:
		return false;
	}
}

constexpr unsigned int idx_hash(u32 index, unsigned int hmask) { return (index ^ (index >> 8)) & hmask; }

// The next index the generator offers for a direction, and the
// generator's next value: 0 is never an index.
struct index_step {
	u32 index;
	u32 generator;
};
constexpr index_step next_index(u32 generator, unsigned int dir)
{
	u32 index = generator | dir;
	if (index == 0)
		index = 8;
	return {index, generator + 8};
}

// Whether two network-order IPv4 addresses agree in their first
// prefixlen bits.
constexpr bool addr4_match(u32 a1, u32 a2, u8 prefixlen)
{
	if (prefixlen == 0)
		return true;
	if (prefixlen >= 32)
		return a1 == a2;
	return ((a1 ^ a2) & htonl(0xffffffffU << (32 - prefixlen))) == 0;
}

// The same for IPv6 addresses as four network-order words.
constexpr bool addr6_match(const u32 *a1, const u32 *a2, u8 prefixlen)
{
	const unsigned int words = prefixlen >= 128 ? 4 : prefixlen >> 5;
	for (unsigned int i = 0; i < words; i++)
		if (a1[i] != a2[i])
			return false;
	const unsigned int bits = prefixlen >= 128 ? 0 : prefixlen & 31;
	if (bits)
		return ((a1[words] ^ a2[words]) & htonl(0xffffffffU << (32 - bits))) == 0;
	return true;
}

// The four bytes after a flow's common part: ports (destination first),
// or an ICMP type and code, a GRE key, or a mobility message type.
struct flow_uli_bytes {
	u8 b[4];
};

inline constexpr u8 proto_icmp = 1, proto_tcp = 6, proto_udp = 17, proto_gre = 47, proto_icmpv6 = 58,
		    proto_sctp = 132, proto_mh = 135, proto_udplite = 136;

constexpr bool has_ports(u8 proto)
{
	return proto == proto_tcp || proto == proto_udp || proto == proto_udplite || proto == proto_sctp;
}

// A 16-bit field of the bytes as it lies in memory (network order).
constexpr u16 raw16(u8 hi, u8 lo) { return htons(static_cast<u16>(hi << 8 | lo)); }

// What a selector's destination port is compared with, network order.
constexpr u16 flow_dport(u8 proto, const flow_uli_bytes &uli)
{
	if (has_ports(proto))
		return raw16(uli.b[0], uli.b[1]);
	if (proto == proto_icmp || proto == proto_icmpv6)
		return htons(uli.b[1]); // the message code
	if (proto == proto_gre)
		return raw16(uli.b[2], uli.b[3]); // the key's low half
	return 0;
}

// What a selector's source port is compared with, network order.
constexpr u16 flow_sport(u8 proto, const flow_uli_bytes &uli)
{
	if (has_ports(proto))
		return raw16(uli.b[2], uli.b[3]);
	if (proto == proto_icmp || proto == proto_icmpv6 || proto == proto_mh)
		return htons(uli.b[0]); // the message type
	if (proto == proto_gre)
		return raw16(uli.b[0], uli.b[1]); // the key's high half
	return 0;
}

constexpr bool port_match(u16 port, u16 sel_port, u16 sel_mask) { return ((port ^ sel_port) & sel_mask) == 0; }

} // namespace xfrm_rules
