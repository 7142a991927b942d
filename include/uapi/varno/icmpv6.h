/* ICMPv6 messages as raw sockets of protocol 58 send and receive them, and
 * the type filter of such sockets. */
#ifndef _UAPI_VARNO_ICMPV6_H
#define _UAPI_VARNO_ICMPV6_H

#include <stdint.h>

/* The 8-byte message header; the body follows. The checksum covers the
 * IPv6 pseudo-header and the whole message. */
struct icmp6hdr {
	uint8_t icmp6_type;
	uint8_t icmp6_code;
	uint16_t icmp6_cksum;
	union {
		uint32_t un_data32[1]; /* MTU (packet too big), pointer (parameter problem) */
		uint16_t un_data16[2]; /* identifier and sequence number (echo) */
		uint8_t un_data8[4];
	} icmp6_dataun;
};
#define icmp6_identifier icmp6_dataun.un_data16[0]
#define icmp6_sequence icmp6_dataun.un_data16[1]
#define icmp6_mtu icmp6_dataun.un_data32[0]
#define icmp6_pointer icmp6_dataun.un_data32[0]

/* Message types. Types 128 and above are informational. */
enum {
	ICMPV6_DEST_UNREACH = 1,
	ICMPV6_PKT_TOOBIG = 2,
	ICMPV6_TIME_EXCEED = 3,
	ICMPV6_PARAMPROB = 4,
	ICMPV6_ECHO_REQUEST = 128,
	ICMPV6_ECHO_REPLY = 129,
	ICMPV6_MGM_QUERY = 130,
	ICMPV6_MGM_REPORT = 131,
	ICMPV6_MGM_REDUCTION = 132,
	ICMPV6_MLD2_REPORT = 143,
	};

/* Option of level 58 on raw sockets of protocol 58: the type filter. */
#define ICMP6_FILTER 1

/* Bit n of the 256-bit set blocks messages of type n. */
struct icmp6_filter {
	uint32_t data[8];
};

#ifdef __cplusplus
static_assert(sizeof(struct icmp6hdr) == 8, "icmp6hdr layout");
static_assert(__builtin_offsetof(struct icmp6hdr, icmp6_cksum) == 2, "icmp6hdr layout");
static_assert(__builtin_offsetof(struct icmp6hdr, icmp6_dataun) == 4, "icmp6hdr layout");
static_assert(sizeof(struct icmp6_filter) == 32, "icmp6_filter layout");
#endif

#endif
