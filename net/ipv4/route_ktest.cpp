// IPv4 route resolution on devices of the test's own: the martian and
// reverse-path tables of input routing, next-hop exceptions with their
// path MTU, expiry and reuse, output routes for local, unicast,
// unreachable and blackhole destinations with the next hop's cache, and a
// held route letting its device go.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/flow.h>
#include <uapi/varno/icmp.h>
#include <varno/arp.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/ktest_socket.h>
#include <varno/mroute.h>
#include <varno/neighbour.h>
#include <varno/snmp.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "route_internal.h"

#include "route_ktest.h"

namespace {

using namespace route_ktest;

// A received IPv4 packet on dev, as input routing sees it.
struct sk_buff *rx_packet(struct net_device *dev, u32 saddr, u32 daddr)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb->dev = dev;
	skb->protocol = htons(0x0800);
	return skb;
}

struct input_result {
	int err;
	u16 type;
	int error; // the route's error
	bool on_loopback;
};

input_result route_input(struct net_device *dev, u32 saddr, u32 daddr)
{
	input_result r = {-ENOMEM, 0, 0, false};
	struct sk_buff *skb = rx_packet(dev, saddr, daddr);
	if (!skb)
		return r;
	local_bh_disable();
	r.err = ip_route_input_noref(skb, daddr, saddr, 0, dev);
	if (!r.err) {
		struct rtable *rt = skb_rtable(skb);
		r.type = rt->rt_type;
		r.error = rt->dst.error;
		r.on_loopback = rt->dst.dev == init_net.loopback_dev;
	}
	kfree_skb(skb);
	local_bh_enable();
	return r;
}

unsigned int stat_sum(unsigned int rt_cache_stat::*field)
{
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(rt_cache_stat, cpu).*field;
	return sum;
}

void set_conf(struct net_device *dev, int index, int value)
{
	RtnlGuard rtnl;
	ipv4_devconf_set(&__in_dev_get_rtnl(dev)->cnf, index, value);
}

// Resolves an output route; the caller releases it.
struct rtable *route_output(u32 daddr, u32 saddr, int oif)
{
	struct flowi4 fl4 = {};
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_oif = oif;
	return ip_route_output_key(&init_net, &fl4);
}

} // namespace

