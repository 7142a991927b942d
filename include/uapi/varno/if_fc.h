// IP over Fibre Channel: the link header and its LLC/SNAP part.
#pragma once

#include <varno/types.h>

constexpr int FC_ALEN = 6;
constexpr int FC_HLEN = 12 + 8; // with the LLC/SNAP part

struct fch_hdr {
	u8 daddr[FC_ALEN];
	u8 saddr[FC_ALEN];
};
static_assert(sizeof(fch_hdr) == 12);

struct fcllc {
	u8 dsap;
	u8 ssap;
	u8 llc;
	u8 protid[3];
	u16 ethertype; // network order
};
static_assert(sizeof(fcllc) == 8 && __builtin_offsetof(fcllc, ethertype) == 6);
