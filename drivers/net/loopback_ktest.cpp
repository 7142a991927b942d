// The loopback device hands what it sends to the backlog: a route the
// sender attached without a reference must hold one by then.
#include <varno/completion.h>
#include <varno/dst.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// A local experimental EtherType: no protocol of the system claims it.
constexpr u16 TEST_PROTO = 0x88B5;

struct RouteCatcher {
	struct packet_type pt;
	struct completion got;
	int count;
	bool has_route;
	bool route_unreferenced;
};

RouteCatcher route_catcher;

int catch_route(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	route_catcher.count++;
	route_catcher.has_route = skb_dst(skb) != nullptr;
	route_catcher.route_unreferenced = skb_dst_is_noref(skb);
	kfree_skb(skb);
	complete(&route_catcher.got);
	return NET_RX_SUCCESS;
}

} // namespace

KTEST(loopback, received_packet_holds_a_reference_on_the_route_it_was_sent_with)
{
	struct dst_entry *route = ktest_loopback_route(&init_net);
	KT_ASSERT(route);
	struct net_device *lo = init_net.loopback_dev;
	route_catcher = {};
	ktest_netdev::catch_frames(route_catcher, TEST_PROTO, lo, catch_route);
	struct sk_buff *skb = alloc_skb(ETH_HLEN + 64 + 16, GFP_KERNEL);
	if (skb) {
		skb_reserve(skb, 16 + ETH_HLEN);
		memset(skb_put(skb, 64), 0x5a, 64);
		skb_reset_network_header(skb);
		skb->dev = lo;
		skb->protocol = htons(TEST_PROTO);
		lo->header_ops->create(skb, lo, TEST_PROTO, lo->dev_addr, nullptr, skb->len);
		RcuReadGuard rcu;
		skb_dst_set_noref(skb, route);
		KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
	}
	if (skb)
		wait_for_completion(&route_catcher.got);
	dev_remove_pack(&route_catcher.pt);
	dst_release(route);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(route_catcher.count, 1);
	KT_EXPECT(route_catcher.has_route);
	KT_EXPECT(!route_catcher.route_unreferenced);
}
