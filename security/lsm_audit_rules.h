// Packet arithmetic of the common security audit record: which IPv4
// packets carry a transport header, and how many bytes of a transport
// header hold the ports.
#pragma once

#include <varno/types.h>

namespace lsm_audit_rules {

inline constexpr u8 PROTO_TCP = 6;
inline constexpr u8 PROTO_UDP = 17;
inline constexpr u8 PROTO_DCCP = 33;
inline constexpr u8 PROTO_SCTP = 132;

// The fragment offset of an IPv4 header's fragment field (network byte
// order): a non-zero offset marks a later fragment, which has no
// transport header.
constexpr bool ipv4_is_later_fragment(u16 frag_off_be)
{
	return (__builtin_bswap16(frag_off_be) & 0x1fff) != 0;
}

// True for the transport protocols whose header starts with the source
// and destination ports.
constexpr bool transport_has_ports(u8 proto)
{
	return proto == PROTO_TCP || proto == PROTO_UDP || proto == PROTO_DCCP || proto == PROTO_SCTP;
}

// The fixed header length read after an IPv6 header chain, 0 for a
// protocol whose ports are not known.
constexpr int ipv6_transport_header_len(u8 proto)
{
	switch (proto) {
	case PROTO_TCP:
		return 20;
	case PROTO_UDP:
		return 8;
	case PROTO_DCCP:
	case PROTO_SCTP:
		return 12;
	default:
		return 0;
	}
}

// The hexadecimal length of an abstract local address: the name bytes
// behind the two-byte family.
constexpr int unix_abstract_name_len(int addr_len)
{
	return addr_len > 2 ? addr_len - 2 : 0;
}

} // namespace lsm_audit_rules