KTEST(ipv4_route, input_refuses_martians_and_routes_local_broadcast_and_unreachable)
{
	const u32 local = ip4(10, 91, 0, 1);
	struct net_device *dev = new_device(local);
	KT_ASSERT(dev);
	KT_ASSERT(__in_dev_get_rtnl(dev) && __in_dev_get_rtnl(dev)->ifa_list);
	const u32 peer = ip4(10, 91, 0, 2);
	const u32 foreign = ip4(198, 51, 100, 9);
	struct {
		const char *what;
		u32 saddr;
		u32 daddr;
		int localnet;
		int err;
		u16 type;
		int error;
		unsigned int rt_cache_stat::*counter;
	} cases[] = {
		{"multicast source", ip4(224, 0, 0, 5), local, 0, -EINVAL, 0, 0, &rt_cache_stat::in_martian_src},
		{"broadcast source", ip4(255, 255, 255, 255), local, 0, -EINVAL, 0, 0, &rt_cache_stat::in_martian_src},
		{"zero-network source", ip4(0, 1, 2, 3), local, 0, -EINVAL, 0, 0, &rt_cache_stat::in_martian_src},
		{"zero-network destination", peer, ip4(0, 1, 2, 3), 0, -EINVAL, 0, 0, &rt_cache_stat::in_martian_dst},
		{"loopback destination", peer, ip4(127, 0, 0, 1), 0, -EINVAL, 0, 0, &rt_cache_stat::in_martian_dst},
		{"loopback source", ip4(127, 0, 0, 1), local, 0, -EINVAL, 0, 0, &rt_cache_stat::in_martian_src},
		{"loopback source with route_localnet", ip4(127, 0, 0, 1), local, 1, 0, RTN_LOCAL, 0,
		 &rt_cache_stat::in_slow_tot},
		{"0.0.0.0 to limited broadcast, unvalidated", 0, ip4(255, 255, 255, 255), 0, 0, RTN_BROADCAST, 0,
		 &rt_cache_stat::in_brd},
		{"subnet broadcast", peer, ip4(10, 91, 0, 255), 0, 0, RTN_BROADCAST, 0, &rt_cache_stat::in_brd},
		{"own address", peer, local, 0, 0, RTN_LOCAL, 0, nullptr},
		{"foreign address without forwarding", peer, foreign, 0, 0, RTN_UNREACHABLE, EHOSTUNREACH,
		 &rt_cache_stat::in_no_route},
		{"group not joined", peer, ip4(239, 91, 0, 1), 0, -EINVAL, 0, 0, nullptr},
		{"all-hosts group, joined by every device", peer, ip4(224, 0, 0, 1), 0, 0, RTN_MULTICAST, 0, nullptr},
	};
	for (const auto &c : cases) {
		set_conf(dev, IPV4_DEVCONF_ROUTE_LOCALNET, c.localnet);
		const unsigned int before = c.counter ? stat_sum(c.counter) : 0;
		const input_result r = route_input(dev, c.saddr, c.daddr);
		if (r.err != c.err || (!r.err && (r.type != c.type || r.error != c.error)))
			ktest_fail_strings(__kt, __FILE__, __LINE__, "input route", c.what, "");
		KT_EXPECT_EQ(r.err, c.err);
		if (!r.err) {
			KT_EXPECT_EQ(r.type, c.type);
			KT_EXPECT_EQ(r.error, c.error);
			KT_EXPECT(r.on_loopback);
		}
		if (c.counter)
			KT_EXPECT(stat_sum(c.counter) > before);
	}
	set_conf(dev, IPV4_DEVCONF_ROUTE_LOCALNET, 0);

	// A local route is made once and then borrowed from the next hop.
	const unsigned int made = stat_sum(&rt_cache_stat::in_slow_tot);
	KT_EXPECT_EQ(route_input(dev, peer, local).err, 0);
	KT_EXPECT_EQ(route_input(dev, peer, local).err, 0);
	KT_EXPECT(stat_sum(&rt_cache_stat::in_slow_tot) <= made + 1);
	remove_device(dev);
}

KTEST(ipv4_route, reverse_path_filter_strict_loose_and_off)
{
	struct net_device *in = new_device(ip4(10, 92, 0, 1));
	struct net_device *other = new_device(ip4(10, 93, 0, 1));
	KT_ASSERT(in && other);
	const u32 local = ip4(10, 92, 0, 1);
	struct {
		const char *what;
		u32 saddr;
		int rp_filter;
		int err;
	} cases[] = {
		{"on-link sender, strict", ip4(10, 92, 0, 7), 1, 0},
		{"sender behind another device, off", ip4(10, 93, 0, 7), 0, 0},
		{"sender behind another device, strict", ip4(10, 93, 0, 7), 1, -EXDEV},
		{"sender behind another device, loose", ip4(10, 93, 0, 7), 2, 0},
		{"sender with no route back, loose", ip4(203, 0, 113, 7), 2, -EXDEV},
		{"sender with no route back, off", ip4(203, 0, 113, 7), 0, 0},
	};
	for (const auto &c : cases) {
		set_conf(in, IPV4_DEVCONF_RP_FILTER, c.rp_filter);
		const input_result r = route_input(in, c.saddr, local);
		if (r.err != c.err)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "reverse path", c.what, "");
		KT_EXPECT_EQ(r.err, c.err);
	}
	remove_device(in);
	remove_device(other);
}

