// IPv6 route entries: their allocation from the namespace's dst
// operations, and the host routes of local addresses.
//
// Routes made elsewhere are inserted into and deleted from their tables
// here; route requests (ip6_route_add) are refused with -EOPNOTSUPP until
// route management is built, and no change is announced over netlink yet.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/jiffies.h>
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

static constexpr struct dst_ops make_ip6_dst_ops_template()
{
	struct dst_ops ops{};
	ops.family = 10;
	ops.protocol = 0xDD86; // 0x86DD in network order
	ops.gc_thresh = 1024;
	ops.destroy = ip6_dst_destroy;
	ops.ifdown = ip6_dst_ifdown;
	ops.cow_metrics = dst_cow_metrics_generic;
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

extern "C" struct rt6_info *rt6_lookup(struct net *, const struct in6_addr *, const struct in6_addr *, int, int)
{
	return nullptr;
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

extern "C" void rt6_ifdown(struct net *net, struct net_device *dev)
{
	struct ifdown_arg arg = {dev, net};
	fib6_clean_all(net, fib6_ifdown, &arg);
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
	rt->dst.input = dst_discard;
	rt->dst.output = dst_discard_sk;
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
	if (err)
		unregister_pernet_subsys(&ip6_route_net_ops);
	return err;
}
