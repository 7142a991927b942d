/* IPv4 addresses as user programs pass them. */
#ifndef _UAPI_VARNO_IN_H
#define _UAPI_VARNO_IN_H

#include <stdint.h>
#include <uapi/varno/socket.h>

/* An address in network byte order. */
struct in_addr {
	uint32_t s_addr;
};

/* A socket address of family 2; 16 bytes. Port and address are in network
 * byte order; the tail is zero. */
struct sockaddr_in {
	unsigned short sin_family;
	uint16_t sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in layout");
static_assert(__builtin_offsetof(struct sockaddr_in, sin_port) == 2, "sockaddr_in layout");
static_assert(__builtin_offsetof(struct sockaddr_in, sin_addr) == 4, "sockaddr_in layout");
#endif

/* Socket options of level 0; where a control message of level 0 exists
 * it has the same number. */
enum {
	IPSO_TOS = 1,
	IPSO_TTL = 2,
	IPSO_HDRINCL = 3,
	IPSO_OPTIONS = 4,
	IPSO_ROUTER_ALERT = 5,
	IPSO_RECVOPTS = 6,
	IPSO_RETOPTS = 7,
	IPSO_PKTINFO = 8,
	IPSO_PKTOPTIONS = 9,
	IPSO_MTU_DISCOVER = 10,
	IPSO_RECVERR = 11,
	IPSO_RECVTTL = 12,
	IPSO_RECVTOS = 13,
	IPSO_MTU = 14,
	IPSO_FREEBIND = 15,
	IPSO_IPSEC_POLICY = 16,
	IPSO_XFRM_POLICY = 17,
	IPSO_PASSSEC = 18,
	IPSO_TRANSPARENT = 19,
	IPSO_RECVORIGDSTADDR = 20,
	IPSO_MINTTL = 21,
	IPSO_NODEFRAG = 22,
	IPSO_MULTICAST_IF = 32,
	IPSO_MULTICAST_TTL = 33,
	IPSO_MULTICAST_LOOP = 34,
	IP_ADD_MEMBERSHIP = 35,
	IP_DROP_MEMBERSHIP = 36,
	IP_UNBLOCK_SOURCE = 37,
	IP_BLOCK_SOURCE = 38,
	IP_ADD_SOURCE_MEMBERSHIP = 39,
	IP_DROP_SOURCE_MEMBERSHIP = 40,
	IPSO_MSFILTER = 41,
	MCAST_JOIN_GROUP = 42,
	MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44,
	MCAST_LEAVE_GROUP = 45,
	MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47,
	MCAST_SO_MSFILTER = 48,
	IPSO_MULTICAST_ALL = 49,
	IPSO_UNICAST_IF = 50,
};

/* The packet-info control message: the interface a datagram came in on
 * (or is to leave by), the local address it was meant for, and its
 * destination. */
struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};

/* An error from the socket's error queue, followed in its control message
 * by the address of the host that reported it. */
struct sock_extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin;
	uint8_t ee_type;
	uint8_t ee_code;
	uint8_t ee_pad;
	uint32_t ee_info;
	uint32_t ee_data;
};

/* Who found the error (ee_origin). */
enum {
	EE_ORIGIN_NONE = 0,
	EE_ORIGIN_LOCAL = 1,
	EE_ORIGIN_ICMP = 2,
	EE_ORIGIN_ICMP6 = 3,
	EE_ORIGIN_TXSTATUS = 4, /* transmit status and transmit time stamps */
};

#ifdef __cplusplus
static_assert(sizeof(struct in_pktinfo) == 12, "in_pktinfo layout");
static_assert(__builtin_offsetof(struct in_pktinfo, ipi_spec_dst) == 4, "in_pktinfo layout");
static_assert(__builtin_offsetof(struct in_pktinfo, ipi_addr) == 8, "in_pktinfo layout");
static_assert(sizeof(struct sock_extended_err) == 16, "sock_extended_err layout");
static_assert(__builtin_offsetof(struct sock_extended_err, ee_origin) == 4, "sock_extended_err layout");
static_assert(__builtin_offsetof(struct sock_extended_err, ee_type) == 5, "sock_extended_err layout");
static_assert(__builtin_offsetof(struct sock_extended_err, ee_code) == 6, "sock_extended_err layout");
static_assert(__builtin_offsetof(struct sock_extended_err, ee_info) == 8, "sock_extended_err layout");
static_assert(__builtin_offsetof(struct sock_extended_err, ee_data) == 12, "sock_extended_err layout");
#endif


