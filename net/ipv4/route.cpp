// IPv4 routes: the route object and its operations, output and input
// resolution, the route cache held in the forwarding information base's
// next hops, next-hop exceptions (redirects and path MTU), blackhole
// routes, and the start-up of the IPv4 routing core.
//
// Routes are reused from their next hop whenever they are still of the
// namespace's route generation; bumping the generation makes every cached
// route stale at once. A cached route has no reference for its slot: the
// slot's owner frees it (after a grace period) when it is replaced or the
// next hop goes. Routes that cannot be cached carry DST_NOCACHE, are freed
// on their last release, and sit on the uncached list meanwhile so that a
// device going away can take them off itself.
#include <varno/arp.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/hexdump.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/igmp.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/inetpeer.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/neighbour.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/mroute.h>
#include <varno/netdevice.h>
#include <varno/netevent.h>
#include <varno/percpu.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xfrm.h>

#include "route_internal.h"

namespace {

using OutputFn = int (*)(struct sock *, struct sk_buff *);


void send_icmp(struct sk_buff *skb, int type, int code, u32 info) { icmp_send(skb, type, code, info); }

void count_ip(struct net *net, int field) { ip_inc_stats(net, field); }

bool mc_member(struct in_device *in_dev, u32 group, u32 source, u16 proto)
{
	return ip_check_mc_rcu(in_dev, group, source, proto);
}

// Bottom halves off for a scope.
class BhDisableGuard {
public:
	[[nodiscard]] BhDisableGuard() { local_bh_disable(); }
	~BhDisableGuard() { local_bh_enable(); }
	BhDisableGuard(const BhDisableGuard &) = delete;
	BhDisableGuard &operator=(const BhDisableGuard &) = delete;
};

} // namespace

// ---------------------------------------------------------------- settings and statistics

extern "C" {
int ip_rt_max_size;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
}
static_assert(HZ == 250, "the route settings' defaults are given at 250 Hz");

DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
struct ip_rt_acct *ip_rt_acct; // per-CPU, 256 realms each

// Counts on this processor; the callers run with preemption off (under
// RCU or in softirq context).
static void rt_cache_stat_inc(unsigned int rt_cache_stat::*field) { this_cpu_ptr(&rt_cache_stat)->*field += 1; }

extern "C" struct ipv4_devconf *in_dev_conf_all(const struct in_device *in_dev)
{
	return net_ipv4(dev_net(in_dev->dev))->devconf_all;
}

static int rt_genid_ipv4(struct net *net) { return atomic_read(&net_ipv4(net)->rt_genid); }
static int fnhe_genid(struct net *net) { return atomic_read(&net_ipv4(net)->fnhe_genid); }

// Cached routes carry the generation they were made in; bumping it makes
// every one of them stale at once.
extern "C" void rt_cache_flush(struct net *net) { atomic_inc(&net_ipv4(net)->rt_genid); }

static void rt_fnhe_flush(struct net *net) { atomic_inc(&net_ipv4(net)->fnhe_genid); }

static bool rt_is_expired(const struct rtable *rth) { return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev)); }

// ---------------------------------------------------------------- the uncached list

namespace {
// Every route that is not held in a cache slot; taken with bottom halves
// off because routes are released from softirq context.
DEFINE_SPINLOCK(rt_uncached_lock);
LIST_HEAD(rt_uncached_list); // under rt_uncached_lock
} // namespace

extern "C" void rt_add_uncached_list(struct rtable *rt)
{
	SpinLockBhGuard guard(rt_uncached_lock);
	list_add_tail(&rt->rt_uncached, &rt_uncached_list);
}

extern "C" void rt_flush_dev(struct net_device *dev)
{
	if (list_empty(&rt_uncached_list))
		return;
	struct net *net = dev_net(dev);
	SpinLockBhGuard guard(rt_uncached_lock);
	struct rtable *rt;
	list_for_each_entry(rt, &rt_uncached_list, rt_uncached) {
		if (rt->dst.dev != dev)
			continue;
		rt->dst.dev = net->loopback_dev;
		dev_hold(rt->dst.dev);
		dev_put(dev);
	}
}

// ---------------------------------------------------------------- freeing cached routes

namespace {

void dst_rcu_free(struct rcu_head *head)
{
	dst_free(container_of(head, struct dst_entry, callback_head));
}

// Frees a route taken out of a slot once the readers that may still see
// it are gone.
void rt_free(struct rtable *rt) { call_rcu(&rt->dst.callback_head, dst_rcu_free); }

} // namespace

extern "C" void rt_fibinfo_free(struct rtable *rt)
{
	if (!rt)
		return;
	// Runs after the next hop's grace period: nobody sees the slot.
	dst_free(&rt->dst);
}

// ---------------------------------------------------------------- next-hop exceptions

namespace {

// Writers of every exception chain and of the routes bound to them.
DEFINE_SPINLOCK(fnhe_lock);

constexpr int FNHE_RECLAIM_DEPTH = 5;

u32 fnhe_hashfun(u32 daddr) { return (daddr ^ (daddr >> 11) ^ (daddr >> 22)) & (FIB_NH_EXCEPTION_BUCKETS - 1); }

void fill_route_from_fnhe(struct rtable *rt, struct fib_nh_exception *fnhe)
{
	rt->rt_pmtu = fnhe->fnhe_pmtu;
	rt->dst.expires = fnhe->fnhe_expires;
	if (fnhe->fnhe_gw) {
		rt->rt_flags |= RTCF_REDIRECTED;
		rt->rt_gateway = fnhe->fnhe_gw;
		rt->rt_uses_gateway = 1;
	}
}

// Frees both routes bound to fnhe once their readers are gone. Called with
// fnhe_lock held, since binding writes the same slots.
void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
	lockdep_assert_held(&fnhe_lock.rlock);
	if (struct rtable *rt = fnhe->fnhe_rth_input) {
		fnhe->fnhe_rth_input = nullptr;
		rt_free(rt);
	}
	if (struct rtable *rt = fnhe->fnhe_rth_output) {
		fnhe->fnhe_rth_output = nullptr;
		rt_free(rt);
	}
}

struct fib_nh_exception *fnhe_oldest(struct fnhe_hash_bucket *hash)
{
	struct fib_nh_exception *oldest = hash->chain;
	for (struct fib_nh_exception *fnhe = oldest->fnhe_next; fnhe; fnhe = fnhe->fnhe_next)
		if (time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp))
			oldest = fnhe;
	fnhe_flush_routes(oldest);
	return oldest;
}

