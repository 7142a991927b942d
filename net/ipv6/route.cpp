// IPv6 route entries: their allocation from the namespace's dst
// operations, and the host routes of local addresses.
//
// IPv6 route entries: their allocation, copies and clones, the host routes
// of local addresses, router selection and the lookups of packets and
// sockets, and the inserting and deleting of ready-made routes.
//
// Route requests (ip6_route_add) are refused with -EOPNOTSUPP until route
// management is built, and no change is announced over netlink yet.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/icmpv6.h>
#include <varno/jiffies.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>
#include <varno/percpu.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/workqueue.h>
#include <uapi/varno/neighbour.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/slab.h>
#include <varno/string.h>

static struct kmem_cache *ip6_dst_cache;

static void ip6_dst_destroy(struct dst_entry *dst)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	dst_destroy_metrics_generic(dst);
	if (struct dst_entry *from = dst->from) {
		dst->from = nullptr;
		dst_release(from);
	}
	if (struct inet6_dev *idev = rt->rt6i_idev) {
		rt->rt6i_idev = nullptr;
		in6_dev_put(idev);
	}
}

// A route accounted to a device that goes moves to the loopback device's
// IPv6 state, so the device's record can be freed.
static void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	struct inet6_dev *idev = rt->rt6i_idev;
	struct net_device *loopback_dev = dev_net(dev)->loopback_dev;
	if (dev == loopback_dev || !idev || idev->dev != dev)
		return;
	struct inet6_dev *loopback_idev = in6_dev_get(loopback_dev);
	if (loopback_idev) {
		rt->rt6i_idev = loopback_idev;
		in6_dev_put(idev);
	}
}

// The route's MTU metric when set, else the device's IPv6 MTU.
extern "C" unsigned int ip6_mtu(const struct dst_entry *dst)
{
	if (const unsigned int mtu = dst_metric_raw(dst, RTAX_MTU))
		return mtu;
	unsigned int mtu = IPV6_MIN_MTU;
	RcuReadGuard rcu;
	if (struct inet6_dev *idev = __in6_dev_get(dst->dev))
		mtu = static_cast<unsigned int>(idev->cnf.mtu6);
	return mtu;
}

static constexpr struct dst_ops make_ip6_dst_ops_template()
{
	struct dst_ops ops{};
	ops.family = 10;
	ops.protocol = 0xDD86; // 0x86DD in network order
	ops.gc_thresh = 1024;
	ops.destroy = ip6_dst_destroy;
	ops.ifdown = ip6_dst_ifdown;
	ops.cow_metrics = dst_cow_metrics_generic;
	ops.mtu = ip6_mtu;
	return ops;
}
static constinit struct dst_ops ip6_dst_ops_template = make_ip6_dst_ops_template();

extern "C" struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags,
					  struct fib6_table *table)
{
	auto *rt = static_cast<struct rt6_info *>(
		dst_alloc(&net->ipv6->ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK, static_cast<unsigned short>(flags)));
	if (!rt)
		return nullptr;
	auto *tail = reinterpret_cast<u8 *>(rt) + sizeof(rt->dst);
	memset(tail, 0, sizeof(*rt) - sizeof(rt->dst));
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	rt->rt6i_table = table;
	return rt;
}

extern "C" struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast)
{
	struct net *net = dev_net(idev->dev);
	struct rt6_info *rt = ip6_dst_alloc(net, net->loopback_dev, DST_NOCOUNT, nullptr);
	if (!rt)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	in6_dev_hold(idev);
	rt->dst.flags |= DST_HOST;
	rt->rt6i_idev = idev;
	rt->rt6i_flags = RT6F_UP | RT6F_NONEXTHOP | (anycast ? RT6F_ANYCAST : RT6F_LOCAL);
	rt->dst.input = ip6_input;
	rt->dst.output = ip6_output;
	rt->rt6i_gateway = *addr;
	rt->rt6i_dst.addr = *addr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_table = fib6_get_table(net, RT6_TABLE_LOCAL);
	atomic_set(&rt->dst.__refcnt, 1);
	return rt;
}

extern "C" int ip6_route_add(struct fib6_config *) { return -EOPNOTSUPP; }

extern "C" void inet6_rt_notify(int, struct rt6_info *, struct nl_info *) {}

