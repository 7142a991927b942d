// The ICMP header as it is on the wire.
#pragma once

#include <varno/types.h>

struct icmphdr {
	u8 type;
	u8 code;
	u16 checksum;
	union {
		struct {
			u16 id;
			u16 sequence;
		} echo;
		u32 gateway;
		struct {
			u16 __unused;
			u16 mtu;
		} frag;
	} un;
};
static_assert(sizeof(struct icmphdr) == 8);
static_assert(__builtin_offsetof(struct icmphdr, un) == 4);

enum : u8 {
	ICMP_ECHOREPLY = 0,
	ICMP_DEST_UNREACH = 3,
	ICMP_SOURCE_QUENCH = 4,
	ICMP_REDIRECT = 5,
	ICMP_ECHO = 8,
	ICMP_TIME_EXCEEDED = 11,
	ICMP_PARAMETERPROB = 12,
	ICMP_TIMESTAMP = 13,
	ICMP_TIMESTAMPREPLY = 14,
	ICMP_INFO_REQUEST = 15,
	ICMP_INFO_REPLY = 16,
	ICMP_ADDRESS = 17,
	ICMP_ADDRESSREPLY = 18,
	NR_ICMP_TYPES = 18,
};

// Codes of ICMP_DEST_UNREACH.
enum : u8 {
	ICMP_NET_UNREACH = 0,
	ICMP_HOST_UNREACH = 1,
	ICMP_PROT_UNREACH = 2,
	ICMP_PORT_UNREACH = 3,
	ICMP_FRAG_NEEDED = 4,
	ICMP_SR_FAILED = 5,
	ICMP_NET_UNKNOWN = 6,
	ICMP_HOST_UNKNOWN = 7,
	ICMP_HOST_ISOLATED = 8,
	ICMP_NET_ANO = 9,
	ICMP_HOST_ANO = 10,
	ICMP_NET_UNR_TOS = 11,
	ICMP_HOST_UNR_TOS = 12,
	ICMP_PKT_FILTERED = 13,
	ICMP_PREC_VIOLATION = 14,
	ICMP_PREC_CUTOFF = 15,
	NR_ICMP_UNREACH = 15,
};

// Codes of ICMP_REDIRECT.
enum : u8 {
	ICMP_REDIR_NET = 0,
	ICMP_REDIR_HOST = 1,
	ICMP_REDIR_NETTOS = 2,
	ICMP_REDIR_HOSTTOS = 3,
};

// Codes of ICMP_TIME_EXCEEDED.
enum : u8 {
	ICMP_EXC_TTL = 0,
	ICMP_EXC_FRAGTIME = 1,
};
