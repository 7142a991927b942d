/*
 * The routing-netlink records and numbers the user-space tests and the
 * network bench speak, written out here (the C library carries none).
 */
#ifndef VARNO_USER_RTNETLINK_ABI_H
#define VARNO_USER_RTNETLINK_ABI_H

#include <stdint.h>

struct nlmsghdr_ {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
struct ifinfomsg_ {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned int flags, change;
};
struct nlattr_ {
	uint16_t len, type;
};

enum {
	RTM_NEWLINK_ = 16, RTM_DELLINK_ = 17, RTM_GETLINK_ = 18, RTM_SETLINK_ = 19,
	NLM_F_REQUEST_ = 1, NLM_F_ACK_ = 4, NLM_F_DUMP_ = 0x300, NLM_F_EXCL_ = 0x200, NLM_F_CREATE_ = 0x400,
	NLMSG_ERROR_ = 2,
	NLMSG_DONE_ = 3,
	IFLA_ADDRESS_ = 1, IFLA_IFNAME_ = 3, IFLA_MTU_ = 4, IFLA_LINKINFO_ = 18, IFLA_NET_NS_PID_ = 19,
	IFLA_NET_NS_FD_ = 28, IFLA_TXQLEN_ = 13, IFF_UP_ = 1, IFLA_NUM_TX_QUEUES_ = 31, IFLA_INFO_KIND_ = 1,
	AF_NETLINK_ = 16, NETLINK_ROUTE_ = 0,
};

/* Address and route messages. */
struct ifaddrmsg_ {
	unsigned char family, prefixlen, flags, scope;
	uint32_t index;
};
struct rtmsg_ {
	unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};
struct rtnexthop_ {
	unsigned short len;
	unsigned char flags, hops;
	int ifindex;
};
struct ifa_cacheinfo_ {
	uint32_t prefered, valid, cstamp, tstamp;
};
struct ndmsg_ {
	unsigned char family, pad1;
	unsigned short pad2;
	int ifindex;
	unsigned short state;
	unsigned char flags, type;
};
_Static_assert(sizeof(struct ndmsg_) == 12, "ndmsg is 12 bytes");

enum {
	RTM_NEWADDR_ = 20, RTM_DELADDR_ = 21, RTM_GETADDR_ = 22,
	RTM_NEWROUTE_ = 24, RTM_DELROUTE_ = 25, RTM_GETROUTE_ = 26,
	RTM_NEWRULE_ = 32, RTM_DELRULE_ = 33,
	NLM_F_REPLACE_ = 0x100, NLM_F_APPEND_ = 0x800,
	IFA_ADDRESS_ = 1, IFA_LOCAL_ = 2, IFA_LABEL_ = 3, IFA_BROADCAST_ = 4, IFA_CACHEINFO_ = 6,
	RTA_DST_ = 1, RTA_OIF_ = 4, RTA_GATEWAY_ = 5, RTA_PRIORITY_ = 6, RTA_METRICS_ = 8,
	RTA_MULTIPATH_ = 9, RTA_TABLE_ = 15, RTAX_MTU_ = 2, RTA_SRC_ = 2, RTA_IIF_ = 3,
	RTM_F_NOTIFY_ = 0x100, RTM_F_CLONED_ = 0x200,
	RTN_UNICAST_ = 1, RTN_LOCAL_ = 2, RTN_BLACKHOLE_ = 6, RTN_UNREACHABLE_ = 7,
	RT_SCOPE_UNIVERSE_ = 0, RT_SCOPE_LINK_ = 253, RT_SCOPE_HOST_ = 254, RT_SCOPE_NOWHERE_ = 255,
	RTPROT_STATIC_ = 4, RT_TABLE_MAIN_ = 254,
	AF_INET_ = 2,
	RTM_NEWNEIGH_ = 28, RTM_DELNEIGH_ = 29, RTM_GETNEIGH_ = 30,
	NDA_DST_ = 1, NDA_LLADDR_ = 2, NDA_CACHEINFO_ = 3,
	NUD_REACHABLE_ = 0x02, NUD_PERMANENT_ = 0x80,
	NTF_USE_ = 0x01, NTF_SELF_ = 0x02, NTF_MASTER_ = 0x04, NTF_PROXY_ = 0x08,
};

#endif