static int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info)
{
	struct fib6_table *table = rt->rt6i_table;
	if (!table)
		return -ENOENT;
	WriteLockBhGuard g(table->tb6_lock);
	return fib6_add(&table->tb6_root, rt, info, nullptr, 0);
}

extern "C" int ip6_ins_rt(struct rt6_info *rt)
{
	struct nl_info info = {.nlh = nullptr, .nl_net = dev_net(rt->dst.dev), .portid = 0};
	return __ip6_ins_rt(rt, &info);
}

// Consumes the caller's reference on rt.
static int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct fib6_table *table = rt->rt6i_table;
	int err = -ENOENT;
	if (rt != net->ipv6->ip6_null_entry && table) {
		WriteLockBhGuard g(table->tb6_lock);
		err = fib6_del(rt, info);
	}
	ip6_rt_put(rt);
	return err;
}

extern "C" int ip6_del_rt(struct rt6_info *rt)
{
	struct nl_info info = {.nlh = nullptr, .nl_net = dev_net(rt->dst.dev), .portid = 0};
	return __ip6_del_rt(rt, &info);
}

// ---------------------------------------------------------------- drops of the special routes

// Counts the drop on the route's device and the namespace, and answers
// with destination unreachable. A received packet to the unspecified
// address is an address error rather than a missing route.
static int ip6_pkt_drop(struct sk_buff *skb, u8 code, int field)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb));
	struct inet6_dev *idev = rt ? rt->rt6i_idev : nullptr;
	if (field == IPSTATS_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr))
		field = IPSTATS_MIB_INADDRERRORS;
	ip6_inc_stats(skb->dev ? dev_net(skb->dev) : nullptr, idev, field);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

static int ip6_pkt_drop_out(struct sk_buff *skb, u8 code)
{
	if (struct dst_entry *dst = skb_dst(skb))
		skb->dev = dst->dev;
	return ip6_pkt_drop(skb, code, IPSTATS_MIB_OUTNOROUTES);
}

extern "C" int ip6_pkt_discard(struct sk_buff *skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES); }
extern "C" int ip6_pkt_discard_out(struct sock *, struct sk_buff *skb) { return ip6_pkt_drop_out(skb, ICMPV6_NOROUTE); }
extern "C" int ip6_pkt_prohibit(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES);
}
extern "C" int ip6_pkt_prohibit_out(struct sock *, struct sk_buff *skb)
{
	return ip6_pkt_drop_out(skb, ICMPV6_ADM_PROHIBITED);
}

// ---------------------------------------------------------------- copies and clones

extern "C" struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest)
{
	struct net *net = dev_net(ort->dst.dev);
	struct rt6_info *rt = ip6_dst_alloc(net, ort->dst.dev, 0, ort->rt6i_table);
	if (!rt)
		return nullptr;
	rt->dst.input = ort->dst.input;
	rt->dst.output = ort->dst.output;
	rt->dst.flags |= DST_HOST;
	rt->rt6i_dst.addr = *dest;
	rt->rt6i_dst.plen = 128;
	const u32 *src = dst_metrics_ptr(&ort->dst);
	if (src != dst_default_metrics) {
		if (u32 *to = dst_metrics_write_ptr(&rt->dst))
			memcpy(to, src, sizeof(u32) * RTAX_MAX);
	}
	rt->dst.error = ort->dst.error;
	rt->rt6i_idev = ort->rt6i_idev;
	if (rt->rt6i_idev)
		in6_dev_hold(rt->rt6i_idev);
	rt->dst.lastuse = jiffies;
	rt->rt6i_gateway = (ort->rt6i_flags & RT6F_GATEWAY) ? ort->rt6i_gateway : *dest;
	rt->rt6i_flags = ort->rt6i_flags & ~RT6F_EXPIRES;
	dst_hold(&ort->dst);
	rt->dst.from = &ort->dst;
	rt->rt6i_metric = 0;
	rt->rt6i_src = ort->rt6i_src;
	rt->rt6i_prefsrc = ort->rt6i_prefsrc;
	return rt;
}

// A clone for one destination of an on-link route.
static struct rt6_info *rt6_alloc_cow(struct rt6_info *ort, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct rt6_info *rt = ip6_rt_copy(ort, daddr);
	if (!rt)
		return nullptr;
	if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
		rt->rt6i_flags |= RT6F_ANYCAST;
	rt->rt6i_flags |= RT6F_CACHE;
	if (rt->rt6i_src.plen && saddr) {
		rt->rt6i_src.addr = *saddr;
		rt->rt6i_src.plen = 128;
	}
	return rt;
}

