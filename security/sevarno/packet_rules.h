// SEVarno's packet arithmetic on plain values: when packet and peer labels
// are in use, what an IPv4 header tells the parser, and how much of a
// transport header it reads for the ports.
#pragma once

#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace packet_rules {

// Packet labels are in use with the always-network capability or while a
// packet-filter rule sets them.
constexpr bool secmark_enabled(int alwaysnetwork, int secmark_count)
{
	return alwaysnetwork || secmark_count != 0;
}

// Peer labels are in use with the always-network capability or while a
// labelled IPsec context exists.
constexpr bool peerlbl_enabled(int alwaysnetwork, int xfrm_count)
{
	return alwaysnetwork || xfrm_count > 0;
}

// The transport header bytes read for the ports of a protocol; 0 for a
// protocol without ports.
constexpr int transport_header_len(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_TCP:
		return 20;
	case IPPROTO_UDP:
		return 8;
	case IPPROTO_DCCP:
		return 12;
	default:
		return 0;
	}
}

// What the parser takes from an IPv4 header.
struct ipv4_header_view {
	int error;	     // -EINVAL for a header shorter than 20 bytes
	int header_len;	     // bytes, where the transport header starts
	bool first_fragment; // fragment offset 0: the ports are in this packet
};

constexpr ipv4_header_view view_ipv4_header(const struct iphdr &iph)
{
	const int header_len = iph.ihl * 4;
	if (header_len < static_cast<int>(sizeof(struct iphdr)))
		return {-EINVAL, header_len, false};
	return {0, header_len, (ntohs(iph.frag_off) & IP_OFFSET) == 0};
}

} // namespace packet_rules
