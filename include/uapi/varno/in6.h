/* IPv6 addresses as user programs pass them. */
#ifndef _UAPI_VARNO_IN6_H
#define _UAPI_VARNO_IN6_H

#include <stdint.h>

/* An address in network byte order. */
struct in6_addr {
	union {
		uint8_t u6_addr8[16];
		uint16_t u6_addr16[8];
		uint32_t u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

/* A socket address of family 10; 28 bytes. Port and flow information are
 * in network byte order; the flow label is the low 20 bits of the flow
 * information. */
struct sockaddr_in6 {
	unsigned short sin6_family;
	uint16_t sin6_port;
	uint32_t sin6_flowinfo;
	struct in6_addr sin6_addr;
	uint32_t sin6_scope_id;
};

/* Socket option levels of IPv6 sockets: the IPv6 layer and ICMPv6 (the
 * type filter). */
enum {
	SOL_IPV6 = 41,
	SOL_ICMPV6 = 58,
};

/* Options and control messages of level 41 (the checksum option also of
 * level 255 on raw sockets). The IP6SO_OLD_ forms are the older numbers
 * of the same data. */
enum {
	IP6SO_OLD_PKTINFO = 2,
	IP6SO_OLD_HOPOPTS = 3,
	IP6SO_OLD_DSTOPTS = 4,
	IP6SO_OLD_RTHDR = 5,
	IPV6_CHECKSUM = 7,
	IP6SO_OLD_HOPLIMIT = 8,
	IP6SO_FLOWINFO = 11,
	IP6SO_RECVERR = 25,
	IPV6_PKTINFO = 50,
	IPV6_HOPLIMIT = 52,
	IPV6_HOPOPTS = 54,
	IPV6_RTHDRDSTOPTS = 55,
	IPV6_RTHDR = 57,
	IPV6_DSTOPTS = 59,
	IPV6_PATHMTU = 61,
	IPV6_DONTFRAG = 62,
	IPV6_TCLASS = 67,
	IP6SO_RECVORIGDSTADDR = 74,
};

/* The packet-info control message: an address and an interface. */
struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	int ipi6_ifindex;
};

/* The path-MTU report of a receive: where the path was found too small,
 * and to what. */
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	uint32_t ip6m_mtu;
};

#ifdef __cplusplus
static_assert(sizeof(struct ip6_mtuinfo) == 32, "ip6_mtuinfo layout");
static_assert(sizeof(struct in6_pktinfo) == 20, "in6_pktinfo layout");
static_assert(sizeof(struct in6_addr) == 16, "in6_addr layout");
static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_flowinfo) == 4, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "sockaddr_in6 layout");
#endif

#endif
