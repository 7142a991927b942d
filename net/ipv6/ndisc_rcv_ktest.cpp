// Received neighbour discovery messages on an Ethernet device of the test's
// own that records what it sends: solicitations answered (and ignored with
// a hop limit below 255), advertisements updating the cache with the router
// flag, a duplicate probe failing a tentative address, and a router
// advertisement giving a default route, an address from its prefix and a
// temporary address.
#include <varno/addrconf.h>
#include <varno/atomic.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_kthread.h>
#include <varno/ndisc.h>
#include <varno/ndisc_options.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/neighbour.h>
#include <uapi/varno/rtnetlink.h>

#include "addrconf_internal.h"

namespace {

using ktest_ipv6::a6;

// What the device sent: ICMPv6 messages counted by type, and the last
// neighbour advertisement.
struct Sent {
	atomic_t by_type[256];
	u8 last_na[64];
};
constinit Sent sent;

netdev_tx_t record_xmit(struct sk_buff *skb, struct net_device *)
{
	// Ethernet header, then IPv6 with no extension header.
	if (skb->len >= 14 + 40 + 4 && skb->data[12] == 0x86 && skb->data[13] == 0xDD && skb->data[14 + 6] == 58) {
		const u8 type = skb->data[14 + 40];
		if (type == NDISC_NEIGHBOUR_ADVERTISEMENT)
			memcpy(sent.last_na, skb->data + 14 + 40, min_t(unsigned int, 64, skb->len - 54));
		atomic_inc(&sent.by_type[type]);
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

constexpr u8 OUR_MAC[6] = {0x02, 0x00, 0x00, 0x75, 0x00, 0x01};
constexpr u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x75, 0x00, 0x02};

// A registered, running device with short DAD, removed at the end.
class NdDevice {
public:
	NdDevice()
	{
		dev_ = alloc_netdev(0, "i6r%d", ktest_netdev::xmit_dev_setup<record_xmit>);
		if (!dev_)
			return;
		memcpy(dev_->dev_addr, OUR_MAC, 6);
		if (register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
			return;
		}
		RtnlGuard rtnl;
		struct inet6_dev *idev = __in6_dev_get_rtnl(dev_);
		if (idev) {
			idev->cnf.dad_transmits = 1;
			idev->cnf.rtr_solicits = 0;
			idev->cnf.rtr_solicit_delay = 0;
		}
		dev_change_flags(dev_, dev_->flags | IFF_UP);
	}
	~NdDevice()
	{
		if (dev_) {
			unregister_netdev(dev_);
			free_netdev(dev_);
		}
	}
	NdDevice(const NdDevice &) = delete;
	NdDevice &operator=(const NdDevice &) = delete;
	struct net_device *get() const { return dev_; }
	struct inet6_dev *idev() const { return __in6_dev_get_rtnl(dev_); }

private:
	struct net_device *dev_;
};

struct in6_addr solicited_node(const struct in6_addr &a)
{
	struct in6_addr m;
	addrconf_addr_solict_mult(&a, &m);
	return m;
}

// Hands one message (bytes from its ICMPv6 header) to neighbour discovery
// as ICMPv6 receive would: data at the message, the IPv6 header before it.
void deliver(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst, u8 hop_limit,
	     const u8 *msg, unsigned int len, u8 pkt_type = PACKET_HOST)
{
	struct sk_buff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));
	memset(h, 0, sizeof(*h));
	h->version = 6;
	h->payload_len = htons(static_cast<u16>(len));
	h->nexthdr = 58;
	h->hop_limit = hop_limit;
	h->saddr = src;
	h->daddr = dst;
	memcpy(skb_put(skb, len), msg, len);
	skb_set_transport_header(skb, 40);
	skb_pull(skb, 40);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = pkt_type;
	ndisc_rcv(skb);
	kfree_skb(skb);
}

// A solicitation or advertisement for target with an optional link-layer
// address option (type 1 or 2) of opt_units (1 is right for Ethernet).
unsigned int nd_message(u8 *buf, u8 type, u8 flags, const struct in6_addr &target, u8 opt_type = 0,
			u8 opt_units = 1)
{
	memset(buf, 0, 40);
	buf[0] = type;
	buf[4] = flags;
	memcpy(buf + 8, &target, 16);
	if (!opt_type)
		return 24;
	buf[24] = opt_type;
	buf[25] = opt_units;
	memcpy(buf + 26, PEER_MAC, 6);
	return 24 + 8u * opt_units;
}