void mark_obsolete(struct rtable *rt)
{
	if (rt)
		rt->dst.obsolete = DST_OBSOLETE_KILL;
}

} // namespace

extern "C" void update_or_create_fnhe(struct fib_nh *nh, u32 daddr, u32 gw, u32 pmtu, unsigned long expires)
{
	SpinLockBhGuard guard(fnhe_lock);
	struct fnhe_hash_bucket *hash = nh->nh_exceptions;
	if (!hash) {
		hash = static_cast<struct fnhe_hash_bucket *>(
			kzalloc(FIB_NH_EXCEPTION_BUCKETS * sizeof(struct fnhe_hash_bucket), GFP_ATOMIC));
		if (!hash)
			return;
		rcu_assign_pointer(nh->nh_exceptions, hash);
	}
	hash += fnhe_hashfun(daddr);

	int depth = 0;
	struct fib_nh_exception *fnhe;
	for (fnhe = hash->chain; fnhe; fnhe = fnhe->fnhe_next) {
		if (fnhe->fnhe_daddr == daddr)
			break;
		depth++;
	}

	if (fnhe) {
		if (gw)
			fnhe->fnhe_gw = gw;
		if (pmtu) {
			fnhe->fnhe_pmtu = pmtu;
			fnhe->fnhe_expires = expires ? expires : 1;
		}
		// The routes bound to it learn the news in place.
		struct rtable *const bound[] = {fnhe->fnhe_rth_input, fnhe->fnhe_rth_output};
		for (struct rtable *rt : bound)
			if (rt)
				fill_route_from_fnhe(rt, fnhe);
	} else {
		if (depth > FNHE_RECLAIM_DEPTH) {
			fnhe = fnhe_oldest(hash);
		} else {
			fnhe = static_cast<struct fib_nh_exception *>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
			if (!fnhe)
				return;
			fnhe->fnhe_next = hash->chain;
			rcu_assign_pointer(hash->chain, fnhe);
		}
		fnhe->fnhe_genid = fnhe_genid(dev_net(nh->nh_dev));
		fnhe->fnhe_daddr = daddr;
		fnhe->fnhe_gw = gw;
		fnhe->fnhe_pmtu = pmtu;
		fnhe->fnhe_expires = expires;

		// Every user of the next hop's routes looks again and binds to
		// the new exception.
		mark_obsolete(nh->nh_rth_input);
		if (nh->nh_pcpu_rth_output) {
			int cpu;
			for_each_possible_cpu(cpu)
				mark_obsolete(*per_cpu_ptr(nh->nh_pcpu_rth_output, cpu));
		}
	}
	fnhe->fnhe_stamp = jiffies;
}

extern "C" struct fib_nh_exception *find_exception(struct fib_nh *nh, u32 daddr)
{
	struct fnhe_hash_bucket *hash = rcu_dereference(nh->nh_exceptions);
	if (!hash)
		return nullptr;
	for (struct fib_nh_exception *fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe;
	     fnhe = rcu_dereference(fnhe->fnhe_next))
		if (fnhe->fnhe_daddr == daddr)
			return fnhe;
	return nullptr;
}

extern "C" void rt_free_nh_exceptions(struct fib_nh *nh)
{
	struct fnhe_hash_bucket *hash = nh->nh_exceptions;
	if (!hash)
		return;
	// The next hop is past its grace period: no reader or writer is left.
	for (int i = 0; i < FIB_NH_EXCEPTION_BUCKETS; i++) {
		struct fib_nh_exception *fnhe = hash[i].chain;
		while (fnhe) {
			struct fib_nh_exception *next = fnhe->fnhe_next;
			rt_fibinfo_free(fnhe->fnhe_rth_input);
			rt_fibinfo_free(fnhe->fnhe_rth_output);
			kfree(fnhe);
			fnhe = next;
		}
	}
	kfree(hash);
	nh->nh_exceptions = nullptr;
}

// Binds rt to the exception of daddr: true when rt now sits in its slot.
static bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, u32 daddr)
{
	SpinLockBhGuard guard(fnhe_lock);
	if (fnhe->fnhe_daddr != daddr)
		return false;
	const int genid = fnhe_genid(dev_net(rt->dst.dev));
	if (fnhe->fnhe_genid != genid) {
		fnhe->fnhe_genid = genid;
		fnhe->fnhe_gw = 0;
		fnhe->fnhe_pmtu = 0;
		fnhe->fnhe_expires = 0;
		fnhe_flush_routes(fnhe);
	}
	fill_route_from_fnhe(rt, fnhe);
	if (!rt->rt_gateway)
		rt->rt_gateway = daddr;
	bool ret = false;
	if (!(rt->dst.flags & DST_NOCACHE)) {
		struct rtable **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
		struct rtable *orig = *porig;
		rcu_assign_pointer(*porig, rt);
		if (orig)
			rt_free(orig);
		ret = true;
	}
	fnhe->fnhe_stamp = jiffies;
	return ret;
}

// ---------------------------------------------------------------- the next hop's cache

extern "C" bool rt_cache_route(struct fib_nh *nh, struct rtable *rt)
{
	struct rtable **p = rt_is_input_route(rt) ? &nh->nh_rth_input : this_cpu_ptr(nh->nh_pcpu_rth_output);
	struct rtable *orig = READ_ONCE(*p);
	if (!__atomic_compare_exchange_n(p, &orig, rt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return false;
	if (orig)
		rt_free(orig);
	return true;
}

extern "C" void rt_set_nexthop(struct rtable *rt, u32 daddr, const struct fib_result *res,
			       struct fib_nh_exception *fnhe, struct fib_info *fi, u16 type, u32 itag)
{
	bool cached = false;
	if (fi) {
		struct fib_nh *nh = &FIB_RES_NH(*res);
		if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
			rt->rt_gateway = nh->nh_gw;
			rt->rt_uses_gateway = 1;
		}
		dst_init_metrics(&rt->dst, fi->fib_metrics, true);
		rt->dst.tclassid = nh->nh_tclassid;
		if (fnhe)
			cached = rt_bind_exception(rt, fnhe, daddr);
		else if (!(rt->dst.flags & DST_NOCACHE))
			cached = rt_cache_route(nh, rt);
		if (!cached) {
			// Lost the slot (or was never to have one): freed on its
			// last release instead, and findable meanwhile.
			rt->dst.flags |= DST_NOCACHE;
			if (!rt->rt_gateway)
				rt->rt_gateway = daddr;
			rt_add_uncached_list(rt);
		}
	} else {
		rt_add_uncached_list(rt);
	}
	(void)type;
	// Realms: each half taken from the first source that has it.
	auto fill_realm = [rt](u32 tag) {
		if (!(rt->dst.tclassid & 0xFFFF))
			rt->dst.tclassid |= tag & 0xFFFF;
		if (!(rt->dst.tclassid & 0xFFFF0000))
			rt->dst.tclassid |= tag & 0xFFFF0000;
	};
	fill_realm(res ? res->tclassid : 0);
	fill_realm(itag);
}

extern "C" struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm, bool will_cache)
{
	const unsigned short flags = (will_cache ? 0 : DST_HOST | DST_NOCACHE) | (nopolicy ? DST_NOPOLICY : 0) |
				     (noxfrm ? DST_NOXFRM : 0);
	auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags));
	if (!rt)
		return nullptr;
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = 0;
	rt->rt_type = 0;
	rt->rt_is_input = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_iif = 0;
	rt->rt_gateway = 0;
	rt->rt_pmtu = 0;
	INIT_LIST_HEAD(&rt->rt_uncached);
	return rt;
}

