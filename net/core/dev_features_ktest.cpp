// Offload feature negotiation on registered devices: what registration
// settles, a feature dropped by a lower device reaching the device above it
// with one announcement each, a driver refusing a set; and a frame handed
// from one device's transmit to another's receive, scrubbed on the way,
// dropped when the receiver is down or the frame too big.
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/completion.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

namespace {

constexpr netdev_features_t OFFLOADS = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;

// A test device whose driver may adjust and refuse feature sets.
struct FeaturePriv {
	int set_result;     // what ndo_set_features answers
	int set_calls;
	int uninit_calls;
};

FeaturePriv *priv_of(struct net_device *dev) { return static_cast<FeaturePriv *>(netdev_priv(dev)); }

using ktest_netdev::swallow_xmit;

int count_set_features(struct net_device *dev, netdev_features_t)
{
	priv_of(dev)->set_calls++;
	return priv_of(dev)->set_result;
}

void count_uninit(struct net_device *dev) { priv_of(dev)->uninit_calls++; }

// A device above others offers what the devices below it offer.
netdev_features_t upper_fix_features(struct net_device *dev, netdev_features_t features)
{
	const netdev_features_t mask = features;
	features &= ~NETIF_F_ONE_FOR_ALL;
	features |= NETIF_F_ALL_FOR_ALL;
	struct list_head *iter = &dev->adj_list.lower;
	while (struct net_device *lower = netdev_lower_get_next(dev, &iter))
		features = netdev_increment_features(features, lower->features, mask);
	return features;
}

const struct net_device_ops plain_ops = {
	.ndo_uninit = count_uninit,
	.ndo_start_xmit = swallow_xmit,
	.ndo_set_features = count_set_features,
};

const struct net_device_ops upper_ops = {
	.ndo_start_xmit = swallow_xmit,
	.ndo_fix_features = upper_fix_features,
};

void plain_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &plain_ops;
}

void upper_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &upper_ops;
}

struct net_device *new_device(const char *name, void (*setup)(struct net_device *), netdev_features_t hw,
			      netdev_features_t features)
{
	struct net_device *dev = alloc_netdev(sizeof(FeaturePriv), name, setup);
	if (!dev)
		return nullptr;
	const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x5e, 0x01};
	memcpy(dev->dev_addr, addr, ETH_ALEN);
	dev->hw_features = hw;
	dev->features = features;
	return dev;
}

using ktest_netdev::remove_device;

// Counts NETDEV_FEAT_CHANGE per device and, like a master would, lets the
// device above follow the devices below it.
struct FeatureWatch {
	struct notifier_block nb;
	struct net_device *lower[2];
	struct net_device *upper;
	int lower_events[2];
	int upper_events;
	int other_devices_events;
};

FeatureWatch watch;

int watch_features(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (event != NETDEV_FEAT_CHANGE)
		return NOTIFY_DONE;
	if (dev == watch.upper) {
		watch.upper_events++;
		return NOTIFY_DONE;
	}
	for (int i = 0; i < 2; i++) {
		if (dev == watch.lower[i]) {
			watch.lower_events[i]++;
			if (watch.upper)
				netdev_update_features(watch.upper);
			return NOTIFY_DONE;
		}
	}
	watch.other_devices_events++;
	return NOTIFY_DONE;
}

void drop_wanted(struct net_device *dev, netdev_features_t bits)
{
	RtnlGuard rtnl;
	dev->wanted_features &= ~bits;
	netdev_update_features(dev);
}

} // namespace