static struct rt6_info *rt6_alloc_clone(struct rt6_info *ort, const struct in6_addr *daddr)
{
	struct rt6_info *rt = ip6_rt_copy(ort, daddr);
	if (rt)
		rt->rt6i_flags |= RT6F_CACHE;
	return rt;
}

// ---------------------------------------------------------------- router selection

static struct rt6_info *next_route(const struct rt6_info *rt)
{
	return static_cast<struct rt6_info *>(rt->dst.protocol_next);
}

// The first of rt, rt's origin, ... that has an expiry decides.
static bool rt6_check_expired(const struct rt6_info *rt)
{
	for (const struct dst_entry *d = &rt->dst; d; d = d->from) {
		const auto *r = reinterpret_cast<const struct rt6_info *>(d);
		if (r->rt6i_flags & RT6F_EXPIRES)
			return time_after(jiffies, d->expires);
	}
	return false;
}

static int rt6_check_dev(const struct rt6_info *rt, int oif)
{
	const struct net_device *dev = rt->dst.dev;
	if (!oif || dev->ifindex == oif)
		return 2;
	if ((dev->flags & IFF_LOOPBACK) && rt->rt6i_idev && rt->rt6i_idev->dev->ifindex == oif)
		return 1;
	return 0;
}

static enum rt6_nud_state rt6_check_neigh(const struct rt6_info *rt)
{
	if ((rt->rt6i_flags & RT6F_NONEXTHOP) || !(rt->rt6i_flags & RT6F_GATEWAY))
		return RT6_NUD_SUCCEED;
	struct neighbour *n = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (!n)
		return RT6_NUD_SUCCEED;
	u8 state;
	{
		ReadLockBhGuard g(n->lock);
		state = n->nud_state;
	}
	neigh_release(n);
	if ((state & NUD_VALID) || !(state & NUD_FAILED))
		return RT6_NUD_SUCCEED;
	return RT6_NUD_FAIL_PROBE;
}

static int rt6_score_route(const struct rt6_info *rt, int oif, int strict)
{
	int m = rt6_check_dev(rt, oif);
	if (!m && (strict & RT6_LKP_IFACE))
		return RT6_NUD_FAIL_HARD;
	const int pref = static_cast<int>(((rt->rt6i_flags & RT6F_PREF) >> 27) ^ 2);
	m |= pref << 2;
	if (strict & RT6_LKP_REACHABLE) {
		const int n = rt6_check_neigh(rt);
		if (n < 0)
			return n;
	}
	return m;
}

namespace {
struct probe_work {
	struct work_struct work;
	struct in6_addr target;
	struct net_device *dev;
};
} // namespace

static void rt6_probe_deferred(struct work_struct *w)
{
	auto *work = container_of(w, struct probe_work, work);
	struct in6_addr mcaddr;
	addrconf_addr_solict_mult(&work->target, &mcaddr);
	ndisc_send_ns(work->dev, nullptr, &work->target, &mcaddr, nullptr);
	dev_put(work->dev);
	kfree(work);
}

// Asks a router whose reachability is in doubt, at most once per probe
// interval of its neighbour entry.
static void rt6_probe(struct rt6_info *rt)
{
	if (!(rt->rt6i_flags & RT6F_GATEWAY))
		return;
	struct probe_work *work = nullptr;
	struct neighbour *n = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (n) {
		{
			WriteLockBhGuard g(n->lock);
			const unsigned long interval =
				rt->rt6i_idev ? static_cast<unsigned long>(rt->rt6i_idev->cnf.rtr_probe_interval) : 0;
			if (!(n->nud_state & NUD_VALID) && time_after(jiffies, n->updated + interval)) {
				work = static_cast<struct probe_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
				if (work)
					__neigh_set_probe_once(n);
			}
		}
		neigh_release(n);
	} else {
		work = static_cast<struct probe_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
	}
	if (!work)
		return;
	INIT_WORK(&work->work, rt6_probe_deferred);
	work->target = rt->rt6i_gateway;
	dev_hold(rt->dst.dev);
	work->dev = rt->dst.dev;
	schedule_work(&work->work);
}

