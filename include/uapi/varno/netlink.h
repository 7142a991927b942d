/* Netlink: the message header, acknowledgements, the socket address, the
 * protocol units and socket options, and the attributes that carry the
 * variable part of every message, all in host byte order. */
#ifndef _UAPI_VARNO_NETLINK_H
#define _UAPI_VARNO_NETLINK_H

#include <stdint.h>

/* Protocol units (the socket's protocol number). */
#define NETLINK_ROUTE 0
#define NETLINK_USERSOCK 2
#define NETLINK_FIREWALL 3
#define NETLINK_SOCK_DIAG 4
#define NETLINK_NFLOG 5
#define NETLINK_XFRM 6
#define NETLINK_SEVARNO 7 /* SEVarno notifications */
#define NETLINK_AUDIT 9
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_CONNECTOR 11
#define NETLINK_IP6_FW 13
#define NETLINK_DNRTMSG 14
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define MAX_LINKS 32

struct sockaddr_nl {
	uint16_t nl_family; /* AF_NETLINK */
	uint16_t nl_pad;
	uint32_t nl_pid;    /* port id */
	uint32_t nl_groups; /* bit n-1: group n */
};

struct nlmsghdr {
	uint32_t nlmsg_len;   /* header included, trailing padding not */
	uint16_t nlmsg_type;
	uint16_t nlmsg_flags;
	uint32_t nlmsg_seq;
	uint32_t nlmsg_pid;
};

/* Flags of nlmsg_flags. The upper byte depends on the request kind. */
#define NLM_F_REQUEST 0x0001
#define NLM_F_MULTI 0x0002
#define NLM_F_ACK 0x0004
#define NLM_F_ECHO 0x0008
#define NLM_F_DUMP_INTR 0x0010
#define NLM_F_ROOT 0x0100
#define NLM_F_MATCH 0x0200
#define NLM_F_ATOMIC 0x0400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
#define NLM_F_REPLACE 0x0100
#define NLM_F_EXCL 0x0200
#define NLM_F_CREATE 0x0400
#define NLM_F_APPEND 0x0800

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))

/* Control types; families use NLMSG_MIN_TYPE and above. */
#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

/* Payload of NLMSG_ERROR: 0 acknowledges; an error echoes the whole
 * request behind the copied header. */
struct nlmsgerr {
	int32_t error;
	struct nlmsghdr msg;
};

/* Socket options of level SOL_NETLINK. */
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_RX_RING 6
#define NETLINK_TX_RING 7

/* Control message of NETLINK_PKTINFO: the destination group. */
struct nl_pktinfo {
	uint32_t group;
};

/* Value of NETLINK_RX_RING and NETLINK_TX_RING: the geometry of a ring of
 * fixed-size frames in whole-page blocks. A block count of 0 tears the
 * ring down. */
struct nl_mmap_req {
	uint32_t nm_block_size; /* a positive multiple of 4096 */
	uint32_t nm_block_nr;
	uint32_t nm_frame_size; /* at least NL_MMAP_HDRLEN, a multiple of 4 */
	uint32_t nm_frame_nr;   /* block_size / frame_size * block_nr */
};

/* The header at the start of every ring frame; the message follows at
 * NL_MMAP_HDRLEN. Whoever owns the frame (see nm_status) may touch it; the
 * kernel writes the other fields before it publishes the status. */
struct nl_mmap_hdr {
	uint32_t nm_status; /* enum nl_mmap_status */
	uint32_t nm_len;
	uint32_t nm_group;
	uint32_t nm_pid;
	uint32_t nm_uid;
	uint32_t nm_gid;
};

enum nl_mmap_status {
	NL_MMAP_STATUS_UNUSED = 0,
	NL_MMAP_STATUS_RESERVED = 1,
	NL_MMAP_STATUS_VALID = 2,
	NL_MMAP_STATUS_COPY = 3,
	NL_MMAP_STATUS_SKIP = 4,
};

