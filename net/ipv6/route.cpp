// IPv6 route entries: their allocation from the namespace's dst
// operations, and the host routes of local addresses.
//
// The routing tables themselves are not here yet: a route handed to
// ip6_ins_rt is not linked anywhere, removing it succeeds at once, and
// route requests are refused with -EOPNOTSUPP.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/slab.h>
#include <varno/string.h>

static struct kmem_cache *ip6_dst_cache;

static void ip6_dst_destroy(struct dst_entry *dst)
{
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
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
	return ops;
}
static constinit struct dst_ops ip6_dst_ops_template = make_ip6_dst_ops_template();

static struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags)
{
	auto *rt = static_cast<struct rt6_info *>(
		dst_alloc(&net->ipv6->ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK, static_cast<unsigned short>(flags)));
	if (!rt)
		return nullptr;
	auto *tail = reinterpret_cast<u8 *>(rt) + sizeof(rt->dst);
	memset(tail, 0, sizeof(*rt) - sizeof(rt->dst));
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	return rt;
}

extern "C" struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast)
{
	struct net *net = dev_net(idev->dev);
	struct rt6_info *rt = ip6_dst_alloc(net, net->loopback_dev, DST_NOCOUNT);
	if (!rt)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	in6_dev_hold(idev);
	rt->dst.flags |= DST_HOST;
	rt->rt6i_idev = idev;
	rt->rt6i_flags = RT6F_UP | RT6F_NONEXTHOP | (anycast ? RT6F_ANYCAST : RT6F_LOCAL);
	rt->rt6i_gateway = *addr;
	rt->rt6i_dst.addr = *addr;
	rt->rt6i_dst.plen = 128;
	atomic_set(&rt->dst.__refcnt, 1);
	return rt;
}

extern "C" int ip6_route_add(struct fib6_config *) { return -EOPNOTSUPP; }

extern "C" int ip6_ins_rt(struct rt6_info *) { return 0; }

extern "C" int ip6_del_rt(struct rt6_info *rt) { return rt->rt6i_node ? -ENOENT : 0; }

extern "C" struct rt6_info *rt6_lookup(struct net *, const struct in6_addr *, const struct in6_addr *, int, int)
{
	return nullptr;
}

extern "C" void rt6_remove_prefsrc(struct inet6_ifaddr *) {}
extern "C" void rt6_ifdown(struct net *, struct net_device *) {}
extern "C" void rt6_mtu_change(struct net_device *, unsigned int) {}
extern "C" void fib6_flush_trees(struct net *) {}

static int ip6_route_net_init(struct net *net)
{
	net->ipv6->ip6_dst_ops = ip6_dst_ops_template;
	return dst_entries_init(&net->ipv6->ip6_dst_ops) < 0 ? -ENOMEM : 0;
}

static void ip6_route_net_exit(struct net *net) { dst_entries_destroy(&net->ipv6->ip6_dst_ops); }

static constinit struct pernet_operations ip6_route_net_ops = pernet_ops(ip6_route_net_init, ip6_route_net_exit);

extern "C" int ip6_route_init(void)
{
	ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6_dst_cache)
		return -ENOMEM;
	ip6_dst_ops_template.kmem_cachep = ip6_dst_cache;
	return register_pernet_subsys(&ip6_route_net_ops);
}