static struct rt6_info *find_match(struct rt6_info *rt, int oif, int strict, int *mpri, struct rt6_info *match,
				   bool *do_rr)
{
	if (rt6_check_expired(rt))
		return match;
	bool match_do_rr = false;
	int m = rt6_score_route(rt, oif, strict);
	if (m == RT6_NUD_FAIL_DO_RR) {
		match_do_rr = true;
		m = 0;
	} else if (m == RT6_NUD_FAIL_HARD) {
		return match;
	}
	if (strict & RT6_LKP_REACHABLE)
		rt6_probe(rt);
	if (m > *mpri) {
		*do_rr = match_do_rr;
		*mpri = m;
		match = rt;
	}
	return match;
}

static struct rt6_info *find_rr_leaf(struct fib6_node *fn, struct rt6_info *rr_head, u32 metric, int oif, int strict,
				     bool *do_rr)
{
	struct rt6_info *match = nullptr;
	int mpri = -1;
	for (struct rt6_info *rt = rr_head; rt && rt->rt6i_metric == metric; rt = next_route(rt))
		match = find_match(rt, oif, strict, &mpri, match, do_rr);
	for (struct rt6_info *rt = fn->leaf; rt && rt != rr_head && rt->rt6i_metric == metric; rt = next_route(rt))
		match = find_match(rt, oif, strict, &mpri, match, do_rr);
	return match;
}

static struct rt6_info *rt6_select(struct net *net, struct fib6_node *fn, int oif, int strict)
{
	struct rt6_info *rt0 = fn->rr_ptr;
	if (!rt0)
		fn->rr_ptr = rt0 = fn->leaf;
	bool do_rr = false;
	struct rt6_info *match = find_rr_leaf(fn, rt0, rt0->rt6i_metric, oif, strict, &do_rr);
	if (do_rr) {
		struct rt6_info *next = next_route(rt0);
		if (!next || next->rt6i_metric != rt0->rt6i_metric)
			next = fn->leaf;
		if (next != rt0)
			fn->rr_ptr = next;
	}
	return match ? match : net->ipv6->ip6_null_entry;
}

static u32 fold_addr(const struct in6_addr *a)
{
	u64 w0, w1;
	memcpy(&w0, &a->s6_addr[0], 8);
	memcpy(&w1, &a->s6_addr[8], 8);
	const u64 x = w0 ^ w1;
	return static_cast<u32>(x) ^ static_cast<u32>(x >> 32);
}

extern "C" u32 rt6_multipath_hash(const struct flowi6 *fl6)
{
	u32 h = fl6->flowi6_proto ^ fold_addr(&fl6->daddr) ^ fold_addr(&fl6->saddr);
	switch (fl6->flowi6_proto) {
	case 6:
	case 17:
	case 132:
		h ^= fl6->uli.ports.sport;
		h ^= fl6->uli.ports.dport;
		break;
	case 58:
		h ^= fl6->uli.icmpt.type;
		h ^= fl6->uli.icmpt.code;
		break;
	}
	h ^= fl6->flowlabel;
	return h ^ (h >> 7) ^ (h >> 12);
}

static struct rt6_info *rt6_multipath_select(struct rt6_info *match, const struct flowi6 *fl6, int oif, int strict)
{
	unsigned int chosen = rt6_multipath_hash(fl6) % (match->rt6i_nsiblings + 1);
	if (!chosen)
		return match;
	struct rt6_info *sibling;
	list_for_each_entry(sibling, &match->rt6i_siblings, rt6i_siblings) {
		if (chosen == 1) {
			if (rt6_score_route(sibling, oif, strict) < 0)
				break;
			return sibling;
		}
		chosen--;
	}
	return match;
}

// Climbs from fn after a miss; the node to try again, or NULL at the top.
static struct fib6_node *fib6_backtrack(struct fib6_node *fn, const struct in6_addr *saddr)
{
	for (;;) {
		if (fn->fn_flags & FN_TOP_ROOT)
			return nullptr;
		struct fib6_node *pn = fn->parent;
		if (pn->subtree && pn->subtree != fn)
			fn = fib6_lookup(pn->subtree, nullptr, saddr);
		else
			fn = pn;
		if (fn->fn_flags & FN_HAS_ROUTES)
			return fn;
	}
}

