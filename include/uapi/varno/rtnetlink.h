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
	RTM_NEWRULE = 32,
	RTM_DELRULE = 33,
	RTM_GETRULE = 34,
	RTM_NEWQDISC = 36,
	RTM_DELQDISC = 37,
	RTM_GETQDISC = 38,
	RTM_NEWTCLASS = 40,
	RTM_DELTCLASS = 41,
	RTM_GETTCLASS = 42,
	RTM_NEWTFILTER = 44,
	RTM_DELTFILTER = 45,
	RTM_GETTFILTER = 46,
	RTM_NEWACTION = 48,
	RTM_DELACTION = 49,
	RTM_GETACTION = 50,
	RTM_NEWPREFIX = 52,
	RTM_GETMULTICAST = 58,
	RTM_GETANYCAST = 62,
	RTM_NEWNEIGHTBL = 64,
	RTM_GETNEIGHTBL = 66,
	RTM_SETNEIGHTBL = 67,
	RTM_NEWNDUSEROPT = 68,
	RTM_NEWADDRLABEL = 72,
	RTM_DELADDRLABEL = 73,
	RTM_GETADDRLABEL = 74,
	RTM_GETDCB = 78,
	RTM_SETDCB = 79,
	RTM_NEWNETCONF = 80,
	RTM_GETNETCONF = 82,
	RTM_NEWMDB = 84,
	RTM_DELMDB = 85,
	RTM_GETMDB = 86,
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

// The family header of traffic-control messages (disciplines, classes
// and filters).
struct tcmsg {
	unsigned char tcm_family; // 0 on output
	unsigned char tcm__pad1;
	unsigned short tcm__pad2;
	int tcm_ifindex;
	unsigned int tcm_handle;
	unsigned int tcm_parent;
	unsigned int tcm_info; // disciplines: the reference count on output
};
static_assert(sizeof(struct tcmsg) == 20);
static_assert(__builtin_offsetof(struct tcmsg, tcm_ifindex) == 4);
static_assert(__builtin_offsetof(struct tcmsg, tcm_handle) == 8);
static_assert(__builtin_offsetof(struct tcmsg, tcm_parent) == 12);
static_assert(__builtin_offsetof(struct tcmsg, tcm_info) == 16);

// The family header of route messages.
struct rtmsg {
	unsigned char rtm_family;
	unsigned char rtm_dst_len;
	unsigned char rtm_src_len;
	unsigned char rtm_tos;
	unsigned char rtm_table;    // table id, or RT_TABLE_COMPAT above 255
	unsigned char rtm_protocol; // who installed the route (RTPROT_*)
	unsigned char rtm_scope;    // RT_SCOPE_*
	unsigned char rtm_type;     // RTN_*
	unsigned int rtm_flags;     // RTM_F_*
};
static_assert(sizeof(struct rtmsg) == 12);
static_assert(__builtin_offsetof(struct rtmsg, rtm_table) == 4);
static_assert(__builtin_offsetof(struct rtmsg, rtm_type) == 7);
static_assert(__builtin_offsetof(struct rtmsg, rtm_flags) == 8);

// Route types.
enum : unsigned char {
	RTN_UNSPEC = 0,
	RTN_UNICAST = 1,     // a gateway or direct route
	RTN_LOCAL = 2,       // accept locally
	RTN_BROADCAST = 3,   // accept locally as broadcast, send as broadcast
	RTN_ANYCAST = 4,     // accept locally as broadcast, send as unicast
	RTN_MULTICAST = 5,   // multicast route
	RTN_BLACKHOLE = 6,   // drop
	RTN_UNREACHABLE = 7, // destination is unreachable
	RTN_PROHIBIT = 8,    // administratively prohibited
	RTN_THROW = 9,       // not in this table
	RTN_NAT = 10,        // translate this address
	RTN_XRESOLVE = 11,   // use an external resolver
	RTN_MAX = RTN_XRESOLVE,
};

// Who installed a route.
enum : unsigned char {
	RTPROT_UNSPEC = 0,
	RTPROT_REDIRECT = 1, // by an ICMP redirect (not used by IPv4)
	RTPROT_KERNEL = 2,   // by the kernel itself
	RTPROT_BOOT = 3,     // during boot, or by the route ioctl
	RTPROT_STATIC = 4,   // by the administrator
	RTPROT_RA = 9,       // by a router advertisement
	RTPROT_MROUTED = 17, // by the multicast routing daemon
};

// Route scopes: the distance to the destination, larger is closer.
enum : unsigned char {
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255,
};

// rtm_flags.
enum : unsigned int {
	RTM_F_NOTIFY = 0x100,   // notify the user of route changes
	RTM_F_CLONED = 0x200,   // a cached (cloned) route
	RTM_F_EQUALIZE = 0x400, // multipath equaliser
	RTM_F_PREFIX = 0x800,   // a prefix address
};

