// The cost of one IPv6 neighbour resolution, asked for by name
// (ktest=ndisc_bench.neighbour_resolution) and printed, never judged: under
// QEMU's -icount the time-stamp counter advances one tick per guest
// instruction, so a delta counts instructions. One resolution is the
// multicast solicitation built and sent for a new entry, and the solicited
// advertisement received that makes the entry reachable.
#include <asm/timex.h>
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/if_inet6.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_netdev.h>
#include <varno/ndisc.h>
#include <varno/ndisc_options.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <uapi/varno/if_ether.h>

#include "addrconf_internal.h"

namespace {

constexpr int resolutions = 200;

struct in6_addr target_of(int i)
{
	struct in6_addr a{};
	a.s6_addr[0] = 0xFE;
	a.s6_addr[1] = 0x80;
	a.s6_addr[14] = static_cast<u8>(i >> 8);
	a.s6_addr[15] = static_cast<u8>(i);
	a.s6_addr[13] = 0x75;
	return a;
}

// The solicited advertisement of target, as ICMPv6 receive hands it over.
struct sk_buff *advertisement(struct net_device *dev, const struct in6_addr &target, const struct in6_addr &to)
{
	constexpr unsigned int len = 24 + 8;
	struct sk_buff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40));
	memset(h, 0, sizeof(*h));
	h->version = 6;
	h->payload_len = htons(len);
	h->nexthdr = 58;
	h->hop_limit = 255;
	h->saddr = target;
	h->daddr = to;
	u8 *m = skb_put(skb, len);
	memset(m, 0, len);
	m[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
	m[4] = ND_NA_SOLICITED | ND_NA_OVERRIDE;
	memcpy(m + 8, &target, 16);
	m[24] = ND_OPT_TARGET_LL_ADDR;
	m[25] = 1;
	const u8 mac[6] = {2, 0, 0, 0x75, static_cast<u8>(target.s6_addr[14]), target.s6_addr[15]};
	memcpy(m + 26, mac, 6);
	skb_set_transport_header(skb, 40);
	skb_pull(skb, 40);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

} // namespace

KTEST_MANUAL(ndisc_bench, neighbour_resolution)
{
	struct net_device *dev = alloc_netdev(0, "i6b%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	const u8 mac[6] = {2, 0, 0, 0x75, 0, 1};
	memcpy(dev->dev_addr, mac, 6);
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}
	// A usable link-local source for the solicitations.
	struct in6_addr ll{};
	ll.s6_addr[0] = 0xFE;
	ll.s6_addr[1] = 0x80;
	ll.s6_addr[15] = 1;
	struct inet6_dev *idev = in6_dev_get(dev);
	KT_ASSERT(idev);
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &ll, nullptr, 64, IFSCOPE_LINK, ADDRF_NODAD | ADDRF_PERMANENT,
						 INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6);
	KT_ASSERT(!IS_ERR(ifp));
	addrconf_dad_start(ifp);
	ktest_wait_until([&] { return ipv6_chk_addr(&init_net, &ll, dev, 0) != 0; });

	u64 total = 0;
	int resolved = 0;
	const int ucast = neigh_var(idev->nd_parms, NEIGH_VAR_UCAST_PROBES);
	for (int i = 0; i < resolutions; i++) {
		const struct in6_addr target = target_of(i + 2);
		struct neighbour *n = neigh_create(&nd_tbl, &target, dev);
		if (IS_ERR(n) || !n)
			continue;
		struct sk_buff *na = advertisement(dev, target, ll);
		if (!na) {
			neigh_release(n);
			continue;
		}
		// An entry that starts resolving has used up its unicast probes:
		// its first solicitation goes to the solicited-node group.
		atomic_set(&n->probes, ucast);
		const u64 start = get_cycles();
		n->ops->solicit(n, nullptr);
		ndisc_rcv(na);
		total += get_cycles() - start;
		kfree_skb(na);
		if (n->nud_state & NUD_REACHABLE)
			resolved++;
		neigh_release(n);
	}
	KT_EXPECT_EQ(resolved, resolutions);
	in6_ifa_put(ifp);
	in6_dev_put(idev);
	unregister_netdev(dev);
	free_netdev(dev);
	printk("bench: one IPv6 neighbour resolution (solicitation sent, advertisement received): %llu instructions\n",
	       static_cast<unsigned long long>(total / resolutions));
}
