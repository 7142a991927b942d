// Making, inserting and removing IPv6 routes, as the address
// configuration and the packet paths ask for them.
#pragma once

#include <varno/flow.h>
#include <varno/ip6_fib.h>
#include <varno/ip_fib.h>

struct net;
struct netlink_callback;
struct net_device;
struct inet6_ifaddr;
struct sock;
struct flowi6;
struct nlmsghdr;
struct rtnexthop;
struct sk_buff;

// Lookup flags passed down the lookup chain.
enum : int {
	RT6_LKP_IFACE = 1,      // the output interface must be respected
	RT6_LKP_REACHABLE = 2,  // prefer routers whose neighbour entry is reachable
	RT6_LKP_HAS_SADDR = 4,  // the flow's source is set
	RT6_LKP_SRCPREF_TMP = 8,
	RT6_LKP_SRCPREF_PUBLIC = 16,
	RT6_LKP_SRCPREF_COA = 32,
};

// A rule flag: the rule's source prefix is to be met by the source the
// route will give a flow that has none yet.
constexpr u32 FIB6_RULE_FIND_SADDR = 0x10000;

// The metric of a route requested without one.
constexpr u32 IP6_RT_PRIO_USER = 1024;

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
	unsigned long fc_expires; // with RT6F_EXPIRES, in clock ticks
	struct nlattr *fc_mx;     // nested metrics attributes
	int fc_mx_len;
	int fc_mp_len;
	struct rtnexthop *fc_mp;  // next hops of a multipath request
	struct nl_info fc_nlinfo;
};

extern "C" {
// The host route of a local (or, with anycast, an anycast) address in the
// local table, with one reference; an error pointer on failure.
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast);
int ip6_route_add(struct fib6_config *cfg);
// Deletes the first route matching the request's key.
int ip6_route_del(struct fib6_config *cfg);
// Routing netlink requests for IPv6 routes.
int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_getroute(struct sk_buff *skb, struct nlmsghdr *nlh);
// Encodes one route message; 1 when a prefix-only request skips it.
int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt, const struct in6_addr *dst,
		  const struct in6_addr *src, int iif, int type, u32 portid, u32 seq, int prefix, int nowait,
		  unsigned int flags);
// One route of a dump (arg: the dump's struct rt6_rtnl_dump_arg).
int rt6_dump_route(struct rt6_info *rt, void *arg);
// The RTM_GETROUTE dump of every table.
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);
// SIOCADDRT and SIOCDELRT with an in6_rtmsg from user space.
int ipv6_route_ioctl(struct net *net, unsigned int cmd, void __user *arg);
// Routes learnt from router advertisements: the default router through
// gwaddr on dev (pref: the advertised preference, 0 medium, 1 high, 3
// low), found with a reference or NULL; a route information option; the
// removal of the learnt default routes.
struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev, unsigned int pref);
struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev);
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr);
struct rt6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
				    const struct in6_addr *gwaddr, int ifindex, unsigned int pref);
void rt6_purge_dflt_routers(struct net *net);
// A route from the namespace's operations, no reference taken, fields past
// the dst zeroed.
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags, struct fib6_table *table);
// Tells routing-netlink listeners of an added or removed route.
void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info);
// Inserts a route made elsewhere into its table.
int ip6_ins_rt(struct rt6_info *rt);
// Deletes a route from its table, consuming the caller's reference.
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
// Deletes the learnt routes and gateway clones through a neighbour that
// stopped being a router.
void rt6_clean_tohost(struct net *net, struct in6_addr *gateway);
// "Packet too big" for the packet whose IPv6 header starts at skb->data
// (mtu in network order).
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark);
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
// A redirect quoting a packet (its header at skb->data), one quoting
// none, and one for a socket's packet.
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
// A copy of a route that drops everything, for the transform layer.
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig);
// This namespace's copy of the net/ipv6/route files, or NULL.
struct ctl_table *ipv6_route_sysctl_init(struct net *net);
// Invalidates every cached route of the namespace.
void fib6_flush_trees(struct net *net);
int ip6_route_init(void);
void ip6_route_cleanup(void);
// The IPv6 sysctl files (net.ipv6), and the statistics files under
// /proc/net of every namespace.
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);
int ipv6_misc_proc_init(void);
void ipv6_misc_proc_exit(void);
// The policy rules' per-namespace set-up.
int fib6_rules_init(void);
void fib6_rules_cleanup(void);
int ip6_route_init_late(void);
int ipv6_route_proc_init(void);
}

static inline void ip6_rt_put(struct rt6_info *rt) { dst_release(&rt->dst); }

// The state of a netlink dump of routes, handed through the tree walker.
struct rt6_rtnl_dump_arg {
	struct sk_buff *skb;
	struct netlink_callback *cb;
	struct net *net;
};