// Reserved table ids.
enum : unsigned int {
	RT_TABLE_UNSPEC = 0,
	RT_TABLE_COMPAT = 252,
	RT_TABLE_DEFAULT = 253,
	RT_TABLE_MAIN = 254,
	RT_TABLE_LOCAL = 255,
	RT_TABLE_MAX = 0xFFFFFFFF,
};

// Attributes of route messages.
enum : unsigned short {
	RTA_UNSPEC = 0,
	RTA_DST = 1,
	RTA_SRC = 2,
	RTA_IIF = 3,
	RTA_OIF = 4,
	RTA_GATEWAY = 5,
	RTA_PRIORITY = 6,
	RTA_PREFSRC = 7,
	RTA_METRICS = 8,
	RTA_MULTIPATH = 9,
	RTA_PROTOINFO = 10, // no longer used
	RTA_FLOW = 11,
	RTA_CACHEINFO = 12,
	RTA_SESSION = 13, // no longer used
	RTA_MP_ALGO = 14, // no longer used
	RTA_TABLE = 15,
	RTA_MARK = 16,
	RTA_MFC_STATS = 17,
	RTA_MAX = RTA_MFC_STATS,
};

// One next hop of RTA_MULTIPATH, followed by its own attributes.
struct rtnexthop {
	unsigned short rtnh_len;
	unsigned char rtnh_flags;
	unsigned char rtnh_hops; // weight - 1
	int rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8);
static_assert(__builtin_offsetof(struct rtnexthop, rtnh_ifindex) == 4);

// RTA_MFC_STATS: the counters of a multicast forwarding-cache entry.
struct rta_mfc_stats {
	unsigned long long mfcs_packets;
	unsigned long long mfcs_bytes;
	unsigned long long mfcs_wrong_if;
};
static_assert(sizeof(struct rta_mfc_stats) == 24);

// The rule and route-message families of IPv4 and IPv6 multicast routing.
enum : unsigned char { RTNL_FAMILY_IPMR = 128, RTNL_FAMILY_IP6MR = 129 };

// rtnh_flags (and the next-hop flags of route information).
enum : unsigned int {
	RTNH_F_DEAD = 1,      // the next hop is dead
	RTNH_F_PERVASIVE = 2, // recursive gateway lookup
	RTNH_F_ONLINK = 4,    // the gateway is directly on the link
};

// RTA_CACHEINFO of route replies.
struct rta_cacheinfo {
	u32 rta_clntref;
	u32 rta_lastuse;
	s32 rta_expires;
	u32 rta_error;
	u32 rta_used;
	u32 rta_id;
	u32 rta_ts;
	u32 rta_tsage;
};
static_assert(sizeof(struct rta_cacheinfo) == 32);
static_assert(__builtin_offsetof(struct rta_cacheinfo, rta_expires) == 8);
static_assert(__builtin_offsetof(struct rta_cacheinfo, rta_id) == 20);
static_assert(__builtin_offsetof(struct rta_cacheinfo, rta_tsage) == 28);

// Route metrics, nested in RTA_METRICS.
enum : unsigned short {
	RTAX_UNSPEC = 0,
	RTAX_LOCK = 1,
	RTAX_MTU = 2,
	RTAX_WINDOW = 3,
	RTAX_RTT = 4,
	RTAX_RTTVAR = 5,
	RTAX_SSTHRESH = 6,
	RTAX_CWND = 7,
	RTAX_ADVMSS = 8,
	RTAX_REORDERING = 9,
	RTAX_HOPLIMIT = 10,
	RTAX_INITCWND = 11,
	RTAX_FEATURES = 12,
	RTAX_RTO_MIN = 13,
	RTAX_INITRWND = 14,
	RTAX_QUICKACK = 15,
	RTAX_MAX = RTAX_QUICKACK,
};

// A prefix learnt from a router (RTM_NEWPREFIX to RTNLGRP_IPV6_PREFIX).
struct prefixmsg {
	unsigned char prefix_family;
	unsigned char prefix_pad1;
	unsigned short prefix_pad2;
	int prefix_ifindex;
	unsigned char prefix_type;
	unsigned char prefix_len;
	unsigned char prefix_flags; // IF_PREFIX_*
	unsigned char prefix_pad3;
};
static_assert(sizeof(struct prefixmsg) == 12 && __builtin_offsetof(struct prefixmsg, prefix_type) == 8);

enum : int {
	PREFIX_UNSPEC = 0,
	PREFIX_ADDRESS = 1,
	PREFIX_CACHEINFO = 2,
};

enum : unsigned char {
	IF_PREFIX_ONLINK = 0x01,
	IF_PREFIX_AUTOCONF = 0x02,
};

// Lifetimes in seconds, host order.
struct prefix_cacheinfo {
	unsigned int preferred_time;
	unsigned int valid_time;
};
static_assert(sizeof(struct prefix_cacheinfo) == 8);