KTEST(netdev, registration_settles_features_by_the_dependency_rules)
{
	struct Case {
		const char *name;
		netdev_features_t hw, features;
		netdev_features_t on, off;
		int set_calls; // the driver is asked only when the rules change the set
	};
	static constexpr Case cases[] = {
		{"TSO without scatter-gather", NETIF_F_TSO, NETIF_F_TSO | NETIF_F_HW_CSUM, NETIF_F_HW_CSUM | NETIF_F_GRO,
		 NETIF_F_TSO | NETIF_F_GSO, 1},
		{"mixed checksums", 0, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_TSO,
		 NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GSO | NETIF_F_GRO, NETIF_F_IP_CSUM, 1},
		{"consistent set", OFFLOADS, OFFLOADS, OFFLOADS | NETIF_F_GSO | NETIF_F_GRO, NETIF_F_NOCACHE_COPY, 0},
	};
	watch = {};
	watch.nb.notifier_call = watch_features;
	KT_ASSERT_EQ(register_netdevice_notifier(&watch.nb), 0);
	for (const Case &c : cases) {
		struct net_device *dev = new_device("ktfeat%d", plain_setup, c.hw, c.features);
		KT_ASSERT(dev);
		KT_ASSERT_EQ(register_netdev(dev), 0);
		KT_EXPECT_EQ(dev->features & c.on, c.on);
		KT_EXPECT_EQ(dev->features & c.off, 0ULL);
		KT_EXPECT_EQ(dev->hw_features & (NETIF_F_SOFT_FEATURES | NETIF_F_NOCACHE_COPY),
			     NETIF_F_SOFT_FEATURES | NETIF_F_NOCACHE_COPY);
		KT_EXPECT_EQ(dev->wanted_features, (c.features | NETIF_F_SOFT_FEATURES) & (c.hw | NETIF_F_SOFT_FEATURES));
		KT_EXPECT(dev->vlan_features & NETIF_F_HIGHDMA);
		KT_EXPECT(dev->hw_enc_features & NETIF_F_SG);
		KT_EXPECT(dev->mpls_features & NETIF_F_SG);
		// Registration announces no feature change, whatever the driver did.
		KT_EXPECT_EQ(priv_of(dev)->set_calls, c.set_calls);
		remove_device(dev);
	}
	KT_EXPECT_EQ(watch.other_devices_events, 0);
	unregister_netdevice_notifier(&watch.nb);

	// The loopback device may not turn on cache-bypassing copies.
	struct net_device *lo = init_net.loopback_dev;
	KT_EXPECT(lo->features & NETIF_F_GSO);
	KT_EXPECT(!(lo->hw_features & NETIF_F_NOCACHE_COPY));

	// A device that filters VLAN tags but cannot be told which is refused,
	// and its driver undoes its set-up.
	struct net_device *vlan = new_device("ktfvlan%d", plain_setup, 0, NETIF_F_HW_VLAN_CTAG_FILTER);
	KT_ASSERT(vlan);
	KT_EXPECT_EQ(register_netdev(vlan), -EINVAL);
	KT_EXPECT_EQ(vlan->reg_state, NETREG_UNINITIALIZED);
	KT_EXPECT_EQ(priv_of(vlan)->uninit_calls, 1);
	free_netdev(vlan);
}

KTEST(netdev, feature_dropped_below_reaches_the_device_above_with_one_event_each)
{
	struct net_device *a = new_device("ktflow%d", plain_setup, OFFLOADS, OFFLOADS);
	struct net_device *b = new_device("ktflow%d", plain_setup, OFFLOADS, OFFLOADS);
	struct net_device *up = new_device("ktfup%d", upper_setup, OFFLOADS, OFFLOADS);
	KT_ASSERT(a && b && up);
	KT_ASSERT_EQ(register_netdev(a), 0);
	KT_ASSERT_EQ(register_netdev(b), 0);
	KT_ASSERT_EQ(register_netdev(up), 0);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(netdev_upper_dev_link(a, up), 0);
		KT_ASSERT_EQ(netdev_upper_dev_link(b, up), 0);
		netdev_update_features(up);
	}
	KT_EXPECT_EQ(up->features & OFFLOADS, OFFLOADS);
	// Only while every device below has it.
	KT_EXPECT(!(up->features & NETIF_F_NOCACHE_COPY));

	watch = {};
	watch.nb.notifier_call = watch_features;
	watch.lower[0] = a;
	watch.lower[1] = b;
	watch.upper = up;
	KT_ASSERT_EQ(register_netdevice_notifier(&watch.nb), 0);

	// One device below still segments: the device above keeps TSO.
	drop_wanted(a, NETIF_F_TSO);
	KT_EXPECT(!(a->features & NETIF_F_TSO));
	KT_EXPECT_EQ(watch.lower_events[0], 1);
	KT_EXPECT_EQ(watch.upper_events, 0);
	KT_EXPECT(up->features & NETIF_F_TSO);

	// The last one stops: so does the device above, announced once.
	drop_wanted(b, NETIF_F_TSO);
	KT_EXPECT_EQ(watch.lower_events[1], 1);
	KT_EXPECT_EQ(watch.upper_events, 1);
	KT_EXPECT(!(up->features & NETIF_F_TSO));
	KT_EXPECT_EQ(up->features & (NETIF_F_SG | NETIF_F_HW_CSUM), NETIF_F_SG | NETIF_F_HW_CSUM);

	// Scatter-gather gone below takes software segmentation with it on
	// that device by the dependency rules.
	drop_wanted(a, NETIF_F_SG);
	KT_EXPECT(!(a->features & (NETIF_F_SG | NETIF_F_GSO)));
	KT_EXPECT_EQ(watch.lower_events[0], 2);
	KT_EXPECT(up->features & NETIF_F_SG);

	// Asking again for what is already there announces nothing.
	{
		RtnlGuard rtnl;
		netdev_update_features(up);
		netdev_update_features(a);
	}
	KT_EXPECT_EQ(watch.lower_events[0], 2);
	KT_EXPECT_EQ(watch.upper_events, 1);
	// A forced change announces even an unchanged set.
	{
		RtnlGuard rtnl;
		netdev_change_features(up);
	}
	KT_EXPECT_EQ(watch.upper_events, 2);
	KT_EXPECT_EQ(watch.other_devices_events, 0);

	unregister_netdevice_notifier(&watch.nb);
	{
		RtnlGuard rtnl;
		netdev_upper_dev_unlink(a, up);
		netdev_upper_dev_unlink(b, up);
	}
	remove_device(up);
	remove_device(a);
	remove_device(b);
}

