// Packet sockets (family 17) as programs see them: the link-level address
// records, the options of level SOL_PACKET and their records, the ring
// frame and block layouts and their status words.
#pragma once

#include <varno/types.h>

inline constexpr int SOL_PACKET = 263;

// A link-level address: the bind and send address of raw and datagram
// packet sockets, and the source of every frame they receive.
struct sockaddr_ll {
	u16 sll_family;
	u16 sll_protocol; // network order
	s32 sll_ifindex;
	u16 sll_hatype;
	u8 sll_pkttype;
	u8 sll_halen;
	u8 sll_addr[8];
};
static_assert(sizeof(sockaddr_ll) == 20 && __builtin_offsetof(sockaddr_ll, sll_ifindex) == 4 &&
	      __builtin_offsetof(sockaddr_ll, sll_hatype) == 8 && __builtin_offsetof(sockaddr_ll, sll_pkttype) == 10 &&
	      __builtin_offsetof(sockaddr_ll, sll_addr) == 12);

// The old packet type's address: a device by name.
struct sockaddr_pkt {
	u16 spkt_family;
	u8 spkt_device[14];
	u16 spkt_protocol; // network order
};
static_assert(sizeof(sockaddr_pkt) == 18 && __builtin_offsetof(sockaddr_pkt, spkt_protocol) == 16);

// Options of level SOL_PACKET.
enum : int {
	PACKET_ADD_MEMBERSHIP = 1,
	PACKET_DROP_MEMBERSHIP = 2,
	PACKET_RX_RING = 5,
	PACKET_STATISTICS = 6,
	PACKET_COPY_THRESH = 7,
	PACKET_AUXDATA = 8,
	PACKET_ORIGDEV = 9,
	PACKET_VERSION = 10,
	PACKET_HDRLEN = 11,
	PACKET_RESERVE = 12,
	PACKET_TX_RING = 13,
	PACKET_LOSS = 14,
	PACKET_VNET_HDR = 15,
	PACKET_TX_TIMESTAMP = 16,
	PACKET_TIMESTAMP = 17,
	PACKET_FANOUT = 18,
	PACKET_TX_HAS_OFF = 19,
	PACKET_QDISC_BYPASS = 20,
};

// Fanout spreading rules and flags (the option value's upper 16 bits).
enum : u8 {
	PACKET_FANOUT_HASH = 0,
	PACKET_FANOUT_LB = 1,
	PACKET_FANOUT_CPU = 2,
	PACKET_FANOUT_ROLLOVER = 3,
	PACKET_FANOUT_RND = 4,
	PACKET_FANOUT_QM = 5,
};
inline constexpr u32 PACKET_FANOUT_FLAG_ROLLOVER = 0x1000;
inline constexpr u32 PACKET_FANOUT_FLAG_DEFRAG = 0x8000;

struct tpacket_stats {
	u32 tp_packets;
	u32 tp_drops;
};
static_assert(sizeof(tpacket_stats) == 8);

struct tpacket_stats_v3 {
	u32 tp_packets;
	u32 tp_drops;
	u32 tp_freeze_q_cnt;
};
static_assert(sizeof(tpacket_stats_v3) == 12);

union tpacket_stats_u {
	struct tpacket_stats stats1;
	struct tpacket_stats_v3 stats3;
};

// The control message of PACKET_AUXDATA (type 8).
struct tpacket_auxdata {
	u32 tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u16 tp_vlan_tci;
	u16 tp_vlan_tpid;
};
static_assert(sizeof(tpacket_auxdata) == 20 && __builtin_offsetof(tpacket_auxdata, tp_vlan_tci) == 16);

// Status bits of received frames, packet headers and blocks.
inline constexpr u32 TP_STATUS_KERNEL = 0;
inline constexpr u32 TP_STATUS_USER = 0x1;
inline constexpr u32 TP_STATUS_COPY = 0x2;
inline constexpr u32 TP_STATUS_LOSING = 0x4;
inline constexpr u32 TP_STATUS_CSUMNOTREADY = 0x8;
inline constexpr u32 TP_STATUS_VLAN_VALID = 0x10;
inline constexpr u32 TP_STATUS_BLK_TMO = 0x20;
inline constexpr u32 TP_STATUS_VLAN_TPID_VALID = 0x40;
inline constexpr u32 TP_STATUS_TS_SOFTWARE = 0x20000000;
inline constexpr u32 TP_STATUS_TS_SYS_HARDWARE = 0x40000000;
inline constexpr u32 TP_STATUS_TS_RAW_HARDWARE = 0x80000000;

// Status values of transmit frames.
inline constexpr u32 TP_STATUS_AVAILABLE = 0;
inline constexpr u32 TP_STATUS_SEND_REQUEST = 1;
inline constexpr u32 TP_STATUS_SENDING = 2;
inline constexpr u32 TP_STATUS_WRONG_FORMAT = 4;

// The version 1 frame header.
struct tpacket_hdr {
	unsigned long tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u32 tp_sec;
	u32 tp_usec;
};
static_assert(sizeof(tpacket_hdr) == 32 && __builtin_offsetof(tpacket_hdr, tp_len) == 8 &&
	      __builtin_offsetof(tpacket_hdr, tp_mac) == 16 && __builtin_offsetof(tpacket_hdr, tp_sec) == 20 &&
	      __builtin_offsetof(tpacket_hdr, tp_usec) == 24);