static bool rt_cache_valid(const struct rtable *rt)
{
	return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// ---------------------------------------------------------------- route operations

static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	if (!rt_cache_valid(dst_rtable(dst)))
		return nullptr;
	return dst;
}

static unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
	unsigned int advmss = dst_metric_raw(dst, RTAX_ADVMSS);
	if (!advmss) {
		advmss = dst->dev->mtu > 40 ? dst->dev->mtu - 40 : 0;
		if (advmss < static_cast<unsigned int>(ip_rt_min_advmss))
			advmss = static_cast<unsigned int>(ip_rt_min_advmss);
		if (advmss > 65535 - 40)
			advmss = 65535 - 40;
	}
	return advmss;
}

extern "C" unsigned int ipv4_mtu(const struct dst_entry *dst)
{
	const auto *rt = reinterpret_cast<const struct rtable *>(dst);
	unsigned int mtu = rt->rt_pmtu;
	if (!mtu || time_after_eq(jiffies, rt->dst.expires))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (mtu)
		return mtu;
	mtu = dst->dev->mtu;
	if (dst_metric_locked(dst, RTAX_MTU) && rt->rt_uses_gateway && mtu > 576)
		mtu = 576;
	return mtu < 0xFFFF ? mtu : 0xFFFF;
}

static u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
	WARN_ON(1);
	return nullptr;
}

static void ipv4_dst_destroy(struct dst_entry *dst)
{
	struct rtable *rt = dst_rtable(dst);
	if (!list_empty(&rt->rt_uncached)) {
		SpinLockBhGuard guard(rt_uncached_lock);
		list_del(&rt->rt_uncached);
	}
}

static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
	struct rtable *rt = dst_rtable(dst);
	if (rt && (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires)) {
		ip_rt_put(rt);
		return nullptr;
	}
	return dst;
}

static void ipv4_link_failure(struct sk_buff *skb)
{
	send_icmp(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	if (struct dst_entry *dst = skb_dst(skb))
		dst_set_expires(dst, 0);
}

// The ARP entry of address key on dev with a reference, made when there is
// none yet.
static struct neighbour *ipv4_neigh_for(struct net_device *dev, u32 key)
{
	if (struct neighbour *n = neigh_lookup(&arp_tbl, &key, dev))
		return n;
	return __neigh_create(&arp_tbl, &key, dev, true);
}

static struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const auto *rt = reinterpret_cast<const struct rtable *>(dst);
	u32 key;
	if (rt->rt_gateway)
		key = rt->rt_gateway;
	else if (skb)
		key = ip_hdr(skb)->daddr;
	else
		memcpy(&key, daddr, sizeof(key));
	return ipv4_neigh_for(dst->dev, key);
}

constinit struct dst_ops ipv4_dst_ops = {
	.family = 2, // AF_INET
	.protocol = 0x0008, // ETH_P_IP in network order
	.gc_thresh = 0,
	.gc = nullptr,
	.check = ipv4_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_mtu,
	.cow_metrics = ipv4_cow_metrics,
	.destroy = ipv4_dst_destroy,
	.ifdown = nullptr,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.redirect = ip_do_redirect,
	.local_out = nullptr, // __ip_local_out, set at start-up when present
	.neigh_lookup = ipv4_neigh_lookup,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

static struct dst_entry *ipv4_blackhole_dst_check(struct dst_entry *, u32) { return nullptr; }

static unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
	const unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	return mtu ? mtu : dst->dev->mtu;
}

static void ipv4_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}
static void ipv4_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}
static u32 *ipv4_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }

constinit struct dst_ops ipv4_dst_blackhole_ops = {
	.family = 2,
	.protocol = 0x0008,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = ipv4_blackhole_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_blackhole_mtu,
	.cow_metrics = ipv4_rt_blackhole_cow_metrics,
	.destroy = nullptr,
	.ifdown = nullptr,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = ipv4_rt_blackhole_update_pmtu,
	.redirect = ipv4_rt_blackhole_redirect,
	.local_out = nullptr,
	.neigh_lookup = ipv4_neigh_lookup,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

extern "C" struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	struct rtable *ort = dst_rtable(dst_orig);
	auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_NONE, 0));
	if (!rt) {
		dst_release(dst_orig);
		return static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
	}
	struct dst_entry *dst = &rt->dst;
	dst->__use = 1;
	dst->input = dst_discard;
	dst->output = dst_discard_sk;
	dst->dev = ort->dst.dev;
	if (dst->dev)
		dev_hold(dst->dev);
	rt->rt_is_input = ort->rt_is_input;
	rt->rt_iif = ort->rt_iif;
	rt->rt_pmtu = ort->rt_pmtu;
	rt->rt_genid = rt_genid_ipv4(net);
	rt->rt_flags = ort->rt_flags;
	rt->rt_type = ort->rt_type;
	rt->rt_gateway = ort->rt_gateway;
	rt->rt_uses_gateway = ort->rt_uses_gateway;
	INIT_LIST_HEAD(&rt->rt_uncached);
	// Never a cache entry: dead at once, freed with its last reference.
	__dst_free(dst);
	dst_release(dst_orig);
	return dst;
}

