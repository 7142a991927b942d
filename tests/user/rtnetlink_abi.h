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
	IFLA_ADDRESS_ = 1, IFLA_IFNAME_ = 3, IFLA_MTU_ = 4, IFLA_LINKINFO_ = 18, IFLA_NET_NS_PID_ = 19,
	IFLA_NET_NS_FD_ = 28, IFLA_TXQLEN_ = 13, IFF_UP_ = 1, IFLA_NUM_TX_QUEUES_ = 31, IFLA_INFO_KIND_ = 1,
	AF_NETLINK_ = 16, NETLINK_ROUTE_ = 0,
};

#endif