KTEST(netdev, driver_refusing_a_feature_set_keeps_the_old_one)
{
	struct Case {
		const char *name;
		int set_result;
		bool core_stores;
		int update_result;
	};
	static constexpr Case cases[] = {
		{"driver accepts, core stores", 0, true, 1},
		{"driver stored it itself", 1, false, 1},
		{"driver refuses", -EIO, false, -1},
	};
	for (const Case &c : cases) {
		struct net_device *dev = new_device("ktfset%d", plain_setup, OFFLOADS, OFFLOADS);
		KT_ASSERT(dev);
		KT_ASSERT_EQ(register_netdev(dev), 0);
		const netdev_features_t before = dev->features;
		priv_of(dev)->set_result = c.set_result;
		{
			RtnlGuard rtnl;
			dev->wanted_features &= ~NETIF_F_TSO;
			KT_EXPECT_EQ(__netdev_update_features(dev), c.update_result);
		}
		KT_EXPECT_EQ(dev->features, c.core_stores ? before & ~NETIF_F_TSO : before);
		remove_device(dev);
	}
}

KTEST(netdev, disabling_lro_reaches_the_device_below_a_macvlan)
{
	struct net_device *lower = new_device("ktlro%d", plain_setup, NETIF_F_LRO, NETIF_F_LRO);
	struct net_device *upper = new_device("ktlru%d", upper_setup, 0, 0);
	KT_ASSERT(lower && upper);
	upper->priv_flags |= IFF_MACVLAN;
	KT_ASSERT_EQ(register_netdev(lower), 0);
	KT_ASSERT_EQ(register_netdev(upper), 0);
	KT_EXPECT(lower->features & NETIF_F_LRO);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(netdev_upper_dev_link(lower, upper), 0);
		dev_disable_lro(upper);
		KT_EXPECT(!(lower->features & NETIF_F_LRO));
		KT_EXPECT(!(lower->wanted_features & NETIF_F_LRO));
		netdev_upper_dev_unlink(lower, upper);
	}
	remove_device(upper);
	remove_device(lower);
}

namespace {

constexpr u16 FORWARD_PROTO = 0x88B7;

struct ForwardCatcher {
	struct packet_type pt;
	struct completion got;
	int count;
	unsigned int len;
};
ForwardCatcher forward_catcher;

int catch_forwarded(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	forward_catcher.count++;
	forward_catcher.len = skb->len;
	kfree_skb(skb);
	complete(&forward_catcher.got);
	return NET_RX_SUCCESS;
}

int released;
void count_release(struct sk_buff *) { released++; }

// A frame as the sending side leaves it: stamped, labelled, marked and
// charged to a sender (the destructor stands for its socket).
struct sk_buff *sent_frame(struct net_device *from, const struct net_device *to, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + payload + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memset(skb_put(skb, payload), 0x3c, payload);
	skb->dev = from;
	from->header_ops->create(skb, from, FORWARD_PROTO, to->dev_addr, nullptr, skb->len);
	skb->tstamp = 12345;
	skb->pkt_type = PACKET_OUTGOING;
	skb->ignore_df = 1;
	skb->skb_iif = 7;
	skb->secmark = 5;
	skb->mark = 9;
	skb->destructor = count_release;
	return skb;
}

void set_up(struct net_device *dev, bool up)
{
	RtnlGuard rtnl;
	dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP);
}

} // namespace