extern "C" int ip_rt_bug(struct sock *, struct sk_buff *skb)
{
	pr_debug("IPv4: %s: %pI4 -> %pI4, %s\n", "ip_rt_bug", &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
		 skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	WARN_ON(1);
	return 0;
}

extern "C" void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// ---------------------------------------------------------------- output resolution

namespace {

void count_out_slow(bool mc)
{
	rt_cache_stat_inc(&rt_cache_stat::out_slow_tot);
	if (mc)
		rt_cache_stat_inc(&rt_cache_stat::out_slow_mc);
}

// The output-route construction: a cached route when the next hop (or the
// destination's exception) has a valid one, else a new one.
struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4, int orig_oif,
				struct net_device *dev_out, unsigned int flags)
{
	struct fib_info *fi = res->fi;
	u16 type = res->type;
	struct in_device *in_dev = __in_dev_get_rcu(dev_out);
	if (!in_dev)
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) &&
	    !in_dev_conf_any(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));

	if (ipv4_is_lbcast(fl4->daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl4->daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl4->daddr))
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));

	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;

	bool do_cache = true;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		fi = nullptr;
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
		if (!mc_member(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
			flags &= ~RTCF_LOCAL;
		else
			do_cache = false;
		// No gateway for a multicast that fell back to a default route.
		if (fi && res->prefixlen < 4)
			fi = nullptr;
	}

	struct fib_nh_exception *fnhe = nullptr;
	do_cache &= fi != nullptr;
	if (do_cache) {
		struct fib_nh *nh = &FIB_RES_NH(*res);
		struct rtable **prth;
		fnhe = find_exception(nh, fl4->daddr);
		if (fnhe) {
			prth = &fnhe->fnhe_rth_output;
		} else {
			if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
				do_cache = false;
				prth = nullptr;
			} else {
				prth = this_cpu_ptr(nh->nh_pcpu_rth_output);
			}
		}
		if (prth) {
			struct rtable *rth = rcu_dereference(*prth);
			if (rt_cache_valid(rth)) {
				dst_hold(&rth->dst);
				return rth;
			}
		}
	}

	struct rtable *rth = rt_dst_alloc(dev_out, in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY),
					  in_dev_conf(in_dev, IPV4_DEVCONF_NOXFRM), do_cache);
	if (!rth)
		return static_cast<struct rtable *>(ERR_PTR(-ENOBUFS));
	rth->dst.output = ip_output;
	rth->rt_flags = flags;
	rth->rt_type = type;
	rth->rt_iif = orig_oif ? orig_oif : 0;
	bool mc_out = false;
	if (flags & RTCF_LOCAL)
		rth->dst.input = ip_local_deliver;
	if ((flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && (flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
		rth->dst.output = ip_mc_output;
		mc_out = true;
	}
	// While a routing daemon forwards groups on the device, what this host
	// sends to a routable group is forwarded too.
	if (type == RTN_MULTICAST && in_dev_conf_both(in_dev, IPV4_DEVCONF_MC_FORWARDING) &&
	    !ipv4_is_local_multicast(fl4->daddr)) {
		rth->dst.input = ip_mr_input;
		rth->dst.output = ip_mc_output;
	}
	count_out_slow(mc_out);
	rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0);
	return rth;
}

} // namespace

extern "C" struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4)
{
	const int orig_oif = fl4->flowi4_oif;
	unsigned int flags = 0;
	struct fib_result res;
	res.tclassid = 0;
	res.fi = nullptr;
	res.table = nullptr;
	res.type = RTN_UNSPEC;
	res.prefixlen = 0;
	res.nh_sel = 0;
	res.scope = 0;

	fl4->flowi4_iif = 1; // LOOPBACK_IFINDEX
	fl4->flowi4_tos &= IPTOS_RT_MASK | RTO_ONLINK;
	fl4->flowi4_scope = (fl4->flowi4_tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_tos &= IPTOS_RT_MASK;

	RcuReadGuard rcu;
	struct net_device *dev_out = nullptr;
	auto err = [](int e) { return static_cast<struct rtable *>(ERR_PTR(e)); };

	if (fl4->saddr) {
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
			return err(-EINVAL);
		if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			// The device that owns the source sends the group or
			// broadcast packet.
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				return err(-EINVAL);
			fl4->flowi4_oif = dev_out->ifindex;
			return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
		}
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
			return err(-EINVAL);
	}

	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		if (!dev_out)
			return err(-ENODEV);
		if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
			return err(-ENETUNREACH);
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr)) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}

	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = htonl(0x7F000001); // 127.0.0.1
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
	}

	if (fib_lookup(net, fl4, &res)) {
		res.fi = nullptr;
		res.table = nullptr;
		if (fl4->flowi4_oif) {
			// Told where to send it and nothing routes it: the
			// destination is taken to be on that link.
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
		}
		return err(-ENETUNREACH);
	}

	if (res.type == RTN_LOCAL) {
		if (!fl4->saddr)
			fl4->saddr = res.fi->fib_prefsrc ? res.fi->fib_prefsrc : fl4->daddr;
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= RTCF_LOCAL;
		return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
	}

	if (res.fi->fib_nhs > 1 && fl4->flowi4_oif == 0)
		fib_select_multipath(&res);
	else if (!res.prefixlen && res.table->tb_num_default > 1 && res.type == RTN_UNICAST && fl4->flowi4_oif == 0)
		fib_select_default(&res);

	if (!fl4->saddr)
		fl4->saddr = fib_result_prefsrc(net, &res);

	dev_out = FIB_RES_DEV(res);
	fl4->flowi4_oif = dev_out->ifindex;
	return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
}

extern "C" struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, struct sock *sk)
{
	struct rtable *rt = __ip_route_output_key(net, flp4);
	if (IS_ERR(rt) || !flp4->flowi4_proto)
		return rt;
	// A flow of a transport protocol may have to be transformed.
	return reinterpret_cast<struct rtable *>(xfrm_lookup_route(net, &rt->dst, flowi4_to_flowi(flp4), sk, 0));
}

// ---------------------------------------------------------------- input resolution

namespace {

void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev, struct sk_buff *skb, u32 daddr,
			      u32 saddr)
{
	rt_cache_stat_inc(&rt_cache_stat::in_martian_src);
	if (!in_dev_conf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS))
		return;
	if (!net_ratelimit())
		return;
	pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
	if (dev->hard_header_len && skb_mac_header_was_set(skb))
		print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
			       dev->hard_header_len, true);
}

int martian_destination(struct in_device *in_dev, struct net_device *dev, u32 daddr, u32 saddr)
{
	rt_cache_stat_inc(&rt_cache_stat::in_martian_dst);
	if (in_dev_conf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
		pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
	return -EINVAL;
}

// Routes for packets addressed to this host, its broadcasts and its
// groups live on the loopback device.
struct rtable *local_input_route(struct net *net, struct in_device *in_dev, bool will_cache)
{
	return rt_dst_alloc(net->loopback_dev, in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY), false, will_cache);
}

