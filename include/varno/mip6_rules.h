// The Mobile IPv6 header rules that need no kernel state: the shortest
// Mobility Header of each message type and the verdict on a received one,
// and the layout of the two headers route optimisation inserts.
// Freestanding, for mip6.cpp and its host tests alike.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/types.h>

namespace mip6_rules {

inline constexpr u8 IPV6_TLV_PADN = 1;
inline constexpr u8 IPV6_TLV_HAO = 201;
inline constexpr u8 NO_NEXT_HEADER = 59;
inline constexpr unsigned int inserted_len = 24; // both inserted headers

// The least ip6mh_hdrlen of a message type.
constexpr int mh_min_hdrlen(u8 type)
{
	switch (type) {
	case 1: // home test init
	case 2: // care-of test init
	case 5: // binding update
	case 6: // binding acknowledgement
		return 1;
	case 3: // home test
	case 4: // care-of test
	case 7: // binding error
		return 2;
	default: // binding refresh request and types above 7
		return 0;
	}
}

enum class MhVerdict {
	deliver,
	withhold,        // silently: longer than the packet
	too_short,       // parameter problem at the length byte
	bad_payload,     // parameter problem at the protocol byte
};

// The verdict on a Mobility Header (proto, hdrlen, type: its first three
// bytes) in a packet of packet_len bytes.
constexpr MhVerdict mh_verdict(u8 proto, u8 hdrlen, u8 type, unsigned int packet_len)
{
	if ((hdrlen + 1U) * 8U > packet_len)
		return MhVerdict::withhold;
	if (hdrlen < mh_min_hdrlen(type))
		return MhVerdict::too_short;
	if (proto != NO_NEXT_HEADER)
		return MhVerdict::bad_payload;
	return MhVerdict::deliver;
}

// The 24-byte destination options header carrying a Home Address option:
// PadN(2) so that the address lies at 8n + 6, then the option.
constexpr void write_hao_header(u8 *h, u8 nexthdr, const struct in6_addr &home)
{
	h[0] = nexthdr;
	h[1] = inserted_len / 8 - 1;
	h[2] = IPV6_TLV_PADN;
	h[3] = 2;
	h[4] = 0;
	h[5] = 0;
	h[6] = IPV6_TLV_HAO;
	h[7] = 16;
	for (int i = 0; i < 16; i++)
		h[8 + i] = home.s6_addr[i];
}

// The 24-byte type-2 routing header carrying the home address.
constexpr void write_rt2_header(u8 *h, u8 nexthdr, const struct in6_addr &home)
{
	h[0] = nexthdr;
	h[1] = inserted_len / 8 - 1;
	h[2] = 2; // routing type
	h[3] = 1; // segments left
	h[4] = h[5] = h[6] = h[7] = 0;
	for (int i = 0; i < 16; i++)
		h[8 + i] = home.s6_addr[i];
}

} // namespace mip6_rules
