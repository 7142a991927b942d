// The IPv4 header as it is on the wire.
#pragma once

#include <varno/types.h>

struct iphdr {
	u8 ihl : 4, version : 4; // header length in 32-bit words; 4
	u8 tos;
	u16 tot_len;  // network order, as are the fields below
	u16 id;
	u16 frag_off; // flags and fragment offset in 8-byte units
	u8 ttl;
	u8 protocol;
	u16 check;
	u32 saddr;
	u32 daddr;
	// options follow up to ihl * 4 bytes
};
static_assert(sizeof(struct iphdr) == 20);
static_assert(__builtin_offsetof(struct iphdr, tot_len) == 2);
static_assert(__builtin_offsetof(struct iphdr, frag_off) == 6);
static_assert(__builtin_offsetof(struct iphdr, check) == 10);
static_assert(__builtin_offsetof(struct iphdr, saddr) == 12);
static_assert(__builtin_offsetof(struct iphdr, daddr) == 16);

// frag_off bits (host order).
enum : u16 {
	IP_CE = 0x8000,     // congestion
	IP_DF = 0x4000,     // do not fragment
	IP_MF = 0x2000,     // more fragments
	IP_OFFSET = 0x1FFF, // fragment offset
};

// Protocol numbers.
enum : u8 {
	IPPROTO_IP = 0,
	IPPROTO_ICMP = 1,
	IPPROTO_IGMP = 2,
	IPPROTO_IPIP = 4,
	IPPROTO_TCP = 6,
	IPPROTO_UDP = 17,
	IPPROTO_DCCP = 33,
	IPPROTO_IPV6 = 41,
	IPPROTO_GRE = 47,
	IPPROTO_ESP = 50,
	IPPROTO_AH = 51,
	IPPROTO_ICMPV6 = 58,
	IPPROTO_COMP = 108,
	IPPROTO_SCTP = 132,
	IPPROTO_UDPLITE = 136,
	IPPROTO_RAW = 255,
};

constexpr unsigned int IPTOS_TOS_MASK = 0x1E;
constexpr int IPDEFTTL = 64;
constexpr int IP_MAX_MTU = 0xFFFF;