KTEST(ipv4_route, output_routes_local_unicast_unreachable_blackhole_and_cache)
{
	const u32 local = ip4(10, 94, 0, 1);
	struct net_device *dev = new_device(local);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(main_route(true, RTN_UNREACHABLE, ip4(10, 95, 0, 0), 16, nullptr, 0), 0);
	KT_ASSERT_EQ(main_route(true, RTN_BLACKHOLE, ip4(10, 96, 0, 1), 32, nullptr, 0), 0);

	struct {
		const char *what;
		u32 daddr;
		int oif;
		int err;
		u16 type;
		bool loopback;
		u32 want_src;
	} cases[] = {
		{"own address", local, 0, 0, RTN_LOCAL, true, local},
		{"no destination", 0, 0, 0, RTN_LOCAL, true, ip4(127, 0, 0, 1)},
		{"neighbour on the subnet", ip4(10, 94, 0, 7), 0, 0, RTN_UNICAST, false, local},
		{"unreachable route", ip4(10, 95, 1, 1), 0, -ENETUNREACH, 0, false, 0},
		{"blackhole route", ip4(10, 96, 0, 1), 0, -ENETUNREACH, 0, false, 0},
		{"nothing routes it", ip4(198, 51, 100, 1), 0, -ENETUNREACH, 0, false, 0},
		{"nothing routes it, device given", ip4(198, 51, 100, 1), dev->ifindex, 0, RTN_UNICAST, false, local},
		{"no such device", ip4(10, 94, 0, 7), 9999, -ENODEV, 0, false, 0},
	};
	for (const auto &c : cases) {
		struct flowi4 fl4 = {};
		fl4.daddr = c.daddr;
		fl4.flowi4_oif = c.oif;
		struct rtable *rt = ip_route_output_key(&init_net, &fl4);
		const int err = IS_ERR(rt) ? static_cast<int>(PTR_ERR(rt)) : 0;
		if (err != c.err)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "output route", c.what, "");
		KT_EXPECT_EQ(err, c.err);
		if (err)
			continue;
		KT_EXPECT_EQ(rt->rt_type, c.type);
		KT_EXPECT_EQ(rt->dst.dev == init_net.loopback_dev, c.loopback);
		KT_EXPECT_EQ(fl4.saddr, c.want_src);
		KT_EXPECT_EQ(!!(rt->rt_flags & RTCF_LOCAL), c.loopback);
		ip_rt_put(rt);
	}

	// The next hop keeps the route: the same one comes back until the
	// generation moves, then a new one replaces it.
	// Output routes are cached per processor: stay on one.
	struct rtable *a;
	struct rtable *b;
	{
		PreemptDisableGuard on_one_cpu;
		a = route_output(ip4(10, 94, 0, 7), 0, 0);
		b = route_output(ip4(10, 94, 0, 7), 0, 0);
	}
	KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
	KT_EXPECT(a == b);
	KT_EXPECT(dst_check(&a->dst, 0) == &a->dst);
	ip_rt_put(b);
	rt_cache_flush(&init_net);
	KT_EXPECT(dst_check(&a->dst, 0) == nullptr);
	struct rtable *c = route_output(ip4(10, 94, 0, 7), 0, 0);
	KT_ASSERT(!IS_ERR(c));
	KT_EXPECT(c != a);
	ip_rt_put(c);
	ip_rt_put(a);

	// A device that is down sends nothing even with a route.
	{
		RtnlGuard rtnl;
		dev_close(dev);
	}
	struct rtable *down = route_output(ip4(10, 94, 0, 7), 0, dev->ifindex);
	KT_EXPECT(IS_ERR(down) && PTR_ERR(down) == -ENETUNREACH);

	KT_EXPECT_EQ(main_route(false, RTN_UNREACHABLE, ip4(10, 95, 0, 0), 16, nullptr, 0), 0);
	KT_EXPECT_EQ(main_route(false, RTN_BLACKHOLE, ip4(10, 96, 0, 1), 32, nullptr, 0), 0);
	remove_device(dev);
}

