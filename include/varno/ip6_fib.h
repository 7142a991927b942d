// IPv6 routes: the route record rt6_info with its flags, and the routing
// tables whose prefix trees hold them.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/atomic.h>
#include <varno/dst.h>
#include <varno/inetpeer.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct inet6_dev;
struct fib6_node;
struct fib6_table;

// A prefix: the address and its length in bits.
struct rt6key {
	struct in6_addr addr;
	int plen;
};

// Route flags (rt6i_flags; also /proc/net/ipv6_route and the route ioctl).
enum : u32 {
	RT6F_UP = 0x1,
	RT6F_GATEWAY = 0x2,
	RT6F_DYNAMIC = 0x10,
	RT6F_MODIFIED = 0x20,
	RT6F_REJECT = 0x200,
	RT6F_DEFAULT = 0x10000,
	RT6F_ADDRCONF = 0x40000,
	RT6F_PREFIX_RT = 0x80000,
	RT6F_ANYCAST = 0x100000,
	RT6F_NONEXTHOP = 0x200000,
	RT6F_EXPIRES = 0x400000,
	RT6F_ROUTEINFO = 0x800000,
	RT6F_CACHE = 0x1000000,
	RT6F_PREF = 0x18000000,
	RT6F_LOCAL = 0x80000000,
};

// One route or clone; the generic cached route comes first.
struct rt6_info {
	struct dst_entry dst;

	struct fib6_table *rt6i_table;
	struct fib6_node *rt6i_node; // the tree node holding it, NULL while unlinked

	struct in6_addr rt6i_gateway;

	struct list_head rt6i_siblings; // the multipath ring
	unsigned int rt6i_nsiblings;    // other members of the ring

	atomic_t rt6i_ref;              // tree references

	struct rt6key rt6i_dst;
	struct rt6key rt6i_src;
	struct rt6key rt6i_prefsrc;     // plen 0: none

	u32 rt6i_flags;
	struct inet6_dev *rt6i_idev;    // counted
	unsigned long _rt6i_peer;       // low bit 1: an inet_peer_base, else the bound inet_peer
	u32 rt6i_metric;
	u16 rt6i_nfheader_len;
	u8 rt6i_protocol;
};
static_assert(__builtin_offsetof(struct rt6_info, dst) == 0);

// The next route of a node's list.
static inline struct rt6_info *rt6_next(const struct rt6_info *rt)
{
	return static_cast<struct rt6_info *>(rt->dst.protocol_next);
}

constexpr u32 RT6_TABLE_MAIN = 254;
constexpr u32 RT6_TABLE_LOCAL = 255;