int ip_route_input_mc(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev, bool our)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != htons(0x0800))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !in_dev_conf_any(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
		return -EINVAL;
	u32 itag = 0;
	if (ipv4_is_zeronet(saddr)) {
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
	} else {
		const int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			return err;
	}
	struct rtable *rth = local_input_route(dev_net(dev), in_dev, false);
	if (!rth)
		return -ENOBUFS;
	rth->dst.tclassid = itag;
	rth->dst.output = ip_rt_bug;
	rth->rt_flags = RTCF_MULTICAST;
	rth->rt_type = RTN_MULTICAST;
	rth->rt_is_input = 1;
	if (our) {
		rth->dst.input = ip_local_deliver;
		rth->rt_flags |= RTCF_LOCAL;
	}
	if (!ipv4_is_local_multicast(daddr) && in_dev_conf_both(in_dev, IPV4_DEVCONF_MC_FORWARDING))
		rth->dst.input = ip_mr_input;
	rt_cache_stat_inc(&rt_cache_stat::in_slow_mc);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

// The forwarding-route construction.
int mkroute_input(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev, u32 daddr, u32 saddr,
		  u32 tos)
{
	if (res->fi && res->fi->fib_nhs > 1)
		fib_select_multipath(res);
	struct in_device *out_dev = __in_dev_get_rcu(FIB_RES_DEV(*res));
	if (!out_dev) {
		pr_crit_ratelimited("IPv4: Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}
	u32 itag = 0;
	const int err = fib_validate_source(skb, saddr, daddr, static_cast<u8>(tos), FIB_RES_OIF(*res), in_dev->dev,
					    in_dev, &itag);
	if (err < 0) {
		ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
		return err;
	}
	bool do_cache = res->fi && !itag;
	if (out_dev == in_dev && err && in_dev_conf_any(out_dev, IPV4_DEVCONF_SEND_REDIRECTS) &&
	    skb->protocol == htons(0x0800) &&
	    (in_dev_conf_any(out_dev, IPV4_DEVCONF_SHARED_MEDIA) ||
	     inet_addr_onlink(out_dev, saddr, FIB_RES_GW(*res))))
		IPCB(skb)->flags |= IPSKB_DOREDIRECT;
	if (skb->protocol != htons(0x0800) && out_dev == in_dev &&
	    !in_dev_conf(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN))
		// Not an IP packet: an ARP request answered by proxy, which
		// must not be answered back onto its own link.
		return -EINVAL;

	struct fib_nh_exception *fnhe = find_exception(&FIB_RES_NH(*res), daddr);
	if (do_cache) {
		struct rtable *rth = fnhe ? rcu_dereference(fnhe->fnhe_rth_input)
					  : rcu_dereference(FIB_RES_NH(*res).nh_rth_input);
		if (rt_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}
	struct rtable *rth = rt_dst_alloc(out_dev->dev, in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY),
					  in_dev_conf(out_dev, IPV4_DEVCONF_NOXFRM), do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->rt_is_input = 1;
	rth->rt_type = res->type;
	rt_cache_stat_inc(&rt_cache_stat::in_slow_tot);
	rth->dst.input = ip_forward;
	rth->dst.output = ip_output;
	rt_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

int ip_route_input_slow(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	if (!in_dev)
		return -EINVAL;

	struct fib_result res;
	res.fi = nullptr;
	res.table = nullptr;
	res.tclassid = 0;
	res.prefixlen = 0;
	res.nh_sel = 0;
	res.scope = 0;
	res.type = RTN_UNSPEC;
	unsigned int flags = 0;
	u32 itag = 0;
	int err = -EINVAL;

	enum class Next { brd_input, local_input, no_route, martian_destination, martian_source };
	Next next;

	const bool localnet = in_dev_conf_any(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET);
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) {
		next = Next::martian_source;
	} else if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0)) {
		next = Next::brd_input;
	} else if (ipv4_is_zeronet(saddr)) {
		next = Next::martian_source;
	} else if (ipv4_is_zeronet(daddr)) {
		next = Next::martian_destination;
	} else if (ipv4_is_loopback(daddr) && !localnet) {
		next = Next::martian_destination;
	} else if (ipv4_is_loopback(saddr) && !localnet) {
		next = Next::martian_source;
	} else {
		struct flowi4 fl4 = {};
		fl4.flowi4_oif = 0;
		fl4.flowi4_iif = dev->ifindex;
		fl4.flowi4_mark = skb->mark;
		fl4.flowi4_tos = tos;
		fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
		fl4.daddr = daddr;
		fl4.saddr = saddr;
		err = fib_lookup(net, &fl4, &res);
		if (err != 0) {
			if (!in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING))
				err = -EHOSTUNREACH;
			next = Next::no_route;
		} else if (res.type == RTN_BROADCAST) {
			next = Next::brd_input;
		} else if (res.type == RTN_LOCAL) {
			err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
			next = err < 0 ? Next::martian_source : Next::local_input;
		} else if (!in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING)) {
			err = -EHOSTUNREACH;
			next = Next::no_route;
		} else if (res.type != RTN_UNICAST) {
			next = Next::martian_destination;
		} else {
			return mkroute_input(skb, &res, in_dev, daddr, saddr, tos);
		}
	}

	if (next == Next::brd_input) {
		if (skb->protocol != htons(0x0800))
			return -EINVAL;
		if (!ipv4_is_zeronet(saddr)) {
			err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
			if (err < 0)
				next = Next::martian_source;
		}
		if (next == Next::brd_input) {
			flags |= RTCF_BROADCAST;
			res.type = RTN_BROADCAST;
			rt_cache_stat_inc(&rt_cache_stat::in_brd);
			next = Next::local_input;
		}
	}

	if (next == Next::no_route) {
		rt_cache_stat_inc(&rt_cache_stat::in_no_route);
		res.type = RTN_UNREACHABLE;
		res.fi = nullptr;
		if (err == -ESRCH)
			err = -ENETUNREACH;
		next = Next::local_input;
	}

	switch (next) {
	case Next::martian_destination:
		return martian_destination(in_dev, dev, daddr, saddr);
	case Next::martian_source:
		if (err >= 0)
			err = -EINVAL;
		ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
		return err;
	default:
		break;
	}

	// Local input.
	bool do_cache = false;
	if (res.fi && !itag) {
		struct rtable *rth = rcu_dereference(FIB_RES_NH(res).nh_rth_input);
		if (rt_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
		do_cache = true;
	}
	struct rtable *rth = local_input_route(net, in_dev, do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->dst.input = ip_local_deliver;
	rth->dst.output = ip_rt_bug;
	rth->dst.tclassid = itag;
	rth->rt_flags = flags | RTCF_LOCAL;
	rth->rt_type = res.type;
	rth->rt_is_input = 1;
	rt_cache_stat_inc(&rt_cache_stat::in_slow_tot);
	if (res.type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		rth->dst.error = static_cast<s16>(-err);
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	if (do_cache && !rt_cache_route(&FIB_RES_NH(res), rth)) {
		rth->dst.flags |= DST_NOCACHE;
		rt_add_uncached_list(rth);
	} else if (!do_cache) {
		rt_add_uncached_list(rth);
	}
	skb_dst_set(skb, &rth->dst);
	return 0;
}

} // namespace

extern "C" int ip_route_input_noref(struct sk_buff *skb, u32 daddr, u32 saddr, u8 tos, struct net_device *dev)
{
	RcuReadGuard rcu;
	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			return -EINVAL;
		const bool our = mc_member(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
		// Groups this host joined, and every routable group while a
		// routing daemon forwards on the device.
		if (!our && (ipv4_is_local_multicast(daddr) || !in_dev_conf_both(in_dev, IPV4_DEVCONF_MC_FORWARDING)))
			return -EINVAL;
		return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

extern "C" int ip_error(struct sk_buff *skb)
{
	struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	int code;

	if (!in_dev || !in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING)) {
		// Only the two unreachable kinds are counted: a refusal by a
		// policy rule is neither a missing route nor a bad address.
		if (rt->dst.error == ENETUNREACH)
			count_ip(net, IPSTATS_MIB_INNOROUTES);
		else if (rt->dst.error == EHOSTUNREACH)
			count_ip(net, IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return 0;
	}
	switch (rt->dst.error) {
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		count_ip(net, IPSTATS_MIB_INNOROUTES);
		break;
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		kfree_skb(skb);
		return 0;
	}

	bool send = true;
	if (struct inet_peer_base *base = net_ipv4_peers(net)) {
		if (struct inet_peer *peer = inet_getpeer_v4(base, ip_hdr(skb)->saddr, 1)) {
			const unsigned long now = jiffies;
			peer->rate_tokens += static_cast<u32>(now - peer->rate_last);
			if (peer->rate_tokens > static_cast<u32>(ip_rt_error_burst))
				peer->rate_tokens = static_cast<u32>(ip_rt_error_burst);
			peer->rate_last = now;
			if (peer->rate_tokens >= static_cast<u32>(ip_rt_error_cost))
				peer->rate_tokens -= static_cast<u32>(ip_rt_error_cost);
			else
				send = false;
			inet_putpeer(peer);
		}
	}
	if (send)
		send_icmp(skb, ICMP_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

// ---------------------------------------------------------------- redirects and path MTU

namespace {

// The flow of an error about packet iph (as quoted in an ICMP message).
void build_skb_flow_key(struct flowi4 *fl4, const struct iphdr *iph, int oif, u8 tos, u8 prot, u32 mark,
			int flow_flags)
{
	flowi4_init_output(fl4, oif, mark, tos, RT_SCOPE_UNIVERSE, prot, static_cast<u8>(flow_flags), iph->daddr,
			   iph->saddr, 0, 0);
}

// What a socket puts into the flows of errors about its packets.
struct sock_flow_fields {
	int oif;
	u32 mark;
	u8 tos;
	u8 protocol;
	int flags;
};

sock_flow_fields flow_fields_of(const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	// A socket that writes its own headers speaks for any protocol and
	// any source.
	const u8 protocol = inet->hdrincl ? static_cast<u8>(IPPROTO_RAW) : static_cast<u8>(sk->sk_protocol);
	const int flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
	return {sk->skc_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), protocol, flags};
}

// The flow of packet iph that a route operation is given with skb: the
// packet's device, TOS, protocol and mark, or those of the socket that
// sent it.
void flow_key_from_packet(struct flowi4 *fl4, const struct iphdr *iph, const struct sk_buff *skb,
			  const struct sock *sk)
{
	if (sk) {
		const sock_flow_fields f = flow_fields_of(sk);
		build_skb_flow_key(fl4, iph, f.oif, f.tos, f.protocol, f.mark, 0);
		return;
	}
	build_skb_flow_key(fl4, iph, skb->dev ? skb->dev->ifindex : 0, static_cast<u8>(iph->tos & IPTOS_TOS_MASK),
			   iph->protocol, skb->mark, 0);
}

// The flow of a socket's own traffic, for a route operation given no
// packet: toward its peer, or the first hop of its source route.
void flow_key_from_sock(struct flowi4 *fl4, const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	u32 daddr = sk->skc_daddr;
	RcuReadGuard rcu;
	if (const struct ip_options_rcu *opt = rcu_dereference(inet->inet_opt); opt && opt->opt.srr)
		daddr = opt->opt.faddr;
	const sock_flow_fields f = flow_fields_of(sk);
	flowi4_init_output(fl4, f.oif, f.mark, f.tos, RT_SCOPE_UNIVERSE, f.protocol, static_cast<u8>(f.flags), daddr,
			   inet->inet_saddr, 0, 0);
}

// The ICMP header of a received redirect; the packet's data starts at the
// quoted header.
const struct icmphdr *redirect_header(const struct sk_buff *skb)
{
	return reinterpret_cast<const struct icmphdr *>(skb_transport_header(skb));
}

void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
	const u32 gw = redirect_header(skb)->un.gateway;
	const u32 old_gw = ip_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	switch (redirect_header(skb)->code & 7) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		break;
	default:
		return;
	}
	if (rt->rt_gateway != old_gw)
		return;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return;
	struct net *net = dev_net(dev);
	const bool accept = in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING)
				    ? in_dev_conf_both(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS)
				    : in_dev_conf_any(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
	bool reject = gw == old_gw || !accept || ipv4_is_multicast(gw) || ipv4_is_lbcast(gw) || ipv4_is_zeronet(gw);
	if (!reject) {
		if (!in_dev_conf_any(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) {
			if (!inet_addr_onlink(in_dev, gw, old_gw))
				reject = true;
			else if (in_dev_conf_any(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) && ip_fib_check_default(gw, dev))
				reject = true;
		} else if (inet_addr_type(net, gw) != RTN_UNICAST) {
			reject = true;
		}
	}
	if (reject) {
		if (in_dev_conf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS)) {
			const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
			pr_info_ratelimited("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n"
					    "  Advised path = %pI4 -> %pI4\n",
					    &old_gw, dev->name, &gw, &iph->saddr, &iph->daddr);
		}
		return;
	}
	// The advised gateway's own entry: the route's neighbour operation
	// would key on the route's gateway, which is the sender of the
	// redirect, and so judge the old gateway's state instead.
	struct neighbour *n = ipv4_neigh_for(rt->dst.dev, gw);
	if (IS_ERR_OR_NULL(n))
		return;
	if (!(n->nud_state & NUD_VALID)) {
		neigh_event_send(n, nullptr);
	} else {
		struct fib_result res;
		if (fib_lookup(net, fl4, &res) == 0) {
			struct fib_nh *nh = &FIB_RES_NH(res);
			update_or_create_fnhe(nh, fl4->daddr, gw, 0, 0);
		}
		if (kill_route)
			rt->dst.obsolete = DST_OBSOLETE_KILL;
		call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	}
	neigh_release(n);
}

void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
	struct dst_entry *dst = &rt->dst;
	if (dst_metric_locked(dst, RTAX_MTU) || dst->dev->mtu < mtu)
		return;
	if (mtu < static_cast<u32>(ip_rt_min_pmtu))
		mtu = static_cast<u32>(ip_rt_min_pmtu);
	if (rt->rt_pmtu == mtu && dst->expires &&
	    time_before(jiffies, dst->expires - static_cast<unsigned long>(ip_rt_mtu_expires) / 2))
		return;
	RcuReadGuard rcu;
	struct fib_result res;
	if (fib_lookup(dev_net(dst->dev), fl4, &res) == 0) {
		struct fib_nh *nh = &FIB_RES_NH(res);
		update_or_create_fnhe(nh, fl4->daddr, 0, mtu, jiffies + static_cast<unsigned long>(ip_rt_mtu_expires));
	}
}

} // namespace

extern "C" void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	// The packet is the redirect itself; its data is the quoted header of
	// the packet the advice is about.
	struct flowi4 fl4;
	flow_key_from_packet(&fl4, reinterpret_cast<const struct iphdr *>(skb->data), skb, sk);
	RcuReadGuard rcu;
	__ip_do_redirect(dst_rtable(dst), skb, &fl4, true);
}

extern "C" void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct flowi4 fl4;
	if (skb)
		flow_key_from_packet(&fl4, ip_hdr(skb), skb, sk);
	else if (sk)
		flow_key_from_sock(&fl4, sk);
	else
		return; // nothing names the destination the MTU is about
	__ip_rt_update_pmtu(dst_rtable(dst), &fl4, mtu);
}