static struct rt6_info *rt6_device_match(struct net *net, struct rt6_info *rt, const struct in6_addr *saddr, int oif,
					 int flags)
{
	if (!oif && ipv6_addr_any(saddr))
		return rt;
	struct rt6_info *local = nullptr;
	for (struct rt6_info *sprt = rt; sprt; sprt = next_route(sprt)) {
		struct net_device *dev = sprt->dst.dev;
		if (oif) {
			if (dev->ifindex == oif)
				return sprt;
			if (dev->flags & IFF_LOOPBACK) {
				if (!sprt->rt6i_idev || sprt->rt6i_idev->dev->ifindex != oif) {
					if (flags & RT6_LKP_IFACE)
						continue;
					if (local && local->rt6i_idev && local->rt6i_idev->dev->ifindex == oif)
						continue;
				}
				local = sprt;
			}
		} else if (ipv6_chk_addr(net, saddr, dev, flags & RT6_LKP_IFACE)) {
			return sprt;
		}
	}
	if (oif) {
		if (local)
			return local;
		if (flags & RT6_LKP_IFACE)
			return net->ipv6->ip6_null_entry;
	}
	return rt;
}

extern "C" struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
						 int flags)
{
	struct rt6_info *rt;
	ReadLockBhGuard g(table->tb6_lock);
	struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
	for (;;) {
		rt = rt6_device_match(net, fn->leaf, &fl6->saddr, fl6->flowi6_oif, flags);
		if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
			rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
		if (rt != net->ipv6->ip6_null_entry)
			break;
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (!fn)
			break;
	}
	dst_use(&rt->dst, jiffies);
	return rt;
}

static struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
				      int flags)
{
	struct rt6_info *null_entry = net->ipv6->ip6_null_entry;
	const int strict = flags & RT6_LKP_IFACE;
	int reachable = net->ipv6->devconf_all->forwarding ? 0 : RT6_LKP_REACHABLE;
	int attempts = 3;
	struct rt6_info *rt;

	for (;;) {
		{
			ReadLockBhGuard g(table->tb6_lock);
			struct fib6_node *fn;
			for (;;) {
				fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
				for (;;) {
					rt = rt6_select(net, fn, oif, strict | reachable);
					if (rt->rt6i_nsiblings)
						rt = rt6_multipath_select(rt, fl6, oif, strict | reachable);
					if (rt != null_entry)
						break;
					fn = fib6_backtrack(fn, &fl6->saddr);
					if (!fn)
						break;
				}
				if ((rt == null_entry || (rt->rt6i_flags & RT6F_CACHE)) && reachable) {
					// A second pass that does not ask for reachability.
					reachable = 0;
					continue;
				}
				break;
			}
			dst_hold(&rt->dst);
		}
		if (rt == null_entry || (rt->rt6i_flags & RT6F_CACHE))
			break;

		struct rt6_info *nrt;
		if (!(rt->rt6i_flags & (RT6F_NONEXTHOP | RT6F_GATEWAY)))
			nrt = rt6_alloc_cow(rt, &fl6->daddr, &fl6->saddr);
		else if (!(rt->dst.flags & DST_HOST))
			nrt = rt6_alloc_clone(rt, &fl6->daddr);
		else
			break; // a host route through a gateway serves itself

		ip6_rt_put(rt);
		rt = nrt ? nrt : null_entry;
		dst_hold(&rt->dst);
		if (nrt && ip6_ins_rt(nrt) == 0)
			break;
		// Another processor may have inserted the same clone meanwhile.
		if (--attempts <= 0)
			break;
		ip6_rt_put(rt);
	}
	rt->dst.lastuse = jiffies;
	rt->dst.__use++;
	return rt;
}

extern "C" struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
						int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, flags);
}

extern "C" struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
						 int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, flags);
}

extern "C" struct rt6_info *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags)
{
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_lookup);
}

// Destinations that only make sense on a given interface.
static bool rt6_need_strict(const struct in6_addr *daddr)
{
	return ipv6_addr_type(daddr) & (ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL | ADDRTYPE_LOOPBACK);
}

constexpr unsigned short ARPHRD_PIMREG = 779;

extern "C" struct rt6_info *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6,
						   int flags)
{
	if (rt6_need_strict(&fl6->daddr) && dev->type != ARPHRD_PIMREG)
		flags |= RT6_LKP_IFACE;
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_input);
}