struct neighbour *lookup(struct net_device *dev, const struct in6_addr &a) { return neigh_lookup(&nd_tbl, &a, dev); }

// A global address on the device, usable once its detection is skipped.
struct inet6_ifaddr *add_usable(struct inet6_dev *idev, const struct in6_addr &a)
{
	struct inet6_ifaddr *ifp =
		ipv6_add_addr(idev, &a, nullptr, 64, ipv6_addr_scope(&a), ADDRF_NODAD | ADDRF_PERMANENT,
			      INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6);
	if (IS_ERR(ifp))
		return nullptr;
	addrconf_dad_start(ifp);
	ktest_wait_until([&] { return ipv6_chk_addr(&init_net, &a, nullptr, 0) != 0; });
	return ifp;
}

} // namespace

KTEST(ipv6_ndisc_rcv, solicitations_below_hop_limit_255_are_ignored_and_others_answered)
{
	NdDevice d;
	KT_ASSERT(d.get() && d.idev());
	const struct in6_addr ours = a6(0x2001, 0xDB8, 0, 0x75A1);
	const struct in6_addr peer = a6(0xFE80, 0, 0, 0x75A2);
	struct inet6_ifaddr *ifp = add_usable(d.idev(), ours);
	KT_ASSERT(ifp);

	u8 msg[64];
	const unsigned int len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, 0, ours, ND_OPT_SOURCE_LL_ADDR);
	const int na_before = atomic_read(&sent.by_type[NDISC_NEIGHBOUR_ADVERTISEMENT]);

	// Hop limit 254, or a code other than 0: no entry for the sender.
	deliver(d.get(), peer, solicited_node(ours), 254, msg, len, PACKET_MULTICAST);
	KT_EXPECT(lookup(d.get(), peer) == nullptr);
	msg[1] = 1;
	deliver(d.get(), peer, solicited_node(ours), 255, msg, len, PACKET_MULTICAST);
	KT_EXPECT(lookup(d.get(), peer) == nullptr);
	msg[1] = 0;
	// An option of length 0 makes the whole message invalid.
	u8 bad[64];
	memcpy(bad, msg, len);
	bad[25] = 0;
	deliver(d.get(), peer, solicited_node(ours), 255, bad, len, PACKET_MULTICAST);
	KT_EXPECT(lookup(d.get(), peer) == nullptr);
	// An address option of the wrong size for Ethernet is refused.
	const unsigned int len2 = nd_message(bad, NDISC_NEIGHBOUR_SOLICITATION, 0, ours, ND_OPT_SOURCE_LL_ADDR, 2);
	deliver(d.get(), peer, solicited_node(ours), 255, bad, len2, PACKET_MULTICAST);
	KT_EXPECT(lookup(d.get(), peer) == nullptr);
	// A message shorter than a solicitation.
	deliver(d.get(), peer, solicited_node(ours), 255, msg, 20, PACKET_MULTICAST);
	KT_EXPECT(lookup(d.get(), peer) == nullptr);

	// Hop limit 255: the sender is learnt (stale, its address) and answered;
	// the answer through the entry starts its delay before a probe.
	deliver(d.get(), peer, solicited_node(ours), 255, msg, len, PACKET_MULTICAST);
	struct neighbour *n = lookup(d.get(), peer);
	KT_ASSERT(n);
	KT_EXPECT(n->nud_state & (NUD_STALE | NUD_DELAY));
	KT_EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
	neigh_release(n);
	ktest_wait_until([&] { return atomic_read(&sent.by_type[NDISC_NEIGHBOUR_ADVERTISEMENT]) > na_before; });
	// Solicited and override (our own address, asked by multicast), not a
	// router, for our address.
	KT_EXPECT_EQ(sent.last_na[4], ND_NA_SOLICITED | ND_NA_OVERRIDE);
	KT_EXPECT_EQ(memcmp(sent.last_na + 8, &ours, 16), 0);
	KT_EXPECT_EQ(sent.last_na[24], ND_OPT_TARGET_LL_ADDR);
	KT_EXPECT_EQ(memcmp(sent.last_na + 26, OUR_MAC, 6), 0);
	in6_ifa_put(ifp);
}

