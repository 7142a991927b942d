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
 * of the same data. The group options 42 to 48 are those of level 0
 * (MCAST_JOIN_GROUP and the rest); 200 to 211 belong to the multicast
 * routing daemon. */
enum {
	IP6SO_ADDRFORM = 1,
	IP6SO_OLD_PKTINFO = 2,
	IP6SO_OLD_HOPOPTS = 3,
	IP6SO_OLD_DSTOPTS = 4,
	IP6SO_OLD_RTHDR = 5,
	IP6SO_OLD_PKTOPTIONS = 6,
	IPV6_CHECKSUM = 7,
	IP6SO_OLD_HOPLIMIT = 8,
	IPV6_NEXTHOP = 9,
	IP6SO_FLOWINFO = 11,
	IPV6_UNICAST_HOPS = 16,
	IPV6_MULTICAST_IF = 17,
	IPV6_MULTICAST_HOPS = 18,
	IPV6_MULTICAST_LOOP = 19,
	IPV6_JOIN_GROUP = 20,
	IPV6_LEAVE_GROUP = 21,
	IP6SO_ROUTER_ALERT = 22,
	IP6SO_MTU_DISCOVER = 23,
	IP6SO_MTU = 24,
	IP6SO_RECVERR = 25,
	IPV6_V6ONLY = 26,
	IP6SO_JOIN_ANYCAST = 27,
	IP6SO_LEAVE_ANYCAST = 28,
	IP6SO_FLOWLABEL_MGR = 32,
	IP6SO_FLOWINFO_SEND = 33,
	IP6SO_IPSEC_POLICY = 34,
	IP6SO_XFRM_POLICY = 35,
	IPV6_RECVPKTINFO = 49,
	IPV6_PKTINFO = 50,
	IPV6_RECVHOPLIMIT = 51,
	IPV6_HOPLIMIT = 52,
	IPV6_RECVHOPOPTS = 53,
	IPV6_HOPOPTS = 54,
	IPV6_RTHDRDSTOPTS = 55,
	IPV6_RECVRTHDR = 56,
	IPV6_RTHDR = 57,
	IPV6_RECVDSTOPTS = 58,
	IPV6_DSTOPTS = 59,
	IPV6_RECVPATHMTU = 60,
	IPV6_PATHMTU = 61,
	IPV6_DONTFRAG = 62,
	IPV6_RECVTCLASS = 66,
	IPV6_TCLASS = 67,
	IPV6_ADDR_PREFERENCES = 72,
	IP6SO_MINHOPCOUNT = 73,
	IP6SO_RECVORIGDSTADDR = 74,
	IP6SO_TRANSPARENT = 75,
	IP6SO_UNICAST_IF = 76,
};

/* Source-address preferences (IPV6_ADDR_PREFERENCES); a socket keeps the
 * first three. */
enum {
	IPV6_PREFER_SRC_TMP = 0x0001,
	IPV6_PREFER_SRC_PUBLIC = 0x0002,
	IPV6_PREFER_SRC_COA = 0x0004,
	IPV6_PREFER_SRC_CGA = 0x0008,
	IPV6_PREFER_SRC_PUBTMP_DEFAULT = 0x0100,
	IPV6_PREFER_SRC_HOME = 0x0400,
	IPV6_PREFER_SRC_NONCGA = 0x0800,
};

/* A group and the interface to join or leave it on (0: the route's). */
struct ipv6_mreq {
	struct in6_addr ipv6mr_multiaddr;
	int ipv6mr_ifindex;
};

/* A request of the flow-label manager option; control messages carrying
 * the label's options may follow the 32 bytes. */
struct in6_flowlabel_req {
	struct in6_addr flr_dst;
	uint32_t flr_label;
	uint8_t flr_action;
	uint8_t flr_share;
	uint16_t flr_flags;
	uint16_t flr_expires;
	uint16_t flr_linger;
	uint32_t __flr_pad;
};

/* Flow-label manager actions. */
enum {
	FLR_ACTION_GET = 0,
	FLR_ACTION_PUT = 1,
	FLR_ACTION_RENEW = 2,
};

/* Flow-label share modes (flr_share): who may join a leased label. */
enum {
	FLR_SHARE_EXCLUSIVE = 1, /* the creator alone */
	FLR_SHARE_PROCESS = 2,   /* the creating process */
	FLR_SHARE_USER = 3,      /* the same effective user */
	FLR_SHARE_ANY = 255,     /* anybody in the namespace */
};

/* Flow-label request flags (flr_flags). */
enum {
	FLR_F_CREATE = 1,  /* create the label when absent */
	FLR_F_EXCL = 2,    /* fail when it exists */
	FLR_F_REFLECT = 4, /* reflect the peer's label (TCP) */
	FLR_F_REMOTE = 8,  /* read the peer's last label */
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
static_assert(sizeof(struct ipv6_mreq) == 20, "ipv6_mreq layout");
static_assert(__builtin_offsetof(struct ipv6_mreq, ipv6mr_ifindex) == 16, "ipv6_mreq layout");
static_assert(sizeof(struct in6_flowlabel_req) == 32, "in6_flowlabel_req layout");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_label) == 16, "in6_flowlabel_req layout");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_action) == 20, "in6_flowlabel_req layout");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_flags) == 22, "in6_flowlabel_req layout");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_expires) == 24, "in6_flowlabel_req layout");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, __flr_pad) == 28, "in6_flowlabel_req layout");
static_assert(sizeof(struct in6_pktinfo) == 20, "in6_pktinfo layout");
static_assert(sizeof(struct in6_addr) == 16, "in6_addr layout");
static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_flowinfo) == 4, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "sockaddr_in6 layout");
#endif

#endif