// What an error about a sent packet teaches, recorded on the output route
// of its flow (nothing when there is none): a smaller path MTU, or the
// new first hop of a redirect.
static void update_pmtu_on_flow(struct net *net, struct flowi4 *fl4, u32 mtu)
{
	struct rtable *rt = __ip_route_output_key(net, fl4);
	if (IS_ERR(rt))
		return;
	__ip_rt_update_pmtu(rt, fl4, mtu);
	ip_rt_put(rt);
}

static void redirect_on_flow(struct net *net, struct sk_buff *skb, struct flowi4 *fl4)
{
	struct rtable *rt = __ip_route_output_key(net, fl4);
	if (IS_ERR(rt))
		return;
	{
		RcuReadGuard rcu;
		__ip_do_redirect(rt, skb, fl4, false);
	}
	ip_rt_put(rt);
}

extern "C" void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol,
				 int flow_flags)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	if (!mark && net_ipv4(net)->sysctl_fwmark_reflect)
		mark = skb->mark;
	struct flowi4 fl4;
	build_skb_flow_key(&fl4, iph, oif, static_cast<u8>(iph->tos & IPTOS_TOS_MASK), protocol, mark, flow_flags);
	update_pmtu_on_flow(net, &fl4, mtu);
}

extern "C" void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct flowi4 fl4;
	build_skb_flow_key(&fl4, iph, oif, static_cast<u8>(iph->tos & IPTOS_TOS_MASK), protocol, mark, flow_flags);
	redirect_on_flow(net, skb, &fl4);
}

