// Making, inserting and removing IPv6 routes, as the address
// configuration and the packet paths ask for them.
#pragma once

#include <varno/flow.h>
#include <varno/ip6_fib.h>
#include <varno/ip_fib.h>

struct net;
struct net_device;
struct inet6_ifaddr;
struct sock;
struct flowi6;

// Lookup flags passed down the lookup chain.
enum : int {
	RT6_LKP_IFACE = 1,      // the output interface must be respected
	RT6_LKP_REACHABLE = 2,  // prefer routers whose neighbour entry is reachable
	RT6_LKP_HAS_SADDR = 4,  // the flow's source is set
	RT6_LKP_SRCPREF_TMP = 8,
	RT6_LKP_SRCPREF_PUBLIC = 16,
	RT6_LKP_SRCPREF_COA = 32,
};

// Router reachability scores.
enum rt6_nud_state : int {
	RT6_NUD_FAIL_HARD = -3,
	RT6_NUD_FAIL_PROBE = -2,
	RT6_NUD_FAIL_DO_RR = -1,
	RT6_NUD_SUCCEED = 1,
};

// A per-table lookup, called back by the policy layer.
using pol_lookup_t = struct rt6_info *(*)(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);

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
// Route lookups; each returns a route with a reference, the null route
// when nothing matches.
struct rt6_info *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup);
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6);
struct rt6_info *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest);
struct rt6_info *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);
int icmp6_dst_gc(void);
// Drops of the special routes: counted, answered with an ICMPv6 error.
int ip6_pkt_discard(struct sk_buff *skb);
int ip6_pkt_discard_out(struct sock *sk, struct sk_buff *skb);
int ip6_pkt_prohibit(struct sk_buff *skb);
int ip6_pkt_prohibit_out(struct sock *sk, struct sk_buff *skb);
// Removes the address as preferred source of every route.
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);
// Removes the routes through dev (every route with dev NULL).
void rt6_ifdown(struct net *net, struct net_device *dev);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
// Invalidates every cached route of the namespace.
void fib6_flush_trees(struct net *net);
int ip6_route_init(void);
int ip6_route_init_late(void);
int ipv6_route_proc_init(void);
}

static inline void ip6_rt_put(struct rt6_info *rt) { dst_release(&rt->dst); }
