// Interface statistics as user programs read them.
#pragma once

#include <uapi/varno/socket.h>

// The 23 counters, in the order every statistics record keeps them.
struct rtnl_link_stats64 {
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long long multicast, collisions;
	unsigned long long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned long long rx_fifo_errors, rx_missed_errors;
	unsigned long long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned long long tx_heartbeat_errors, tx_window_errors;
	unsigned long long rx_compressed, tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats64) == 23 * 8);

// The same counters cut to 32 bits, as IFLA_STATS carries them.
struct rtnl_link_stats {
	u32 rx_packets, tx_packets, rx_bytes, tx_bytes;
	u32 rx_errors, tx_errors, rx_dropped, tx_dropped;
	u32 multicast, collisions;
	u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	u32 rx_fifo_errors, rx_missed_errors;
	u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	u32 tx_heartbeat_errors, tx_window_errors;
	u32 rx_compressed, tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats) == 92);

// The device map as IFLA_MAP carries it.
struct rtnl_link_ifmap {
	u64 mem_start;
	u64 mem_end;
	u64 base_addr;
	u16 irq;
	u8 dma;
	u8 port;
};
static_assert(sizeof(struct rtnl_link_ifmap) == 32);
static_assert(__builtin_offsetof(struct rtnl_link_ifmap, base_addr) == 16);
static_assert(__builtin_offsetof(struct rtnl_link_ifmap, irq) == 24);
static_assert(__builtin_offsetof(struct rtnl_link_ifmap, dma) == 26);
static_assert(__builtin_offsetof(struct rtnl_link_ifmap, port) == 27);

// Link attributes (after struct ifinfomsg).
enum : int {
	IFLA_UNSPEC = 0,
	IFLA_ADDRESS = 1,
	IFLA_BROADCAST = 2,
	IFLA_IFNAME = 3,
	IFLA_MTU = 4,
	IFLA_LINK = 5,
	IFLA_QDISC = 6,
	IFLA_STATS = 7,
	IFLA_COST = 8,
	IFLA_PRIORITY = 9,
	IFLA_MASTER = 10,
	IFLA_WIRELESS = 11,
	IFLA_PROTINFO = 12,
	IFLA_TXQLEN = 13,
	IFLA_MAP = 14,
	IFLA_WEIGHT = 15,
	IFLA_OPERSTATE = 16,
	IFLA_LINKMODE = 17,
	IFLA_LINKINFO = 18,
	IFLA_NET_NS_PID = 19,
	IFLA_IFALIAS = 20,
	IFLA_NUM_VF = 21,
	IFLA_VFINFO_LIST = 22,
	IFLA_STATS64 = 23,
	IFLA_VF_PORTS = 24,
	IFLA_PORT_SELF = 25,
	IFLA_AF_SPEC = 26,
	IFLA_GROUP = 27,
	IFLA_NET_NS_FD = 28,
	IFLA_EXT_MASK = 29,
	IFLA_PROMISCUITY = 30,
	IFLA_NUM_TX_QUEUES = 31,
	IFLA_NUM_RX_QUEUES = 32,
	IFLA_CARRIER = 33,
	IFLA_PHYS_PORT_ID = 34,
	IFLA_CARRIER_CHANGES = 35,
	IFLA_MAX = IFLA_CARRIER_CHANGES,
};

// Nested in IFLA_LINKINFO.
enum : int {
	IFLA_INFO_UNSPEC = 0,
	IFLA_INFO_KIND = 1,
	IFLA_INFO_DATA = 2,
	IFLA_INFO_XSTATS = 3,
	IFLA_INFO_SLAVE_KIND = 4,
	IFLA_INFO_SLAVE_DATA = 5,
	IFLA_INFO_MAX = IFLA_INFO_SLAVE_DATA,
};

// Nested in IFLA_VFINFO_LIST, and the records nested in each of them.
enum : int {
	IFLA_VF_INFO = 1,
};
enum : int {
	IFLA_VF_MAC = 1,
	IFLA_VF_VLAN = 2,
	IFLA_VF_TX_RATE = 3,
	IFLA_VF_SPOOFCHK = 4,
	IFLA_VF_LINK_STATE = 5,
	IFLA_VF_RATE = 6,
};

// Nested in IFLA_PORT_SELF and in each IFLA_VF_PORT of IFLA_VF_PORTS.
enum : int {
	IFLA_VF_PORT = 1,
	IFLA_PORT_VF = 1,
	IFLA_PORT_PROFILE = 2,
	IFLA_PORT_VSI_TYPE = 3,
	IFLA_PORT_INSTANCE_UUID = 4,
	IFLA_PORT_HOST_UUID = 5,
	IFLA_PORT_REQUEST = 6,
	IFLA_PORT_RESPONSE = 7,
	IFLA_PORT_MAX = IFLA_PORT_RESPONSE,
};
constexpr int PORT_PROFILE_MAX = 40;
constexpr int PORT_UUID_MAX = 16;

// IFLA_EXT_MASK bits.
constexpr u32 RTEXT_FILTER_VF = 1U << 0;