// The flow of an error about a packet sock sent (skb's data at the quoted
// header): the socket's device, TOS and protocol, the quoted addresses.
static void build_sock_error_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, const struct sock *sk)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const sock_flow_fields f = flow_fields_of(sk);
	// An unmarked socket answers with the mark of the error when marks
	// are reflected.
	const u32 mark = !f.mark && net_ipv4(sock_net(sk))->sysctl_fwmark_reflect ? skb->mark : f.mark;
	build_skb_flow_key(fl4, iph, f.oif, f.tos, f.protocol, mark, f.flags);
}

namespace {

// The socket's cached route with a reference of the caller's own, or null.
struct dst_entry *held_sk_route(struct sock *sk)
{
	SpinLockBhGuard guard(sk->sk_dst_lock);
	struct dst_entry *dst = sk->sk_dst_cache;
	if (dst && !atomic_inc_not_zero(&dst->__refcnt))
		dst = nullptr;
	return dst;
}

// Releases a route reference when the scope ends; null holds nothing.
class DstRef {
public:
	explicit DstRef(struct dst_entry *dst) : dst_(dst) {}
	~DstRef()
	{
		if (dst_)
			dst_release(dst_);
	}
	DstRef(const DstRef &) = delete;
	DstRef &operator=(const DstRef &) = delete;
	struct dst_entry *get() const { return dst_; }

private:
	struct dst_entry *dst_;
};

} // namespace

// Records the path MTU and, while no task owns the socket, leaves it a
// route that carries it: the cached one when that is still valid, else a
// fresh one installed in its place. A socket some task owns is left to
// find the exception on its next lookup.
extern "C" void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const u8 pmtudisc = inet_sk(sk)->pmtudisc;
	if (pmtudisc == 4 || pmtudisc == 5) // modes that ignore what the path says
		return;
	struct net *net = sock_net(sk);
	struct flowi4 fl4;
	build_sock_error_flow_key(&fl4, skb, sk);
	BhSockLockGuard lock(sk);
	const DstRef cached(held_sk_route(sk));
	if (!cached.get() || sock_owned_by_user(sk)) {
		update_pmtu_on_flow(net, &fl4, mtu);
		return;
	}
	struct rtable *rt = dst_rtable(cached.get());
	bool fresh = false;
	if (cached.get()->obsolete && !cached.get()->ops->check(cached.get(), 0)) {
		rt = ip_route_output_flow(net, &fl4, sk);
		if (IS_ERR(rt))
			return;
		fresh = true;
	}
	__ip_rt_update_pmtu(dst_rtable(rt->dst.path), &fl4, mtu);
	if (!dst_check(&rt->dst, 0)) {
		// The new exception made the route stale: the next one binds it.
		if (fresh)
			dst_release(&rt->dst);
		rt = ip_route_output_flow(net, &fl4, sk);
		if (IS_ERR(rt))
			return;
		fresh = true;
	}
	if (fresh)
		sk_dst_set(sk, &rt->dst);
}
EXPORT_SYMBOL_GPL(ipv4_sk_update_pmtu);