extern "C" void ip6_route_input(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct flowi6 fl6{};
	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	u32 first_word;
	memcpy(&first_word, iph, sizeof(first_word));
	fl6.flowlabel = first_word & htonl(0x0FFFFFFF);
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_proto = iph->nexthdr;
	skb_dst_drop(skb);
	skb_dst_set(skb, &ip6_route_input_lookup(net, skb->dev, &fl6, RT6_LKP_HAS_SADDR)->dst);
}

// The socket's source-address preferences are not kept yet, so an output
// lookup without a source asks for none.
extern "C" struct rt6_info *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	int flags = 0;
	fl6->flowi6_iif = 1; // the loopback device's index
	if ((sk && sk->skc_bound_dev_if) || rt6_need_strict(&fl6->daddr))
		flags |= RT6_LKP_IFACE;
	if (!ipv6_addr_any(&fl6->saddr))
		flags |= RT6_LKP_HAS_SADDR;
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_output);
}

extern "C" struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr,
				       int oif, int strict)
{
	struct flowi6 fl6{};
	fl6.flowi6_oif = oif;
	fl6.daddr = *daddr;
	int flags = strict ? RT6_LKP_IFACE : 0;
	if (saddr) {
		fl6.saddr = *saddr;
		flags |= RT6_LKP_HAS_SADDR;
	}
	struct rt6_info *rt = fib6_rule_lookup(net, &fl6, flags, ip6_pol_route_lookup);
	if (rt->dst.error == 0)
		return rt;
	ip6_rt_put(rt);
	return nullptr;
}

// ---------------------------------------------------------------- routes of ICMPv6 and neighbour discovery replies

// Reply routes, chained through the dst's next link.
static struct dst_entry *icmp6_dst_gc_list;
static DEFINE_SPINLOCK(icmp6_dst_lock);

extern "C" struct rt6_info *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENODEV));
	struct net *net = dev_net(dev);
	struct rt6_info *rt = ip6_dst_alloc(net, dev, 0, nullptr);
	if (!rt) {
		in6_dev_put(idev);
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	}
	rt->dst.flags |= DST_HOST;
	rt->dst.output = ip6_output;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->rt6i_gateway = fl6->daddr;
	rt->rt6i_dst.addr = fl6->daddr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_idev = idev;
	dst_metric_set(&rt->dst, RTAX_HOPLIMIT, 0);
	{
		SpinLockBhGuard g(icmp6_dst_lock);
		rt->dst.next = icmp6_dst_gc_list;
		icmp6_dst_gc_list = &rt->dst;
	}
	fib6_force_start_gc(net);
	return rt;
}

extern "C" int icmp6_dst_gc(void)
{
	int more = 0;
	SpinLockBhGuard g(icmp6_dst_lock);
	struct dst_entry **pprev = &icmp6_dst_gc_list;
	while (struct dst_entry *dst = *pprev) {
		if (!atomic_read(&dst->__refcnt)) {
			*pprev = dst->next;
			dst_free(dst);
		} else {
			pprev = &dst->next;
			++more;
		}
	}
	return more;
}


extern "C" void rt6_remove_prefsrc(struct inet6_ifaddr *) {}

namespace {
struct ifdown_arg {
	struct net_device *dev;
	struct net *net;
};
} // namespace

static int fib6_ifdown(struct rt6_info *rt, void *p_arg)
{
	const auto *arg = static_cast<const struct ifdown_arg *>(p_arg);
	if ((rt->dst.dev == arg->dev || !arg->dev) && rt != arg->net->ipv6->ip6_null_entry)
		return -1;
	return 0;
}

// Frees the unreferenced reply routes through dev (every one for NULL).
static void icmp6_clean_dev(struct net_device *dev)
{
	SpinLockBhGuard g(icmp6_dst_lock);
	struct dst_entry **pprev = &icmp6_dst_gc_list;
	while (struct dst_entry *dst = *pprev) {
		if ((!dev || dst->dev == dev) && !atomic_read(&dst->__refcnt)) {
			*pprev = dst->next;
			dst_free(dst);
		} else {
			pprev = &dst->next;
		}
	}
}

extern "C" void rt6_ifdown(struct net *net, struct net_device *dev)
{
	struct ifdown_arg arg = {dev, net};
	fib6_clean_all(net, fib6_ifdown, &arg);
	icmp6_clean_dev(dev);
}

