// FDDI: the frame header with its LLC and SNAP parts.
#pragma once

#include <varno/types.h>

constexpr int FDDI_K_ALEN = 6;
constexpr int FDDI_K_8022_HLEN = 16; // frame control, addresses and 802.2 header
constexpr int FDDI_K_SNAP_HLEN = 21; // with the SNAP part
constexpr int FDDI_K_LLC_LEN = 4491;
constexpr u8 FDDI_FC_K_ASYNC_LLC_DEF = 0x54;
constexpr u8 FDDI_EXTENDED_SAP = 0xaa;
constexpr u8 FDDI_UI_CMD = 0x03;

struct fddi_8022_1_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl;
};

struct fddi_snap_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl;
	u8 oui[3];
	u16 ethertype; // network order
};
static_assert(sizeof(fddi_snap_hdr) == 8);

struct fddihdr {
	u8 fc;
	u8 daddr[FDDI_K_ALEN];
	u8 saddr[FDDI_K_ALEN];
	union {
		struct fddi_8022_1_hdr llc_8022_1;
		struct fddi_snap_hdr llc_snap;
	} hdr;
} __attribute__((packed));
static_assert(sizeof(fddihdr) == 21 && __builtin_offsetof(fddihdr, hdr) == 13);