extern "C" void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	struct flowi4 fl4;
	build_sock_error_flow_key(&fl4, skb, sk);
	redirect_on_flow(sock_net(sk), skb, &fl4);
}
EXPORT_SYMBOL_GPL(ipv4_sk_redirect);

extern "C" void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *in_dev;
	bool log_martians;
	{
		RcuReadGuard rcu;
		in_dev = __in_dev_get_rcu(rt->dst.dev);
		if (!in_dev || !in_dev_conf_any(in_dev, IPV4_DEVCONF_SEND_REDIRECTS))
			return;
		log_martians = in_dev_conf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS);
	}
	struct net *net = dev_net(rt->dst.dev);
	const u32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
	struct inet_peer_base *base = net_ipv4_peers(net);
	struct inet_peer *peer = base ? inet_getpeer_v4(base, ip_hdr(skb)->saddr, 1) : nullptr;
	if (!peer) {
		send_icmp(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		return;
	}
	const unsigned long now = jiffies;
	if (time_after(now, peer->rate_last + static_cast<unsigned long>(ip_rt_redirect_silence)))
		peer->rate_tokens = 0;
	if (peer->rate_tokens >= static_cast<u32>(ip_rt_redirect_number)) {
		peer->rate_last = now;
	} else if (peer->rate_tokens == 0 ||
		   time_after(now, peer->rate_last + (static_cast<unsigned long>(ip_rt_redirect_load)
						      << peer->rate_tokens))) {
		send_icmp(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		peer->rate_last = now;
		++peer->rate_tokens;
		if (log_martians && peer->rate_tokens == static_cast<u32>(ip_rt_redirect_number)) {
			const int iif = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
			pr_warn_ratelimited("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n",
					    &ip_hdr(skb)->saddr, iif, &ip_hdr(skb)->daddr, &gw);
		}
	}
	inet_putpeer(peer);
}

// ---------------------------------------------------------------- the source recorded in options

extern "C" void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
	u32 src;
	if (rt_is_output_route(rt)) {
		src = ip_hdr(skb)->saddr;
	} else {
		const struct iphdr *iph = ip_hdr(skb);
		struct flowi4 fl4 = {};
		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & 0x1E;
		fl4.flowi4_oif = rt->dst.dev->ifindex;
		fl4.flowi4_iif = skb->dev->ifindex;
		fl4.flowi4_mark = skb->mark;
		RcuReadGuard rcu;
		struct fib_result res;
		if (fib_lookup(dev_net(rt->dst.dev), &fl4, &res) == 0)
			src = fib_result_prefsrc(dev_net(rt->dst.dev), &res);
		else
			src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
	}
	memcpy(addr, &src, 4);
}

// ---------------------------------------------------------------- namespaces and start-up

// The initial namespace's IPv4 state is static; every other namespace
// gets its own record. The interface setting vectors in it are made with
// their files, by the interface configuration's own namespace set-up.
static constinit struct netns_ipv4 init_netns_ipv4;

static int ipv4_net_init(struct net *net)
{
	if (net_eq(net, &init_net)) {
		init_netns_ipv4.addr_hash_salt = 0;
		net->ipv4 = &init_netns_ipv4;
		return 0;
	}
	auto *ipv4 = static_cast<struct netns_ipv4 *>(kzalloc(sizeof(struct netns_ipv4), GFP_KERNEL));
	if (!ipv4)
		return -ENOMEM;
	ipv4->addr_hash_salt = prandom_u32();
	net->ipv4 = ipv4;
	return 0;
}

static void ipv4_net_exit(struct net *net)
{
	struct netns_ipv4 *ipv4 = net->ipv4;
	net->ipv4 = nullptr;
	if (ipv4 == &init_netns_ipv4)
		return;
	kfree(ipv4);
}

static constinit struct pernet_operations ipv4_net_ops = pernet_ops(ipv4_net_init, ipv4_net_exit);

// Route generations: cached routes and exception data start valid at 0;
// the address generation starts anywhere.
static int rt_genid_init(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	atomic_set(&ipv4->rt_genid, 0);
	atomic_set(&ipv4->fnhe_genid, 0);
	atomic_set(&ipv4->dev_addr_genid, static_cast<int>(prandom_u32()));
	return 0;
}

static constinit struct pernet_operations rt_genid_ops = pernet_ops(rt_genid_init, nullptr);

extern "C" void ipv4_rt_flush_all(struct net *net)
{
	rt_cache_flush(net);
	rt_fnhe_flush(net);
}

extern "C" int __init ip_rt_init(void)
{
	ip_rt_acct = static_cast<struct ip_rt_acct *>(__alloc_percpu(256 * sizeof(struct ip_rt_acct),
								       alignof(struct ip_rt_acct)));
	if (!ip_rt_acct)
		panic("IP: failed to allocate ip_rt_acct\n");

	ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0,
						     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
	if (dst_entries_init(&ipv4_dst_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_ops counter\n");
	if (dst_entries_init(&ipv4_dst_blackhole_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
	ipv4_dst_ops.gc_thresh = ~0U;
	ip_rt_max_size = 0x7FFFFFFF;
	ipv4_dst_ops.local_out = __ip_local_out;

	// The namespace's IPv4 state comes first: everything below keeps its
	// records there.
	if (const int err = register_pernet_subsys(&ipv4_net_ops))
		return err;
	// The route generations are in place before any route is made.
	register_pernet_subsys(&rt_genid_ops);
	// The FIB listens before devices get IPv4 state, so that the address
	// lo gets when it comes up finds its routes' tables.
	ip_fib_init();
	devinet_init();
	ip_rt_proc_and_sysctl_init();
	// The IPsec policy database of every namespace, then IPv4's part.
	if (const int err = xfrm_init())
		return err;
	xfrm4_init();
	rtnl_register(2 /* AF_INET */, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
	return 0;
}
