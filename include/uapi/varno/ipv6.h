/* The IPv6 header and its extension headers as they are on the wire. */
#ifndef _UAPI_VARNO_IPV6_H
#define _UAPI_VARNO_IPV6_H

#include <stdint.h>
#include <uapi/varno/in6.h>

/* The fixed header, 40 bytes. The first 32 bits hold the version (4 bits),
 * the traffic class (8) and the flow label (20). */
struct ipv6hdr {
	uint8_t priority : 4, version : 4;
	uint8_t flow_lbl[3];
	uint16_t payload_len;
	uint8_t nexthdr;
	uint8_t hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};

/* The start of a hop-by-hop or destination options header; the whole
 * header is (hdrlen + 1) * 8 bytes. */
struct ipv6_opt_hdr {
	uint8_t nexthdr;
	uint8_t hdrlen;
};

/* The start of a routing header. */
struct ipv6_rt_hdr {
	uint8_t nexthdr;
	uint8_t hdrlen;
	uint8_t type;
	uint8_t segments_left;
};

/* Routing headers of types 0 and 2: a reserved word, then hdrlen / 2
 * addresses. */
struct rt0_hdr {
	struct ipv6_rt_hdr rt_hdr;
	uint32_t reserved;
	struct in6_addr addr[];
};

/* The home address destination option. */
struct ipv6_destopt_hao {
	uint8_t type;
	uint8_t length;
	struct in6_addr addr;
} __attribute__((packed));

/* The fragment header, 8 bytes. */
struct frag_hdr {
	uint8_t nexthdr;
	uint8_t reserved;
	uint16_t frag_off;
	uint32_t identification;
};

/* The address ioctls' record (SIOCSIFADDR, SIOCDIFADDR, SIOCSIFDSTADDR on
 * an IPv6 socket), 24 bytes. */
struct in6_ifreq {
	struct in6_addr ifr6_addr;
	uint32_t ifr6_prefixlen;
	int32_t ifr6_ifindex;
};

#ifdef __cplusplus
static_assert(sizeof(struct ipv6hdr) == 40, "ipv6hdr layout");
static_assert(__builtin_offsetof(struct ipv6hdr, payload_len) == 4, "ipv6hdr layout");
static_assert(__builtin_offsetof(struct ipv6hdr, nexthdr) == 6, "ipv6hdr layout");
static_assert(__builtin_offsetof(struct ipv6hdr, saddr) == 8, "ipv6hdr layout");
static_assert(__builtin_offsetof(struct ipv6hdr, daddr) == 24, "ipv6hdr layout");
static_assert(sizeof(struct ipv6_opt_hdr) == 2, "ipv6_opt_hdr layout");
static_assert(sizeof(struct ipv6_rt_hdr) == 4, "ipv6_rt_hdr layout");
static_assert(sizeof(struct rt0_hdr) == 8, "rt0_hdr layout");
static_assert(sizeof(struct ipv6_destopt_hao) == 18, "ipv6_destopt_hao layout");
static_assert(sizeof(struct frag_hdr) == 8, "frag_hdr layout");
static_assert(sizeof(struct in6_ifreq) == 24 && __builtin_offsetof(struct in6_ifreq, ifr6_ifindex) == 20,
	      "in6_ifreq layout");
#endif

#endif