#define NL_MMAP_HDRLEN 24

#define NETLINK_UNCONNECTED 0
#define NETLINK_CONNECTED 1

#ifdef __cplusplus
#define VARNO_NL_ASSERT static_assert
#else
#define VARNO_NL_ASSERT _Static_assert
#endif
VARNO_NL_ASSERT(sizeof(struct sockaddr_nl) == 12, "sockaddr_nl is 12 bytes");
VARNO_NL_ASSERT(__builtin_offsetof(struct sockaddr_nl, nl_pid) == 4, "nl_pid at 4");
VARNO_NL_ASSERT(__builtin_offsetof(struct sockaddr_nl, nl_groups) == 8, "nl_groups at 8");
VARNO_NL_ASSERT(sizeof(struct nlmsghdr) == 16, "nlmsghdr is 16 bytes");
VARNO_NL_ASSERT(__builtin_offsetof(struct nlmsghdr, nlmsg_type) == 4, "nlmsg_type at 4");
VARNO_NL_ASSERT(__builtin_offsetof(struct nlmsghdr, nlmsg_flags) == 6, "nlmsg_flags at 6");
VARNO_NL_ASSERT(__builtin_offsetof(struct nlmsghdr, nlmsg_seq) == 8, "nlmsg_seq at 8");
VARNO_NL_ASSERT(__builtin_offsetof(struct nlmsghdr, nlmsg_pid) == 12, "nlmsg_pid at 12");
VARNO_NL_ASSERT(sizeof(struct nlmsgerr) == 20, "nlmsgerr is 20 bytes");
VARNO_NL_ASSERT(__builtin_offsetof(struct nlmsgerr, msg) == 4, "request header at 4");
VARNO_NL_ASSERT(sizeof(struct nl_pktinfo) == 4, "nl_pktinfo is 4 bytes");
VARNO_NL_ASSERT(sizeof(struct nl_mmap_req) == 16, "nl_mmap_req is 16 bytes");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_req, nm_block_nr) == 4, "nm_block_nr at 4");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_req, nm_frame_size) == 8, "nm_frame_size at 8");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_req, nm_frame_nr) == 12, "nm_frame_nr at 12");
VARNO_NL_ASSERT(sizeof(struct nl_mmap_hdr) == NL_MMAP_HDRLEN, "nl_mmap_hdr is 24 bytes");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_hdr, nm_len) == 4, "nm_len at 4");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_hdr, nm_group) == 8, "nm_group at 8");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_hdr, nm_pid) == 12, "nm_pid at 12");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_hdr, nm_uid) == 16, "nm_uid at 16");
VARNO_NL_ASSERT(__builtin_offsetof(struct nl_mmap_hdr, nm_gid) == 20, "nm_gid at 20");
#undef VARNO_NL_ASSERT

/* One attribute header; the payload follows it, then zero padding up to
 * the next multiple of 4. nla_len counts header and payload, not the
 * padding. */
struct nlattr {
	uint16_t nla_len;
	uint16_t nla_type;
};

/* Flag bits of nla_type: a nested attribute, and a payload in network byte
 * order. Parsing, finding and validation ignore both. */
#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

#ifdef __cplusplus
static_assert(sizeof(struct nlattr) == 4, "nlattr is 4 bytes");
static_assert(__builtin_offsetof(struct nlattr, nla_len) == 0, "nla_len at 0");
static_assert(__builtin_offsetof(struct nlattr, nla_type) == 2, "nla_type at 2");
static_assert(NLA_HDRLEN == 4, "attribute header is 4 bytes");
#else
_Static_assert(sizeof(struct nlattr) == 4, "nlattr is 4 bytes");
_Static_assert(__builtin_offsetof(struct nlattr, nla_len) == 0, "nla_len at 0");
_Static_assert(__builtin_offsetof(struct nlattr, nla_type) == 2, "nla_type at 2");
#endif

#endif
