// HIPPI: the 40-byte link header (framing, link encapsulation and SNAP).
#pragma once

#include <varno/types.h>

constexpr int HIPPI_ALEN = 6;
constexpr int HIPPI_HLEN = 40;
constexpr int HIPPI_DATA_LEN = 65280;
constexpr u8 HIPPI_EXTENDED_SAP = 0xaa;
constexpr u8 HIPPI_UI_CMD = 0x03;

struct hippi_fp_hdr {
	u32 fixed;   // network order
	u32 d2_size; // network order
};

struct hippi_le_hdr {
	u8 message_type_etc; // fc, double_wide, message_type: 0 for a data unit
	u8 dest_switch_addr[3];
	u8 addr_types;       // dest_addr_type (high 4 bits), src_addr_type (low 4 bits)
	u8 src_switch_addr[3];
	u16 reserved;
	u8 daddr[HIPPI_ALEN];
	u16 locally_administered;
	u8 saddr[HIPPI_ALEN];
};
static_assert(sizeof(hippi_le_hdr) == 24 && __builtin_offsetof(hippi_le_hdr, daddr) == 10 &&
	      __builtin_offsetof(hippi_le_hdr, saddr) == 18);

struct hippi_snap_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl;
	u8 oui[3];
	u16 ethertype; // network order
};

struct hippi_hdr {
	struct hippi_fp_hdr fp;
	struct hippi_le_hdr le;
	struct hippi_snap_hdr snap;
};
static_assert(sizeof(hippi_hdr) == HIPPI_HLEN && __builtin_offsetof(hippi_hdr, le) == 8 &&
	      __builtin_offsetof(hippi_hdr, snap) == 32);