/* Multicast requests (membership, source filter). Addresses are in
 * network order. */

/* A group on an interface given by address or index; its 8-byte prefix
 * is the older group request (group, interface address). */
struct ip_mreqn {
	uint32_t imr_multiaddr;
	uint32_t imr_address;
	int imr_ifindex;
};

/* One source of a group on the interface with the given address. */
struct ip_mreq_source {
	uint32_t imr_multiaddr;
	uint32_t imr_interface;
	uint32_t imr_sourceaddr;
};

/* A whole source filter: mode 0 exclude, 1 include; the sources follow. */
struct ip_msfilter {
	uint32_t imsf_multiaddr;
	uint32_t imsf_interface;
	uint32_t imsf_fmode;
	uint32_t imsf_numsrc;
	uint32_t imsf_slist[1];
};
#define IP_MSFILTER_SIZE(numsrc) (sizeof(struct ip_msfilter) - sizeof(uint32_t) + (numsrc) * sizeof(uint32_t))

/* Filter modes. */
enum {
	MCAST_EXCLUDE = 0,
	MCAST_INCLUDE = 1,
};

/* The protocol-independent requests: an interface index, then group (and
 * source) socket addresses of any family, 8 bytes in. */
struct group_req {
	uint32_t gr_interface;
	struct __kernel_sockaddr_storage gr_group;
};

struct group_source_req {
	uint32_t gsr_interface;
	struct __kernel_sockaddr_storage gsr_group;
	struct __kernel_sockaddr_storage gsr_source;
};

struct group_filter {
	uint32_t gf_interface;
	struct __kernel_sockaddr_storage gf_group;
	uint32_t gf_fmode;
	uint32_t gf_numsrc;
	struct __kernel_sockaddr_storage gf_slist[1];
};
#define GROUP_FILTER_SIZE(numsrc) \
	(sizeof(struct group_filter) - sizeof(struct __kernel_sockaddr_storage) + (numsrc) * sizeof(struct __kernel_sockaddr_storage))

#ifdef __cplusplus
static_assert(sizeof(struct ip_mreqn) == 12, "ip_mreqn layout");
static_assert(__builtin_offsetof(struct ip_mreqn, imr_ifindex) == 8, "ip_mreqn layout");
static_assert(sizeof(struct ip_mreq_source) == 12, "ip_mreq_source layout");
static_assert(__builtin_offsetof(struct ip_mreq_source, imr_sourceaddr) == 8, "ip_mreq_source layout");
static_assert(IP_MSFILTER_SIZE(0) == 16, "ip_msfilter layout");
static_assert(__builtin_offsetof(struct ip_msfilter, imsf_numsrc) == 12, "ip_msfilter layout");
static_assert(sizeof(struct group_req) == 136, "group_req layout");
static_assert(__builtin_offsetof(struct group_req, gr_group) == 8, "group_req layout");
static_assert(sizeof(struct group_source_req) == 264, "group_source_req layout");
static_assert(__builtin_offsetof(struct group_source_req, gsr_source) == 136, "group_source_req layout");
static_assert(GROUP_FILTER_SIZE(0) == 144, "group_filter layout");
static_assert(__builtin_offsetof(struct group_filter, gf_fmode) == 136, "group_filter layout");
static_assert(__builtin_offsetof(struct group_filter, gf_numsrc) == 140, "group_filter layout");
static_assert(__builtin_offsetof(struct group_filter, gf_slist) == 144, "group_filter layout");
#endif

#endif