KTEST(netdev, forwarded_frame_is_scrubbed_and_crosses_namespaces_without_its_owner)
{
	struct net_device *from = new_device("ktfwa%d", plain_setup, 0, 0);
	struct net_device *to = new_device("ktfwb%d", plain_setup, 0, 0);
	KT_ASSERT(from && to);
	to->dev_addr[5] = 0x02;
	KT_ASSERT_EQ(register_netdev(from), 0);
	KT_ASSERT_EQ(register_netdev(to), 0);
	set_up(to, true);

	// Same namespace: the owner and the mark stay.
	released = 0;
	struct sk_buff *skb = sent_frame(from, to, 100);
	KT_ASSERT(skb);
	KT_ASSERT_EQ(__dev_forward_skb(to, skb), 0);
	KT_EXPECT(skb->dev == to);
	KT_EXPECT_EQ(skb->protocol, htons(FORWARD_PROTO));
	KT_EXPECT_EQ(skb->len, 100U);
	KT_EXPECT_EQ(skb->pkt_type, PACKET_HOST);
	KT_EXPECT_EQ(skb->tstamp, 0);
	KT_EXPECT_EQ(skb->ignore_df, 0);
	KT_EXPECT_EQ(skb->skb_iif, 0);
	KT_EXPECT_EQ(skb->secmark, 0U);
	KT_EXPECT(!skb_dst(skb));
	KT_EXPECT_EQ(skb->mark, 9U);
	KT_EXPECT(skb->destructor == count_release);
	KT_EXPECT_EQ(released, 0);
	kfree_skb(skb);
	KT_EXPECT_EQ(released, 1);

	// Another namespace: the owner lets go at once and the mark goes.
	struct net *ns = copy_net_ns(0x40000000UL, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(ns));
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_change_net_namespace(to, ns, nullptr), 0);
	}
	set_up(to, true);
	released = 0;
	skb = sent_frame(from, to, 100);
	KT_ASSERT(skb);
	KT_ASSERT_EQ(__dev_forward_skb(to, skb), 0);
	KT_EXPECT_EQ(released, 1);
	KT_EXPECT(!skb->destructor);
	KT_EXPECT_EQ(skb->mark, 0U);
	KT_EXPECT_EQ(skb->pkt_type, PACKET_HOST);
	kfree_skb(skb);
	KT_EXPECT_EQ(released, 1);

	// The whole hand-over reaches the receiving device's handlers.
	forward_catcher = {};
	forward_catcher.pt.type = htons(FORWARD_PROTO);
	forward_catcher.pt.dev = to;
	forward_catcher.pt.func = catch_forwarded;
	init_completion(&forward_catcher.got);
	dev_add_pack(&forward_catcher.pt);
	skb = sent_frame(from, to, 60);
	KT_ASSERT(skb);
	{
		BottomHalvesOff bh;
		KT_EXPECT_EQ(dev_forward_skb(to, skb), NET_RX_SUCCESS);
	}
	wait_for_completion(&forward_catcher.got);
	KT_EXPECT_EQ(forward_catcher.count, 1);
	KT_EXPECT_EQ(forward_catcher.len, 60U);
	dev_remove_pack(&forward_catcher.pt);

	remove_device(to);
	put_net(ns);
	remove_device(from);
}

KTEST(netdev, forward_drops_when_the_receiver_is_down_or_the_frame_too_big)
{
	struct net_device *from = new_device("ktfwc%d", plain_setup, 0, 0);
	struct net_device *to = new_device("ktfwd%d", plain_setup, 0, 0);
	KT_ASSERT(from && to);
	KT_ASSERT_EQ(register_netdev(from), 0);
	KT_ASSERT_EQ(register_netdev(to), 0);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_set_mtu(to, 1000), 0);
	}
	struct Case {
		const char *name;
		bool up;
		unsigned int payload; // after the 14-byte header
		u16 gso_size;
		int result;
	};
	// Room: the MTU, the link header and one VLAN tag.
	static constexpr Case cases[] = {
		{"receiver down", false, 100, 0, NET_RX_DROP},
		{"fits", true, 100, 0, 0},
		{"a full tagged frame", true, 1004, 0, 0},
		{"one byte more", true, 1005, 0, NET_RX_DROP},
		{"too big but to be segmented", true, 3000, 1000, 0},
	};
	for (const Case &c : cases) {
		set_up(to, c.up);
		const long dropped_before = atomic_long_read(&to->rx_dropped);
		released = 0;
		struct sk_buff *skb = sent_frame(from, to, c.payload);
		KT_ASSERT(skb);
		skb_shinfo(skb)->gso_size = c.gso_size;
		KT_EXPECT_EQ(is_skb_forwardable(to, skb), c.result == 0);
		KT_EXPECT_EQ(__dev_forward_skb(to, skb), c.result);
		if (c.result == 0) {
			KT_EXPECT_EQ(atomic_long_read(&to->rx_dropped), dropped_before);
			kfree_skb(skb);
		} else {
			// Counted and freed.
			KT_EXPECT_EQ(atomic_long_read(&to->rx_dropped), dropped_before + 1);
		}
		KT_EXPECT_EQ(released, 1);
	}
	remove_device(to);
	remove_device(from);
}
