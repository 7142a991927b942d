// Routing-netlink records shared with user programs: the message types,
// the multicast groups and the family headers that begin every request.
#pragma once

#include <varno/types.h>

// Message types 16 to 87. (type - 16) & 3 is the kind: 0 new, 1 delete,
// 2 get, 3 set.
enum : int {
	RTM_BASE = 16,
	RTM_NEWLINK = 16,
	RTM_DELLINK = 17,
	RTM_GETLINK = 18,
	RTM_SETLINK = 19,
	RTM_NEWADDR = 20,
	RTM_DELADDR = 21,
	RTM_GETADDR = 22,
	RTM_NEWROUTE = 24,
	RTM_DELROUTE = 25,
	RTM_GETROUTE = 26,
	RTM_NEWNEIGH = 28,
	RTM_DELNEIGH = 29,
	RTM_GETNEIGH = 30,
	RTM_MAX = 87,
};
constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - RTM_BASE;

// Multicast groups of the routing-netlink socket.
enum rtnetlink_groups : unsigned int {
	RTNLGRP_NONE = 0,
	RTNLGRP_LINK = 1,
	RTNLGRP_NOTIFY = 2,
	RTNLGRP_NEIGH = 3,
	RTNLGRP_TC = 4,
	RTNLGRP_IPV4_IFADDR = 5,
	RTNLGRP_IPV4_MROUTE = 6,
	RTNLGRP_IPV4_ROUTE = 7,
	RTNLGRP_IPV4_RULE = 8,
	RTNLGRP_IPV6_IFADDR = 9,
	RTNLGRP_IPV6_MROUTE = 10,
	RTNLGRP_IPV6_ROUTE = 11,
	RTNLGRP_IPV6_IFINFO = 12,
	RTNLGRP_DECnet_IFADDR = 13,
	RTNLGRP_NOP2 = 14,
	RTNLGRP_DECnet_ROUTE = 15,
	RTNLGRP_DECnet_RULE = 16,
	RTNLGRP_NOP4 = 17,
	RTNLGRP_IPV6_PREFIX = 18,
	RTNLGRP_IPV6_RULE = 19,
	RTNLGRP_ND_USEROPT = 20,
	RTNLGRP_PHONET_IFADDR = 21,
	RTNLGRP_PHONET_ROUTE = 22,
	RTNLGRP_DCB = 23,
	RTNLGRP_IPV4_NETCONF = 24,
	RTNLGRP_IPV6_NETCONF = 25,
	RTNLGRP_MDB = 26,
	RTNLGRP_MAX = RTNLGRP_MDB,
};

// The one-byte family header every request begins with.
struct rtgenmsg {
	unsigned char rtgen_family;
};
static_assert(sizeof(struct rtgenmsg) == 1);

// The family header of link messages.
struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;  // device hardware type
	int ifi_index;            // 0 or negative: named by IFLA_IFNAME
	unsigned int ifi_flags;   // dev_get_flags
	unsigned int ifi_change;  // changed flags (out); flags to change (in)
};
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_type) == 2);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_index) == 4);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_flags) == 8);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_change) == 12);