extern "C" void rt6_mtu_change(struct net_device *, unsigned int) {}

// The namespace's null route: every failed lookup ends on it.
static struct rt6_info *ip6_null_entry_alloc(struct net *net)
{
	auto *rt = static_cast<struct rt6_info *>(kzalloc(sizeof(struct rt6_info), GFP_KERNEL));
	if (!rt)
		return nullptr;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->dst.__use = 1;
	rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
	rt->dst.error = -ENETUNREACH;
	rt->dst.input = ip6_pkt_discard;
	rt->dst.output = ip6_pkt_discard_out;
	rt->dst.path = &rt->dst;
	rt->dst.ops = &net->ipv6->ip6_dst_ops;
	dst_init_metrics(&rt->dst, dst_default_metrics, true);
	rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
	rt->rt6i_protocol = RTPROT_KERNEL;
	rt->rt6i_metric = ~0U;
	atomic_set(&rt->rt6i_ref, 1);
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	return rt;
}

static int ip6_route_net_init(struct net *net)
{
	net->ipv6->ip6_dst_ops = ip6_dst_ops_template;
	if (dst_entries_init(&net->ipv6->ip6_dst_ops) < 0)
		return -ENOMEM;
	net->ipv6->ip6_null_entry = ip6_null_entry_alloc(net);
	if (!net->ipv6->ip6_null_entry) {
		dst_entries_destroy(&net->ipv6->ip6_dst_ops);
		return -ENOMEM;
	}
	return 0;
}

static void ip6_route_net_exit(struct net *net)
{
	kfree(net->ipv6->ip6_null_entry);
	dst_entries_destroy(&net->ipv6->ip6_dst_ops);
}

// /proc/net/rt6_stats: the tree counters and the live route entries.
static int rt6_stats_seq_show(struct seq_file *seq, void *)
{
	auto *net = static_cast<struct net *>(seq->private_);
	const struct rt6_statistics *st = net->ipv6->rt6_stats;
	seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", st->fib_nodes, st->fib_route_nodes, st->fib_rt_alloc,
		   st->fib_rt_entries, st->fib_rt_cache, dst_entries_get_slow(&net->ipv6->ip6_dst_ops),
		   st->fib_discarded_routes);
	return 0;
}

static const struct file_operations rt6_stats_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) { return single_open_net(inode, file, rt6_stats_seq_show); },
	.release = single_release_net,
};
static constexpr char rt6_stats_proc_name[] = "rt6_stats";
static constinit struct pernet_operations rt6_stats_proc_ops =
	proc_net_file_ops<rt6_stats_proc_name, &rt6_stats_seq_fops>();

// The null route goes out through the namespace's loopback device once
// it exists. It holds no reference on it: the namespace's lookups end
// before its loopback device goes, when the link is cleared.
static int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (!(dev->flags & IFF_LOOPBACK))
		return NOTIFY_OK;
	struct rt6_info *null_entry = dev_net(dev)->ipv6->ip6_null_entry;
	if (event == NETDEV_REGISTER) {
		null_entry->dst.dev = dev;
		null_entry->rt6i_idev = __in6_dev_get_rtnl(dev);
	} else if (event == NETDEV_UNREGISTER && null_entry->dst.dev == dev) {
		null_entry->dst.dev = nullptr;
		null_entry->rt6i_idev = nullptr;
	}
	return NOTIFY_OK;
}

static struct notifier_block ip6_route_dev_notifier = {.notifier_call = ip6_route_dev_notify};

// After the address configuration's notifier, so that the loopback device
// has its IPv6 record when the null route takes it.
extern "C" int ip6_route_init_late(void) { return register_netdevice_notifier(&ip6_route_dev_notifier); }

static constinit struct pernet_operations ip6_route_net_ops = pernet_ops(ip6_route_net_init, ip6_route_net_exit);

extern "C" int ip6_route_init(void)
{
	ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6_dst_cache)
		return -ENOMEM;
	ip6_dst_ops_template.kmem_cachep = ip6_dst_cache;
	int err = register_pernet_subsys(&ip6_route_net_ops);
	if (err)
		return err;
	err = fib6_init();
	if (err) {
		unregister_pernet_subsys(&ip6_route_net_ops);
		return err;
	}
	err = ipv6_route_proc_init();
	if (err)
		return err;
	return register_pernet_subsys(&rt6_stats_proc_ops);
}
