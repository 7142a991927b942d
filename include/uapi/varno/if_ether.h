// Ethernet framing shared with user programs and the wire.
#pragma once

#include <uapi/varno/socket.h>

constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;
constexpr int ETH_ZLEN = 60;
constexpr int ETH_DATA_LEN = 1500;
constexpr int ETH_FRAME_LEN = 1514;
constexpr int ETH_MIN_MTU = 68;

// Protocol identifiers (host order here; on the wire in network order).
enum : unsigned short {
	ETH_P_802_3 = 0x0001,
	ETH_P_ALL = 0x0003,
	ETH_P_802_2 = 0x0004,
	ETH_P_IP = 0x0800,
	ETH_P_ARP = 0x0806,
	ETH_P_8021Q = 0x8100,
	ETH_P_IPV6 = 0x86DD,
	ETH_P_8021AD = 0x88A8,
	ETH_P_PPP_SES = 0x8864, // PPPoE session
	ETH_P_TEB = 0x6558,     // Ethernet frames carried whole (bridging over tunnels)
	ETH_P_MPLS_UC = 0x8847,
	ETH_P_MPLS_MC = 0x8848,
	ETH_P_FCOE = 0x8906,
	ETH_P_802_3_MIN = 0x0600,
};

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	unsigned short h_proto; // network order
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == 14);
static_assert(__builtin_offsetof(struct ethhdr, h_source) == 6);
static_assert(__builtin_offsetof(struct ethhdr, h_proto) == 12);

// Hardware types (net_device::type, the family of a hardware address).
enum : unsigned short {
	ARPHRD_NETROM = 0,
	ARPHRD_ETHER = 1,
	ARPHRD_AX25 = 3,
	ARPHRD_ARCNET = 7,
	ARPHRD_IEEE802 = 6,
	ARPHRD_DLCI = 15,
	ARPHRD_IEEE1394 = 24,
	ARPHRD_INFINIBAND = 32,
	ARPHRD_ROSE = 270,
	ARPHRD_TUNNEL = 768,
	ARPHRD_TUNNEL6 = 769,
	ARPHRD_LOOPBACK = 772,
	ARPHRD_FDDI = 774,
	ARPHRD_HIPPI = 780,
	ARPHRD_SIT = 776,
	ARPHRD_IPGRE = 778,
	ARPHRD_PIMREG = 779,
	ARPHRD_IEEE802154 = 804,
	ARPHRD_NETLINK = 824,
	ARPHRD_6LOWPAN = 825,
	ARPHRD_NONE = 0xFFFE,
	ARPHRD_VOID = 0xFFFF,
};