KTEST(ipv6_ndisc_rcv, advertisements_update_the_cache_with_the_router_flag)
{
	NdDevice d;
	KT_ASSERT(d.get() && d.idev());
	const struct in6_addr peer = a6(0xFE80, 0, 0, 0x75B2);
	const struct in6_addr ours = a6(0xFE80, 0, 0, 0x75B1);

	u8 msg[64];
	unsigned int len = nd_message(msg, NDISC_NEIGHBOUR_ADVERTISEMENT, ND_NA_SOLICITED | ND_NA_OVERRIDE | ND_NA_ROUTER,
				      peer, ND_OPT_TARGET_LL_ADDR);
	// No entry yet: an advertisement makes none.
	deliver(d.get(), peer, ours, 255, msg, len);
	KT_EXPECT(lookup(d.get(), peer) == nullptr);

	struct neighbour *n = neigh_create(&nd_tbl, &peer, d.get());
	KT_ASSERT(!IS_ERR(n) && n);
	// Hop limit 64: ignored.
	deliver(d.get(), peer, ours, 64, msg, len);
	KT_EXPECT(!(n->nud_state & NUD_VALID));
	// Solicited to a multicast destination: ignored.
	const struct in6_addr all_nodes = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	deliver(d.get(), peer, all_nodes, 255, msg, len, PACKET_MULTICAST);
	KT_EXPECT(!(n->nud_state & NUD_VALID));

	deliver(d.get(), peer, ours, 255, msg, len);
	KT_EXPECT(n->nud_state & NUD_REACHABLE);
	KT_EXPECT(n->flags & NTF_ROUTER);
	KT_EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);

	// An unsolicited one with a new link address and no router flag: stale
	// at the new address, no longer a router.
	len = nd_message(msg, NDISC_NEIGHBOUR_ADVERTISEMENT, ND_NA_OVERRIDE, peer, ND_OPT_TARGET_LL_ADDR);
	msg[31] = 0x99;
	deliver(d.get(), peer, all_nodes, 255, msg, len, PACKET_MULTICAST);
	KT_EXPECT(n->nud_state & NUD_STALE);
	KT_EXPECT_EQ(n->ha[5], 0x99);
	KT_EXPECT(!(n->flags & NTF_ROUTER));
	neigh_release(n);
}

KTEST(ipv6_ndisc_rcv, a_duplicate_probe_fails_a_tentative_address)
{
	NdDevice d;
	KT_ASSERT(d.get() && d.idev());
	struct inet6_dev *idev = d.idev();
	// Probes far apart, so the address stays in detection.
	neigh_var_set(idev->nd_parms, NEIGH_VAR_RETRANS_TIME, 3600 * HZ);
	const struct in6_addr a = a6(0x2001, 0xDB8, 0, 0x75C1);
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &a, nullptr, 64, ipv6_addr_scope(&a), ADDRF_PERMANENT,
						 INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6);
	KT_ASSERT(!IS_ERR(ifp));
	addrconf_dad_start(ifp);
	ktest_wait_until([&] {
		SpinLockBhGuard g(ifp->state_lock);
		return ifp->state == INET6_IFADDR_STATE_DAD;
	});

	u8 msg[64];
	const unsigned int len = nd_message(msg, NDISC_NEIGHBOUR_SOLICITATION, 0, a);
	// A probe to all nodes rather than the solicited-node group is ignored.
	const struct in6_addr all_nodes = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	deliver(d.get(), in6addr_any, all_nodes, 255, msg, len, PACKET_MULTICAST);
	{
		SpinLockBhGuard g(ifp->state_lock);
		KT_EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_DAD);
	}
	// A probe with a source address option is invalid.
	u8 with_opt[64];
	const unsigned int len2 = nd_message(with_opt, NDISC_NEIGHBOUR_SOLICITATION, 0, a, ND_OPT_SOURCE_LL_ADDR);
	deliver(d.get(), in6addr_any, solicited_node(a), 255, with_opt, len2, PACKET_MULTICAST);
	{
		SpinLockBhGuard g(ifp->state_lock);
		KT_EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_DAD);
	}

	// Another node detecting the same address: ours fails and stays,
	// tentative and marked.
	deliver(d.get(), in6addr_any, solicited_node(a), 255, msg, len, PACKET_MULTICAST);
	ktest_wait_until([&] {
		SpinLockBhGuard g(ifp->lock);
		return (ifp->flags & ADDRF_DADFAILED) != 0;
	});
	KT_EXPECT(ifp->flags & ADDRF_TENTATIVE);
	KT_EXPECT(ipv6_chk_addr(&init_net, &a, nullptr, 0) == 0);
	// A second report for the same run is ignored.
	deliver(d.get(), in6addr_any, solicited_node(a), 255, msg, len, PACKET_MULTICAST);
	in6_ifa_put(ifp);
}

