// Making, inserting and removing IPv6 routes, as the address
// configuration and the packet paths ask for them.
#pragma once

#include <varno/ip6_fib.h>
#include <varno/ip_fib.h>

struct net;
struct net_device;
struct inet6_ifaddr;

// A route request, from netlink, the route ioctl or the address
// configuration.
struct fib6_config {
	u32 fc_table;
	u32 fc_metric;
	int fc_dst_len;
	int fc_src_len;
	int fc_ifindex;
	u32 fc_flags;
	u32 fc_protocol;
	u32 fc_type;
	struct in6_addr fc_dst;
	struct in6_addr fc_src;
	struct in6_addr fc_prefsrc;
	struct in6_addr fc_gateway;
	unsigned long fc_expires;
	struct nl_info fc_nlinfo;
};

extern "C" {
// The host route of a local (or, with anycast, an anycast) address in the
// local table, with one reference; an error pointer on failure.
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast);
int ip6_route_add(struct fib6_config *cfg);
// A route from the namespace's operations, no reference taken, fields past
// the dst zeroed.
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags, struct fib6_table *table);
// Tells routing-netlink listeners of an added or removed route.
void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info);
// Inserts a route made elsewhere into its table.
int ip6_ins_rt(struct rt6_info *rt);
// Deletes a route from its table; the caller's reference stays its own.
int ip6_del_rt(struct rt6_info *rt);
// A plain lookup without clones, with a reference; NULL when none.
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
			    int strict);
// Removes the address as preferred source of every route.
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);
// Removes the routes through dev (every route with dev NULL).
void rt6_ifdown(struct net *net, struct net_device *dev);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
// Invalidates every cached route of the namespace.
void fib6_flush_trees(struct net *net);
int ip6_route_init(void);
}

static inline void ip6_rt_put(struct rt6_info *rt) { dst_release(&rt->dst); }
