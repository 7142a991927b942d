// The IPv6 neighbour cache's entries: multicast keys mapped to their link
// addresses, loopback entries needing no resolution, and Ethernet
// neighbours left to solicitation. Discovery messages go out as the
// namespace's discovery socket, whose label the security module gives
// their flows.
#include <varno/err.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/scope_exit.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/etherdevice.h>
#include <varno/ktest_kthread.h>
#include <varno/netns_ipv6.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <uapi/varno/if_ether.h>


KTEST(ipv6_ndisc, multicast_keys_map_and_loopback_needs_no_resolution)
{
	struct net_device *dev = alloc_netdev(0, "i6n%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}

	// ff02::1:ff00:1 on Ethernet is 33:33:ff:00:00:01.
	constexpr struct in6_addr solicited = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 1}}};
	char ha[32] = {};
	KT_EXPECT_EQ(ndisc_mc_map(&solicited, ha, dev, 0), 0);
	const u8 want[6] = {0x33, 0x33, 0xFF, 0x00, 0x00, 0x01};
	KT_EXPECT_EQ(memcmp(ha, want, 6), 0);

	struct neighbour *n = __neigh_create(&nd_tbl, &solicited, dev, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT(n->nud_state & NUD_NOARP);
	KT_EXPECT_EQ(memcmp(n->ha, want, 6), 0);
	neigh_release(n);

	// A unicast neighbour on Ethernet waits for solicitation.
	constexpr struct in6_addr peer = {{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22}}};
	n = __neigh_create(&nd_tbl, &peer, dev, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT(!(n->nud_state & NUD_VALID));
	KT_EXPECT(n->ops->solicit != nullptr);
	neigh_release(n);

	// On loopback the entry is its own address, local.
	struct net_device *lo = init_net.loopback_dev;
	n = __neigh_create(&nd_tbl, &in6addr_loopback, lo, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT(n->nud_state & NUD_NOARP);
	KT_EXPECT_EQ(n->type, RTN_LOCAL);
	neigh_release(n);

	// A device without IPv6 state gets no entry.
	struct net_device *bare = alloc_netdev(0, "i6m%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(bare);
	bare->mtu = 1000; // below the IPv6 minimum: no IPv6 record
	if (register_netdev(bare) == 0) {
		KT_EXPECT(IS_ERR(__neigh_create(&nd_tbl, &peer, bare, true)));
		unregister_netdev(bare);
	}
	free_netdev(bare);

	unregister_netdev(dev);
	free_netdev(dev);
}

namespace {

// What the capturing device saw of the first solicitation and the first
// listener report it was given.
struct SeenMessage {
	bool seen;
	struct sock *owner;
	u8 hop_limit;
};
DEFINE_SPINLOCK(seen_lock); // seen_ns, seen_mld
SeenMessage seen_ns, seen_mld;

netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *)
{
	if (skb->protocol == htons(ETH_P_IPV6) && skb_headlen(skb) >= ETH_HLEN + 40 + 8 + 8) {
		const u8 *ip = skb->data + ETH_HLEN;
		// Discovery messages follow the header; listener reports follow
		// an 8-byte hop-by-hop header.
		const u8 type = ip[6] == 58 ? ip[40] : ip[6] == 0 && ip[40] == 58 ? ip[48] : 0;
		SpinLockIrqSaveGuard g(seen_lock);
		SeenMessage *slot = type == 135 ? &seen_ns : type == 143 ? &seen_mld : nullptr;
		if (slot && !slot->seen)
			*slot = {true, skb->sk, ip[7]};
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

SeenMessage seen(const SeenMessage &which)
{
	SpinLockIrqSaveGuard g(seen_lock);
	return which;
}

} // namespace

KTEST(ipv6_ndisc, messages_go_out_as_the_namespace_discovery_sockets)
{
	{
		SpinLockIrqSaveGuard g(seen_lock);
		seen_ns = seen_mld = {};
	}
	struct net_device *dev = alloc_netdev(0, "i6s%d", ktest_netdev::xmit_dev_setup<capture_xmit>);
	KT_ASSERT(dev);
	const u8 mac[6] = {2, 0, 0, 0, 0x76, 0x51};
	memcpy(dev->dev_addr, mac, sizeof(mac));
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}
	// The link-local address's duplicate address probe, then the
	// listener report sent once it stands.
	ktest_wait_until([] { return seen(seen_ns).seen && seen(seen_mld).seen; });
	struct sock *ndisc_sk = init_net.ipv6->ndisc_sk;
	struct sock *igmp_sk = init_net.ipv6->igmp_sk;
	KT_ASSERT(ndisc_sk && igmp_sk);
	const SeenMessage ns = seen(seen_ns), mld = seen(seen_mld);
	KT_EXPECT(ns.owner == ndisc_sk);
	KT_EXPECT_EQ(ns.hop_limit, 255);
	// Multicast loop-back off: the host never hears its own probe.
	KT_EXPECT(!sk_mc_loop(ndisc_sk));
	KT_EXPECT(mld.owner == igmp_sk);
	KT_EXPECT_EQ(mld.hop_limit, 1);

	unregister_netdev(dev);
	free_netdev(dev);
}

namespace {

// Flows the test's security module was asked to label for the discovery
// socket. Sends run in any context: the count is atomic.
int ndisc_classified;

void count_ndisc_classified(struct sock *sk, u32 *secid)
{
	if (sk && sk == init_net.ipv6->ndisc_sk)
		__atomic_fetch_add(&ndisc_classified, 1, __ATOMIC_RELAXED);
	*secid = 0;
}

} // namespace

KTEST(ipv6_ndisc, a_solicitations_flow_is_labelled_by_the_discovery_socket)
{
	struct net_device *dev = alloc_netdev(0, "i6c%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	const u8 mac[6] = {2, 0, 0, 0, 0x76, 0x52};
	memcpy(dev->dev_addr, mac, sizeof(mac));
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	ScopeExit remove([dev] {
		unregister_netdev(dev);
		free_netdev(dev);
	});
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}
	KT_ASSERT(init_net.ipv6->ndisc_sk);
	static struct security_operations ops = {.name = "ndisc_kt"};
	ops.sk_getsecid = count_ndisc_classified;
	if (register_security(&ops))
		KT_SKIP("another security module is active");
	ScopeExit unregister([] { reset_security_ops(); });

	__atomic_store_n(&ndisc_classified, 0, __ATOMIC_RELAXED);
	// A solicitation for fe80::33 from fe80::1 to its solicited-node
	// group: routed for this send alone, so its flow is built here.
	constexpr struct in6_addr target = {{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x33}}};
	constexpr struct in6_addr source = {{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};
	constexpr struct in6_addr group = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0x33}}};
	ndisc_send_ns(dev, nullptr, &target, &group, &source);
	KT_EXPECT(__atomic_load_n(&ndisc_classified, __ATOMIC_RELAXED) >= 1);
}