// The version 2 frame header.
struct tpacket2_hdr {
	u32 tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u32 tp_sec;
	u32 tp_nsec;
	u16 tp_vlan_tci;
	u16 tp_vlan_tpid;
	u8 tp_padding[4];
};
static_assert(sizeof(tpacket2_hdr) == 32 && __builtin_offsetof(tpacket2_hdr, tp_mac) == 12 &&
	      __builtin_offsetof(tpacket2_hdr, tp_sec) == 16 && __builtin_offsetof(tpacket2_hdr, tp_vlan_tci) == 24 &&
	      __builtin_offsetof(tpacket2_hdr, tp_padding) == 28);

// The variant part of a version 3 packet header.
struct tpacket3_variant {
	u32 tp_rxhash;
	u32 tp_vlan_tci;
	u16 tp_vlan_tpid;
	u16 tp_padding;
};
static_assert(sizeof(tpacket3_variant) == 12);

// The version 3 packet header.
struct tpacket3_hdr {
	u32 tp_next_offset;
	u32 tp_sec;
	u32 tp_nsec;
	u32 tp_snaplen;
	u32 tp_len;
	u32 tp_status;
	u16 tp_mac;
	u16 tp_net;
	struct tpacket3_variant hv1;
	u8 tp_padding[8];
};
static_assert(sizeof(tpacket3_hdr) == 48 && __builtin_offsetof(tpacket3_hdr, tp_status) == 20 &&
	      __builtin_offsetof(tpacket3_hdr, tp_mac) == 24 && __builtin_offsetof(tpacket3_hdr, hv1) == 28 &&
	      __builtin_offsetof(tpacket3_hdr, tp_padding) == 40);

struct tpacket_block_ts {
	u32 ts_sec;
	u32 ts_nsec; // microseconds or nanoseconds
};
static_assert(sizeof(tpacket_block_ts) == 8);

struct tpacket_hdr_v1 {
	u32 block_status;
	u32 num_pkts;
	u32 offset_to_first_pkt;
	u32 blk_len;
	u64 seq_num __attribute__((aligned(4)));
	struct tpacket_block_ts ts_first_pkt;
	struct tpacket_block_ts ts_last_pkt;
};
static_assert(sizeof(tpacket_hdr_v1) == 40 && __builtin_offsetof(tpacket_hdr_v1, seq_num) == 16);

// The descriptor at the start of every version 3 block.
struct tpacket_block_desc {
	u32 version;
	u32 offset_to_priv;
	struct tpacket_hdr_v1 hdr;
};
static_assert(sizeof(tpacket_block_desc) == 48 && __builtin_offsetof(tpacket_block_desc, hdr) == 8);

enum tpacket_versions { TPACKET_V1, TPACKET_V2, TPACKET_V3 };

// Ring requests: the first 16 bytes for versions 1 and 2, all 28 for 3.
struct tpacket_req {
	u32 tp_block_size;
	u32 tp_block_nr;
	u32 tp_frame_size;
	u32 tp_frame_nr;
};
static_assert(sizeof(tpacket_req) == 16);

struct tpacket_req3 {
	u32 tp_block_size;
	u32 tp_block_nr;
	u32 tp_frame_size;
	u32 tp_frame_nr;
	u32 tp_retire_blk_tov;
	u32 tp_sizeof_priv;
	u32 tp_feature_req_word;
};
static_assert(sizeof(tpacket_req3) == 28);

inline constexpr u32 TP_FT_REQ_FILL_RXHASH = 0x1;

// Device membership requests: the short form is the first 16 bytes (8 of
// address), the long form all 40.
inline constexpr unsigned int PACKET_MREQ_SHORT_LEN = 16;
struct packet_mreq_max {
	s32 mr_ifindex;
	u16 mr_type;
	u16 mr_alen;
	u8 mr_address[32];
};
static_assert(sizeof(packet_mreq_max) == 40);

enum : u16 {
	PACKET_MR_MULTICAST = 0,
	PACKET_MR_PROMISC = 1,
	PACKET_MR_ALLMULTI = 2,
	PACKET_MR_UNICAST = 3,
};

// The segmentation and checksum header in front of the data of a socket
// with PACKET_VNET_HDR.
struct virtio_net_hdr {
	u8 flags;
	u8 gso_type;
	u16 hdr_len;
	u16 gso_size;
	u16 csum_start;
	u16 csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);

// Its flags and segmentation kinds.
namespace vnet_hdr {
inline constexpr u8 needs_csum = 1; // the checksum at csum_start + csum_offset is to be completed
inline constexpr u8 data_valid = 2; // the checksum was verified
inline constexpr u8 gso_none = 0;
inline constexpr u8 gso_tcpv4 = 1;
inline constexpr u8 gso_udp = 3;
inline constexpr u8 gso_tcpv6 = 4;
inline constexpr u8 gso_ecn = 0x80;
} // namespace vnet_hdr