KTEST(ipv4_route, exceptions_carry_path_mtu_until_expiry_and_reuse_the_oldest)
{
	const u32 local = ip4(10, 97, 0, 1);
	struct net_device *dev = new_device(local);
	KT_ASSERT(dev);
	const u32 gw = ip4(10, 97, 0, 254);
	KT_ASSERT_EQ(main_route(true, RTN_UNICAST, ip4(172, 20, 0, 0), 16, dev, gw), 0);
	const int saved_expires = ip_rt_mtu_expires;

	// An advertised MTU below the floor is raised to min_pmtu.
	const u32 far = ip4(172, 20, 3, 4);
	struct rtable *rt = route_output(far, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	KT_EXPECT_EQ(rt->rt_gateway, gw);
	KT_EXPECT_EQ(dst_mtu(&rt->dst), 1500u);
	struct sk_buff *skb = rx_packet(dev, local, far);
	KT_ASSERT(skb);
	ip_rt_update_pmtu(&rt->dst, nullptr, skb, 296);
	kfree_skb(skb);
	// The route in hand was made before the exception: it must be looked
	// up again, and the new one carries the path MTU.
	KT_EXPECT(dst_check(&rt->dst, 0) == nullptr);
	ip_rt_put(rt);
	rt = route_output(far, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	KT_EXPECT_EQ(rt->rt_pmtu, static_cast<u32>(ip_rt_min_pmtu));
	KT_EXPECT_EQ(dst_mtu(&rt->dst), static_cast<unsigned int>(ip_rt_min_pmtu));
	ip_rt_put(rt);

	// With the lifetime shortened to nothing, a learned MTU applies no
	// more: the device MTU is back while the route stays valid.
	ip_rt_mtu_expires = 0;
	const u32 near_expiry = ip4(172, 20, 3, 5);
	rt = route_output(near_expiry, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	skb = rx_packet(dev, local, near_expiry);
	KT_ASSERT(skb);
	ip_rt_update_pmtu(&rt->dst, nullptr, skb, 1400);
	kfree_skb(skb);
	ip_rt_put(rt);
	rt = route_output(near_expiry, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	KT_EXPECT_EQ(rt->rt_pmtu, 1400u);
	KT_EXPECT_EQ(dst_mtu(&rt->dst), 1500u);
	KT_EXPECT(dst_check(&rt->dst, 0) == &rt->dst);
	ip_rt_put(rt);
	ip_rt_mtu_expires = saved_expires;

	// Flushing voids exception data: the next route has no path MTU.
	ipv4_rt_flush_all(&init_net);
	rt = route_output(far, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	KT_EXPECT_EQ(rt->rt_pmtu, 0u);
	KT_EXPECT_EQ(dst_mtu(&rt->dst), 1500u);

	// Seven destinations in one bucket: the seventh takes the oldest
	// entry's place. The bucket is one the routes above did not use.
	struct fib_result res;
	struct flowi4 fl4 = {};
	fl4.daddr = far;
	{
		RcuReadGuard rcu;
		KT_ASSERT_EQ(fib_lookup(&init_net, &fl4, &res), 0);
	}
	struct fib_nh *nh = &FIB_RES_NH(res);
	const auto bucket = [](u32 d) { return (d ^ (d >> 11) ^ (d >> 22)) & (FIB_NH_EXCEPTION_BUCKETS - 1); };
	u32 dsts[7];
	int found = 0;
	for (u32 host = 0xAC140100; host < 0xAC150000 && found < 7; host++) {
		const u32 d = htonl(host);
		if (found == 0 && (bucket(d) == bucket(far) || bucket(d) == bucket(near_expiry)))
			continue;
		if (found == 0 || bucket(d) == bucket(dsts[0]))
			dsts[found++] = d;
	}
	KT_ASSERT_EQ(found, 7);
	for (u32 k = 0; k < 6; k++) {
		update_or_create_fnhe(nh, dsts[k], 0, 1000 + k, jiffies + HZ);
		// Stamps must differ for "oldest" to mean something.
		struct fib_nh_exception *e = find_exception(nh, dsts[k]);
		KT_ASSERT(e);
		e->fnhe_stamp = jiffies - 100 + k;
	}
	update_or_create_fnhe(nh, dsts[6], 0, 1006, jiffies + HZ);
	{
		RcuReadGuard rcu;
		KT_EXPECT(find_exception(nh, dsts[0]) == nullptr);
		for (u32 k = 1; k < 7; k++)
			KT_EXPECT(find_exception(nh, dsts[k]) != nullptr);
	}
	ip_rt_put(rt);

	KT_EXPECT_EQ(main_route(false, RTN_UNICAST, ip4(172, 20, 0, 0), 16, dev, gw), 0);
	remove_device(dev);
}

KTEST(ipv4_route, held_route_lets_its_device_go)
{
	const u32 local = ip4(10, 98, 0, 1);
	struct net_device *dev = new_device(local);
	KT_ASSERT(dev);
	const int before = dst_entries_get_slow(&ipv4_dst_ops);
	// One cached route and one that a socket keeps past the device.
	struct rtable *rt = route_output(ip4(10, 98, 0, 7), 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	struct rtable *uncached = route_output(ip4(10, 98, 0, 255), 0, 0);
	KT_ASSERT(!IS_ERR(uncached));
	KT_EXPECT(uncached->dst.flags & DST_NOCACHE);
	KT_EXPECT(uncached->dst.dev == dev);

	// Unregistering waits for every reference on the device: both held
	// routes must let go of it.
	unregister_netdev(dev);
	KT_EXPECT(rt->dst.dev == init_net.loopback_dev);
	KT_EXPECT(uncached->dst.dev == init_net.loopback_dev);
	KT_EXPECT(dst_check(&rt->dst, 0) == nullptr);
	free_netdev(dev);
	ip_rt_put(uncached);
	ip_rt_put(rt);
	// The routes are freed after a grace period, not leaked.
	rcu_barrier();
	KT_EXPECT(dst_entries_get_slow(&ipv4_dst_ops) <= before + 1);
}

namespace {

// A received ICMP redirect from `from`, advising new_gw for the packet
// quoted_src -> quoted_dst; the data starts at the quoted header, as the
// ICMP handlers give it on.
struct sk_buff *redirect_packet(struct net_device *dev, u32 from, u32 to, u8 code, u32 new_gw, u32 quoted_src,
				u32 quoted_dst)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	const auto put_header = [skb](u32 saddr, u32 daddr, u8 protocol) {
		auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = protocol;
		iph->saddr = saddr;
		iph->daddr = daddr;
	};
	skb_reset_network_header(skb);
	put_header(from, to, IPPROTO_ICMP);
	skb_pull(skb, sizeof(struct iphdr));
	skb_reset_transport_header(skb);
	auto *icmph = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));
	memset(icmph, 0, sizeof(*icmph));
	icmph->type = ICMP_REDIRECT;
	icmph->code = code;
	icmph->un.gateway = new_gw;
	skb_pull(skb, sizeof(struct icmphdr));
	put_header(quoted_src, quoted_dst, IPPROTO_UDP);
	memset(skb_put(skb, 8), 0, 8);
	skb->dev = dev;
	skb->protocol = htons(0x0800);
	return skb;
}

// Hands a redirect to the ICMP entry point; false when it could not be made.
bool receive_redirect(struct net_device *dev, u32 from, u32 to, u8 code, u32 new_gw, u32 quoted_src,
		      u32 quoted_dst)
{
	struct sk_buff *skb = redirect_packet(dev, from, to, code, new_gw, quoted_src, quoted_dst);
	if (!skb)
		return false;
	local_bh_disable();
	ipv4_redirect(skb, &init_net, 0, 0, IPPROTO_UDP, 0);
	local_bh_enable();
	kfree_skb(skb);
	return true;
}

// The exception for daddr on the next hop the FIB picks for it.
struct fib_nh_exception *exception_for(u32 daddr)
{
	struct flowi4 fl4 = {};
	fl4.daddr = daddr;
	struct fib_result res;
	if (fib_lookup(&init_net, &fl4, &res))
		return nullptr;
	return find_exception(&FIB_RES_NH(res), daddr);
}

// Makes the ARP entry of addr on dev complete.
bool resolve_neighbour(struct net_device *dev, u32 addr)
{
	struct neighbour *n = neigh_lookup(&arp_tbl, &addr, dev);
	if (!n)
		n = __neigh_create(&arp_tbl, &addr, dev, true);
	if (IS_ERR_OR_NULL(n))
		return false;
	const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x77, static_cast<u8>(ntohl(addr))};
	const bool ok = neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN) == 0;
	neigh_release(n);
	return ok;
}

u64 ip_count(int field) { return snmp_fold_field(net_ipv4(&init_net)->ip_statistics, field); }

} // namespace

// The advice of a redirect is taken only once the advised gateway itself
// is resolved: the state judged is the new gateway's, not that of the
// gateway the redirect came from. Wrong codes and strangers change nothing.
KTEST(ipv4_route, redirect_waits_for_the_advised_gateway_and_ignores_strangers)
{
	GatewayNet net(ip4(10, 99, 1, 0), ip4(198, 51, 9, 0));
	KT_ASSERT(net.dev);
	const u32 advised = host(ip4(10, 99, 1, 0), 77);
	KT_ASSERT(resolve_neighbour(net.dev, net.gateway));
	struct rtable *rt = route_output(net.remote, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	KT_ASSERT_EQ(rt->rt_gateway, net.gateway);
	ip_rt_put(rt);

	struct ignored_case {
		u32 from;
		u8 code;
	};
	static constexpr u8 kHostRedirect = 1;
	const ignored_case ignored[] = {
		{net.gateway, 4},            // not a redirect code
		{net.neighbour, kHostRedirect}, // not the current gateway
	};
	for (const ignored_case &c : ignored) {
		KT_ASSERT(receive_redirect(net.dev, c.from, net.local, c.code, advised, net.local, net.remote));
		RcuReadGuard rcu;
		KT_EXPECT(exception_for(net.remote) == nullptr);
	}

	// The advised gateway is unknown: resolution starts, nothing changes.
	KT_ASSERT(receive_redirect(net.dev, net.gateway, net.local, kHostRedirect, advised, net.local, net.remote));
	{
		RcuReadGuard rcu;
		KT_EXPECT(exception_for(net.remote) == nullptr);
	}
	struct neighbour *n = neigh_lookup(&arp_tbl, &advised, net.dev);
	KT_ASSERT(n);
	KT_EXPECT(!(n->nud_state & NUD_VALID));
	neigh_release(n);

	// Resolved, the next redirect (code 9 taken as 1) moves the first hop.
	KT_ASSERT(resolve_neighbour(net.dev, advised));
	KT_ASSERT(receive_redirect(net.dev, net.gateway, net.local, 8 + kHostRedirect, advised, net.local, net.remote));
	{
		RcuReadGuard rcu;
		struct fib_nh_exception *e = exception_for(net.remote);
		KT_ASSERT(e);
		KT_EXPECT_EQ(e->fnhe_gw, advised);
	}
	rt = route_output(net.remote, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	KT_EXPECT_EQ(rt->rt_gateway, advised);
	KT_EXPECT(rt->rt_flags & RTCF_REDIRECTED);
	ip_rt_put(rt);

	// The route operation learns about the quoted destination, not the
	// redirect's own, and marks the route it was given for replacement.
	const u32 other = host(net.remote_net, 6);
	rt = route_output(other, 0, 0);
	KT_ASSERT(!IS_ERR(rt));
	struct sk_buff *skb = redirect_packet(net.dev, net.gateway, net.local, kHostRedirect, advised, net.local, other);
	if (skb) {
		local_bh_disable();
		rt->dst.ops->redirect(&rt->dst, nullptr, skb);
		local_bh_enable();
		kfree_skb(skb);
	}
	KT_EXPECT(rt->dst.obsolete == DST_OBSOLETE_KILL);
	ip_rt_put(rt);
	KT_ASSERT(skb);
	{
		RcuReadGuard rcu;
		struct fib_nh_exception *e = exception_for(other);
		KT_ASSERT(e);
		KT_EXPECT_EQ(e->fnhe_gw, advised);
		KT_EXPECT(exception_for(net.local) == nullptr);
	}
}

// A socket's path-MTU update that comes with no packet (a connection
// lowering its MTU) is about the socket's peer, or the first hop of its
// source route.
KTEST(ipv4_route, socket_path_mtu_update_without_a_packet_lands_on_its_peer)
{
	GatewayNet net(ip4(10, 99, 2, 0), ip4(198, 51, 10, 0));
	KT_ASSERT(net.dev);
	struct mtu_case {
		const char *what;
		bool source_routed;
		u32 mtu;
	};
	const mtu_case cases[] = {
		{"peer", false, 1300},
		{"first hop of a source route", true, 1200},
	};
	for (const mtu_case &c : cases) {
		KtestKernelSocket sock(AF_INET, SOCK_STREAM, IPPROTO_TCP);
		KT_ASSERT(sock.ok());
		struct sock *sk = sock.sock->sk;
		inet_sk(sk)->inet_saddr = net.local;
		sk->skc_daddr = net.remote;
		SourceRoute loose(false, net.neighbour);
		if (c.source_routed)
			KT_ASSERT_EQ(loose.set_on(sock.sock), 0);
		const u32 reached = c.source_routed ? net.neighbour : net.remote;
		struct rtable *rt = route_output(reached, net.local, 0);
		KT_ASSERT(!IS_ERR(rt));
		rt->dst.ops->update_pmtu(&rt->dst, sk, nullptr, c.mtu);
		ip_rt_put(rt);
		rt = route_output(reached, net.local, 0);
		KT_ASSERT(!IS_ERR(rt));
		KT_EXPECT_EQ(rt->rt_pmtu, c.mtu);
		KT_EXPECT_EQ(dst_mtu(&rt->dst), c.mtu);
		ip_rt_put(rt);
	}
	// Without a socket or a packet nothing names the destination.
	struct rtable *rt = route_output(net.remote, net.local, 0);
	KT_ASSERT(!IS_ERR(rt));
	rt->dst.ops->update_pmtu(&rt->dst, nullptr, nullptr, 1000);
	KT_EXPECT_EQ(dst_mtu(&rt->dst), 1300u);
	ip_rt_put(rt);
}

// What this host sends to a routable group is handed to multicast
// routing while a routing daemon forwards on the device; link-local
// groups never are.
KTEST(ipv4_route, output_to_a_group_goes_to_multicast_routing_while_forwarding)
{
	LocalDevice local(ip4(10, 99, 3, 1));
	KT_ASSERT(local.dev);
	struct ipv4_devconf *all = net_ipv4(&init_net)->devconf_all;
	const int saved_all = ipv4_devconf_get(all, IPV4_DEVCONF_MC_FORWARDING);
	set_conf(local.dev, IPV4_DEVCONF_MC_FORWARDING, 1);
	all->data[IPV4_DEVCONF_MC_FORWARDING - 1] = 1;
	struct rtable *routable = route_output(ip4(239, 1, 2, 3), 0, local.dev->ifindex);
	struct rtable *link_local = route_output(ip4(224, 0, 0, 99), 0, local.dev->ifindex);
	all->data[IPV4_DEVCONF_MC_FORWARDING - 1] = saved_all;
	struct rtable *not_forwarding = route_output(ip4(239, 1, 2, 4), 0, local.dev->ifindex);
	set_conf(local.dev, IPV4_DEVCONF_MC_FORWARDING, 0);
	KT_ASSERT(!IS_ERR(routable) && !IS_ERR(link_local) && !IS_ERR(not_forwarding));
	KT_EXPECT(routable->dst.input == ip_mr_input);
	KT_EXPECT(routable->dst.output == ip_mc_output);
	KT_EXPECT(link_local->dst.input != ip_mr_input);
	KT_EXPECT(not_forwarding->dst.input != ip_mr_input);
	ip_rt_put(routable);
	ip_rt_put(link_local);
	ip_rt_put(not_forwarding);
}

// With forwarding off an unreachable route answers nothing and counts only
// the two unreachable kinds; a refusal by a policy rule counts neither.
KTEST(ipv4_route, ip_error_without_forwarding_counts_only_unreachables)
{
	LocalDevice local(ip4(10, 99, 4, 1));
	KT_ASSERT(local.dev);
	set_conf(local.dev, IPV4_DEVCONF_FORWARDING, 0);
	struct error_case {
		int error;
		u64 no_routes, addr_errors;
	};
	static constexpr error_case cases[] = {
		{ENETUNREACH, 1, 0},
		{EHOSTUNREACH, 0, 1},
		{EACCES, 0, 0},
	};
	for (const error_case &c : cases) {
		struct rtable *rt = rt_dst_alloc(init_net.loopback_dev, false, false, false);
		KT_ASSERT(rt);
		struct sk_buff *skb = rx_packet(local.dev, ip4(10, 99, 4, 7), ip4(10, 200, 0, 1));
		if (!skb)
			ip_rt_put(rt);
		KT_ASSERT(skb);
		rt->rt_is_input = 1;
		rt->dst.input = ip_error;
		rt->dst.error = static_cast<s16>(c.error);
		skb_dst_set(skb, &rt->dst);
		const u64 no_routes = ip_count(IPSTATS_MIB_INNOROUTES);
		const u64 addr_errors = ip_count(IPSTATS_MIB_INADDRERRORS);
		local_bh_disable();
		{
			RcuReadGuard rcu;
			ip_error(skb);
		}
		local_bh_enable();
		KT_EXPECT_EQ(ip_count(IPSTATS_MIB_INNOROUTES) - no_routes, c.no_routes);
		KT_EXPECT_EQ(ip_count(IPSTATS_MIB_INADDRERRORS) - addr_errors, c.addr_errors);
	}
}

// A connected datagram socket told of a smaller path MTU keeps a route
// that carries it, whether the news made a new exception (the cached route
// went stale and is replaced) or refreshed one (the route is kept).
KTEST(ipv4_route, datagram_socket_keeps_a_route_with_the_learned_path_mtu)
{
	GatewayNet net(ip4(10, 99, 5, 0), ip4(198, 51, 11, 0));
	KT_ASSERT(net.dev);
	KtestKernelSocket sock(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KT_ASSERT(sock.ok());
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(9);
	to.sin_addr.s_addr = net.remote;
	KT_ASSERT_EQ(kernel_connect(sock.sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0), 0);
	struct sock *sk = sock.sock->sk;
	KT_ASSERT(__sk_dst_get(sk));
	static constexpr u32 mtus[] = {1280, 1100};
	for (const u32 mtu : mtus) {
		struct sk_buff *skb = rx_packet(net.dev, net.local, net.remote);
		KT_ASSERT(skb);
		local_bh_disable();
		ipv4_sk_update_pmtu(skb, sk, mtu);
		local_bh_enable();
		kfree_skb(skb);
		struct dst_entry *dst = sk_dst_check(sk, 0);
		KT_ASSERT(dst);
		KT_EXPECT_EQ(dst_mtu(dst), mtu);
		dst_release(dst);
	}
}