namespace {

// A router advertisement from src: hop limit, router lifetime, the
// retransmission timer, then a prefix option and an MTU option.
unsigned int ra_message(u8 *buf, u8 hop_limit, u16 lifetime, u32 retrans_ms, const struct in6_addr &prefix,
			u8 plen, u32 valid, u32 prefered, u32 mtu)
{
	memset(buf, 0, 16 + 8 + 32 + 8);
	buf[0] = NDISC_ROUTER_ADVERTISEMENT;
	buf[4] = hop_limit;
	buf[6] = static_cast<u8>(lifetime >> 8);
	buf[7] = static_cast<u8>(lifetime);
	const u32 rt = htonl(retrans_ms);
	memcpy(buf + 12, &rt, 4);
	u8 *o = buf + 16;
	o[0] = ND_OPT_SOURCE_LL_ADDR;
	o[1] = 1;
	memcpy(o + 2, PEER_MAC, 6);
	o += 8;
	o[0] = ND_OPT_PREFIX_INFO;
	o[1] = 4;
	o[2] = plen;
	o[3] = 0xC0; // on-link, autonomous
	const u32 v = htonl(valid), p = htonl(prefered);
	memcpy(o + 4, &v, 4);
	memcpy(o + 8, &p, 4);
	memcpy(o + 16, &prefix, 16);
	o += 32;
	o[0] = ND_OPT_MTU;
	o[1] = 1;
	const u32 m = htonl(mtu);
	memcpy(o + 4, &m, 4);
	return 16 + 8 + 32 + 8;
}

// The address of prefix with the device's hardware identifier.
struct in6_addr slaac_address(const struct in6_addr &prefix, struct net_device *dev)
{
	struct in6_addr a = prefix;
	ipv6_generate_eui64(a.s6_addr + 8, dev);
	return a;
}

bool has_temporary_of(struct inet6_dev *idev, const struct in6_addr &prefix)
{
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ift;
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		if (!memcmp(ift->addr.s6_addr, prefix.s6_addr, 8) && ift->ifpub)
			return true;
	}
	return false;
}

} // namespace

KTEST(ipv6_ndisc_rcv, a_router_advertisement_gives_a_default_route_an_address_and_a_temporary_one)
{
	NdDevice d;
	KT_ASSERT(d.get() && d.idev());
	struct inet6_dev *idev = d.idev();
	idev->cnf.use_tempaddr = 2;
	const int hop_limit_before = idev->cnf.hop_limit;
	const struct in6_addr router = a6(0xFE80, 0, 0, 0x75D1);
	const struct in6_addr all_nodes = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	const struct in6_addr prefix = a6(0x2001, 0xDB8, 0, 0);
	const struct in6_addr other_prefix = a6(0x2001, 0xDB9, 0, 0);

	u8 msg[128];
	// Hop limit 32 (below the device's), retransmission 50 ms, an MTU of
	// 1279 (ignored).
	unsigned int len = ra_message(msg, 32, 1800, 50, prefix, 64, 3600, 1800, 1279);
	deliver(d.get(), router, all_nodes, 255, msg, len, PACKET_MULTICAST);

	struct rt6_info *rt = rt6_get_dflt_router(&router, d.get());
	KT_ASSERT(rt);
	KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_HOPLIMIT), 32u);
	KT_EXPECT(rt->rt6i_flags & RT6F_EXPIRES);
	ip6_rt_put(rt);
	KT_EXPECT_EQ(idev->cnf.hop_limit, hop_limit_before);
	KT_EXPECT_EQ(neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME), HZ / 10);
	KT_EXPECT_EQ(idev->cnf.mtu6, 1500);

	struct neighbour *n = lookup(d.get(), router);
	KT_ASSERT(n);
	KT_EXPECT(n->flags & NTF_ROUTER);
	KT_EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
	neigh_release(n);

	const struct in6_addr pub = slaac_address(prefix, d.get());
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &pub, d.get(), 1);
	KT_ASSERT(ifp);
	KT_EXPECT(ifp->flags & ADDRF_MANAGETEMPADDR);
	KT_EXPECT_EQ(ifp->valid_lft, 3600u);
	KT_EXPECT_EQ(ifp->prefered_lft, 1800u);
	KT_EXPECT(has_temporary_of(idev, prefix));
	// The public address completes its detection and becomes usable.
	ktest_wait_until([&] { return ipv6_chk_addr(&init_net, &pub, nullptr, 0) != 0; });

	// A lifetime of 60 s cannot cut the hour left below it.
	len = ra_message(msg, 0, 1800, 0, prefix, 64, 60, 30, 1400);
	deliver(d.get(), router, all_nodes, 255, msg, len, PACKET_MULTICAST);
	KT_EXPECT(ifp->valid_lft >= 3590u && ifp->valid_lft <= 3600u);
	KT_EXPECT_EQ(ifp->prefered_lft, 30u);
	KT_EXPECT_EQ(idev->cnf.mtu6, 1400);
	in6_ifa_put(ifp);

	// A preferred lifetime above the valid one: the prefix is refused.
	len = ra_message(msg, 0, 1800, 0, other_prefix, 64, 5, 10, 1500);
	deliver(d.get(), router, all_nodes, 255, msg, len, PACKET_MULTICAST);
	const struct in6_addr refused = slaac_address(other_prefix, d.get());
	KT_EXPECT(ipv6_get_ifaddr(&init_net, &refused, d.get(), 1) == nullptr);

	// A hop limit of 254 changes nothing; router lifetime 0 removes the route.
	len = ra_message(msg, 0, 0, 0, prefix, 64, 3600, 1800, 1500);
	deliver(d.get(), router, all_nodes, 254, msg, len, PACKET_MULTICAST);
	rt = rt6_get_dflt_router(&router, d.get());
	KT_EXPECT(rt != nullptr);
	if (rt)
		ip6_rt_put(rt);
	deliver(d.get(), router, all_nodes, 255, msg, len, PACKET_MULTICAST);
	KT_EXPECT(rt6_get_dflt_router(&router, d.get()) == nullptr);
}

namespace {

// The temporary addresses from prefix: how many, and whether the oldest is
// deprecated. The newest is first on the list.
struct Temporaries {
	int count;
	bool oldest_deprecated;
};
Temporaries temporaries_of(struct inet6_dev *idev, const struct in6_addr &prefix)
{
	Temporaries t{0, false};
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ift;
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		if (memcmp(ift->addr.s6_addr, prefix.s6_addr, 8))
			continue;
		t.count++;
		t.oldest_deprecated = (ift->flags & ADDRF_DEPRECATED) != 0;
	}
	return t;
}

} // namespace

KTEST(ipv6_ndisc_rcv, a_temporary_address_is_renewed_before_it_deprecates)
{
	NdDevice d;
	KT_ASSERT(d.get() && d.idev());
	struct inet6_dev *idev = d.idev();
	// Preferred for 14 s; the renewal comes regen_max_retry (10) x one
	// probe x 1 s = 10 s before that.
	idev->cnf.use_tempaddr = 2;
	idev->cnf.temp_prefered_lft = 14;
	idev->cnf.max_desync_factor = 0;
	idev->cnf.dad_transmits = 1;
	idev->cnf.regen_max_retry = 10;
	neigh_var_set(idev->nd_parms, NEIGH_VAR_RETRANS_TIME, HZ);
	const struct in6_addr router = a6(0xFE80, 0, 0, 0x75E1);
	const struct in6_addr all_nodes = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	const struct in6_addr prefix = a6(0x2001, 0xDBA, 0, 0);
	u8 msg[128];
	const unsigned int len = ra_message(msg, 0, 0, 0, prefix, 64, 3600, 1800, 1500);
	deliver(d.get(), router, all_nodes, 255, msg, len, PACKET_MULTICAST);
	KT_ASSERT_EQ(temporaries_of(idev, prefix).count, 1);

	// The lifetime check, pulled forward until it renews the address: a
	// second one comes while the first is still preferred.
	ktest_wait_until([&] {
		addrconf_verify();
		return temporaries_of(idev, prefix).count >= 2;
	});
	const Temporaries t = temporaries_of(idev, prefix);
	KT_EXPECT_EQ(t.count, 2);
	KT_EXPECT(!t.oldest_deprecated);
}
