// The VLAN support of the core: the lookup over a real device's table,
// VLAN id filters counted per id with a driver that programs or refuses
// them, a tagged frame crossing the test pair to the VLAN device above the
// receiving end, and a frame whose tag protocol nobody knows going on
// untagged. The VLAN device here is a test-only stand-in: it is not
// registered, and the tests fill the real device's table with it as a VLAN
// driver would.
#include <initializer_list>

#include <uapi/varno/if_ether.h>
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/if_vlan.h>
#include <varno/ktest.h>
#include <varno/ktest_tpair.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/timer.h>

KTEST(vlan_core, lookup_below_a_device_without_vlans_finds_none)
{
	RcuReadGuard rcu;
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT(lo);
	for (const u16 proto : {u16{ETH_P_8021Q}, u16{ETH_P_8021AD}})
		for (const u16 id : {u16{0}, u16{1}, u16{600}, u16{4095}})
			KT_EXPECT(!__vlan_find_dev_deep_rcu(lo, htons(proto), id));
}

namespace {

// A local experimental EtherType inside the tags: nobody else handles it.
constexpr u16 INNER_PROTO = 0x88B6;
constexpr u16 UNKNOWN_TAG_PROTO = 0x9100;
constexpr u16 VID = 700;

// ---- filters with a driver that refuses ----

constinit int programmed;  // filters the driver holds
constinit int refuse_next; // the next add fails with this error

int refusing_add_vid(struct net_device *, u16, u16)
{
	if (const int err = refuse_next) {
		refuse_next = 0;
		return err;
	}
	programmed++;
	return 0;
}

int refusing_kill_vid(struct net_device *, u16, u16)
{
	programmed--;
	return 0;
}

constinit const struct net_device_ops refusing_ops = {
	.ndo_vlan_rx_add_vid = refusing_add_vid,
	.ndo_vlan_rx_kill_vid = refusing_kill_vid,
};

struct dummy_dev {
	struct net_device *dev = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
	dummy_dev(netdev_features_t features)
	{
		if (!dev)
			return;
		init_dummy_netdev(dev);
		dev->netdev_ops = &refusing_ops;
		dev->features = features;
	}
	~dummy_dev() { kfree(dev); }
	dummy_dev(const dummy_dev &) = delete;
	dummy_dev &operator=(const dummy_dev &) = delete;
};

} // namespace

KTEST(vlan_core, filters_are_counted_per_id_and_a_refusal_leaves_nothing)
{
	dummy_dev d(NETIF_F_HW_VLAN_CTAG_FILTER);
	KT_ASSERT(d.dev);
	programmed = 0;
	RtnlGuard rtnl;
	const u16 q = htons(ETH_P_8021Q);
	// The driver refuses the first id: no table is left behind.
	refuse_next = -EIO;
	KT_EXPECT_EQ(vlan_vid_add(d.dev, q, 5), -EIO);
	KT_EXPECT(d.dev->vlan_info == nullptr);
	// Two users of id 5, one of id 6: the driver hears of each id once.
	KT_EXPECT_EQ(vlan_vid_add(d.dev, q, 5), 0);
	KT_EXPECT_EQ(vlan_vid_add(d.dev, q, 5), 0);
	KT_EXPECT_EQ(vlan_vid_add(d.dev, q, 6), 0);
	KT_EXPECT_EQ(programmed, 2);
	KT_ASSERT(d.dev->vlan_info);
	KT_EXPECT_EQ(d.dev->vlan_info->nr_vids, 2u);
	// A refused new id leaves the others.
	refuse_next = -ENOSPC;
	KT_EXPECT_EQ(vlan_vid_add(d.dev, q, 7), -ENOSPC);
	KT_EXPECT_EQ(d.dev->vlan_info->nr_vids, 2u);
	// 802.1ad ids are not filtered by a device without that feature.
	KT_EXPECT_EQ(vlan_vid_add(d.dev, htons(ETH_P_8021AD), 5), 0);
	KT_EXPECT_EQ(programmed, 2);
	KT_EXPECT_EQ(d.dev->vlan_info->nr_vids, 3u);

	// Copying to another device, which refuses the second: all undone.
	dummy_dev other(NETIF_F_HW_VLAN_CTAG_FILTER);
	KT_ASSERT(other.dev);
	const int before = programmed;
	refuse_next = 0;
	// The copy walks the list newest first: 8021AD 5, then 6, then 5.
	{
		struct vlan_vid_info *e;
		int n = 0;
		list_for_each_entry(e, &d.dev->vlan_info->vid_list, list)
			n++;
		KT_EXPECT_EQ(n, 3);
	}
	KT_EXPECT_EQ(vlan_vids_add_by_dev(other.dev, d.dev), 0);
	KT_EXPECT_EQ(programmed, before + 2);
	vlan_vids_del_by_dev(other.dev, d.dev);
	KT_EXPECT_EQ(programmed, before);
	KT_EXPECT(other.dev->vlan_info == nullptr);

	vlan_vid_del(d.dev, q, 5);
	KT_EXPECT_EQ(programmed, 2); // still one user of 5
	vlan_vid_del(d.dev, q, 5);
	vlan_vid_del(d.dev, q, 6);
	KT_EXPECT_EQ(programmed, 0);
	KT_EXPECT(d.dev->vlan_info != nullptr);
	vlan_vid_del(d.dev, htons(ETH_P_8021AD), 5);
	// The last id gone: the table goes after a grace period.
	KT_EXPECT(d.dev->vlan_info == nullptr);
	// Deleting what is not there does nothing.
	vlan_vid_del(d.dev, q, 5);
}

namespace {

// ---- frames through the pair ----

// What the handlers bound to the VLAN device and to the real end saw.
struct vlan_seen {
	int on_vlan_dev;
	int on_real_untagged; // arrived with no tag held, as another host's
	unsigned int priority;
};
constinit vlan_seen vseen;
constinit spinlock_t vseen_lock = __SPIN_LOCK_UNLOCKED(vseen_lock);

int vlan_dev_rx(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	{
		SpinLockIrqSaveGuard guard(vseen_lock);
		vseen.on_vlan_dev++;
		vseen.priority = skb->priority;
	}
	kfree_skb(skb);
	return 0;
}

int real_dev_rx(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	if (!skb_has_vlan_tag(skb) && skb->pkt_type == PACKET_OTHERHOST) {
		SpinLockIrqSaveGuard guard(vseen_lock);
		vseen.on_real_untagged++;
	}
	kfree_skb(skb);
	return 0;
}

vlan_seen vseen_now()
{
	SpinLockIrqSaveGuard guard(vseen_lock);
	return vseen;
}

void vlan_setup(struct net_device *dev)
{
	ether_setup(dev);
}

// The stand-in VLAN device of vid on real, in real's table; under RTNL.
struct test_vlan {
	struct net_device *real;
	struct net_device *dev = nullptr;
	bool attached = false;

	test_vlan(struct net_device *real_dev, u16 vid) : real(real_dev)
	{
		RtnlGuard rtnl;
		dev = alloc_netdev(sizeof(struct vlan_dev_priv), "ktvlan%d", vlan_setup);
		if (!dev)
			return;
		dev->priv_flags |= IFF_802_1Q_VLAN;
		auto *priv = static_cast<struct vlan_dev_priv *>(netdev_priv(dev));
		priv->vlan_proto = htons(ETH_P_8021Q);
		priv->vlan_id = vid;
		priv->flags = VLAN_FLAG_REORDER_HDR;
		priv->real_dev = real;
		priv->ingress_priority_map[3] = 42;
		priv->vlan_pcpu_stats = alloc_percpu(struct vlan_pcpu_stats);
		if (!priv->vlan_pcpu_stats || vlan_vid_add(real, htons(ETH_P_8021Q), vid))
			return;
		struct vlan_group *grp = &real->vlan_info->grp;
		struct net_device **&part = grp->vlan_devices_arrays[0][vlan_group_part(vid)];
		if (!part) {
			auto *fresh = static_cast<struct net_device **>(
				kzalloc(VLAN_GROUP_ARRAY_PART_LEN * sizeof(struct net_device *), GFP_KERNEL));
			if (!fresh) {
				vlan_vid_del(real, htons(ETH_P_8021Q), vid);
				return;
			}
			rcu_assign_pointer(part, fresh);
		}
		rcu_assign_pointer(part[vlan_group_slot(vid)], dev);
		grp->nr_vlan_devs++;
		attached = true;
	}

	~test_vlan()
	{
		if (!dev)
			return;
		auto *priv = static_cast<struct vlan_dev_priv *>(netdev_priv(dev));
		RtnlGuard rtnl;
		if (attached) {
			struct vlan_group *grp = &real->vlan_info->grp;
			RCU_INIT_POINTER(grp->vlan_devices_arrays[0][vlan_group_part(priv->vlan_id)]
						[vlan_group_slot(priv->vlan_id)],
					 nullptr);
			grp->nr_vlan_devs--;
			vlan_vid_del(real, htons(ETH_P_8021Q), priv->vlan_id);
			synchronize_net();
		}
		free_percpu(priv->vlan_pcpu_stats);
		free_netdev(dev);
	}
	test_vlan(const test_vlan &) = delete;
	test_vlan &operator=(const test_vlan &) = delete;

	u64 rx_packets() const
	{
		auto *priv = static_cast<struct vlan_dev_priv *>(netdev_priv(dev));
		u64 sum = 0;
		int cpu;
		for_each_possible_cpu(cpu)
			sum += per_cpu_ptr(priv->vlan_pcpu_stats, cpu)->rx_packets;
		return sum;
	}
};

// An Ethernet frame from dev to dst carrying INNER_PROTO, with an 802.1Q
// tag of tci in the data when tagged.
struct sk_buff *vlan_frame(struct net_device *dev, const u8 *dst, bool tagged, u16 tci)
{
	constexpr unsigned int PAYLOAD = 46;
	const unsigned int len = ETH_HLEN + (tagged ? VLAN_HLEN : 0) + PAYLOAD;
	struct sk_buff *skb = __netdev_alloc_skb(dev, len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	memset(p, 0x5A, len);
	memcpy(p, dst, ETH_ALEN);
	memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
	u8 *type = p + 2 * ETH_ALEN;
	if (tagged) {
		const u16 tag[2] = {htons(ETH_P_8021Q), htons(tci)};
		memcpy(type, tag, sizeof(tag));
		type += VLAN_HLEN;
	}
	const u16 inner = htons(INNER_PROTO);
	memcpy(type, &inner, sizeof(inner));
	skb->dev = dev;
	skb->protocol = tagged ? htons(ETH_P_8021Q) : htons(INNER_PROTO);
	return skb;
}

} // namespace

KTEST(vlan_core, tagged_frame_reaches_the_vlan_device_and_an_unknown_tag_goes_on_untagged)
{
	struct net_device *a;
	struct net_device *b;
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_vla", "kt_vlb");
		KT_ASSERT(a);
		b = __dev_get_by_name(&init_net, "kt_vlb");
		if (!b || dev_open(a) || dev_open(b)) {
			ktest_tpair_delete(a);
			KT_ASSERT(!"the pair came up");
		}
	}
	vseen = {};
	// The pair is deleted on every way out, after the VLAN device.
	struct pair_guard {
		struct net_device *a;
		~pair_guard() { ktest_tpair_delete(a); }
	} pair{a};
	test_vlan stand_in(b, VID);
	test_vlan *vlan = &stand_in;
	KT_ASSERT(vlan->attached);
	// The end programmed the filter (the test pair logs it).
	KT_EXPECT(ktest_log_count("kt_vlb: ndo_vlan_rx_add_vid proto 0x8100 vid 700") >= 1);
	{
		RcuReadGuard rcu;
		KT_EXPECT(__vlan_find_dev_deep_rcu(b, htons(ETH_P_8021Q), VID) == vlan->dev);
		KT_EXPECT(!__vlan_find_dev_deep_rcu(b, htons(ETH_P_8021Q), VID + 1));
		KT_EXPECT(!__vlan_find_dev_deep_rcu(b, htons(ETH_P_8021AD), VID));
	}

	struct packet_type on_vlan = {};
	on_vlan.type = htons(INNER_PROTO);
	on_vlan.dev = vlan->dev;
	on_vlan.func = vlan_dev_rx;
	dev_add_pack(&on_vlan);
	struct packet_type on_real = {};
	on_real.type = htons(INNER_PROTO);
	on_real.dev = b;
	on_real.func = real_dev_rx;
	dev_add_pack(&on_real);
	struct packs_guard {
		struct packet_type *one, *two;
		~packs_guard()
		{
			dev_remove_pack(one);
			dev_remove_pack(two);
		}
	} packs{&on_real, &on_vlan};

	// Priority 3, vid 700, tagged in the data: it crosses the pair and
	// is counted on the VLAN device.
	struct sk_buff *skb = vlan_frame(a, b->dev_addr, true, static_cast<u16>(3 << VLAN_PRIO_SHIFT | VID));
	KT_EXPECT(skb && dev_queue_xmit(skb) == NET_XMIT_SUCCESS);
	while (vseen_now().on_vlan_dev < 1)
		msleep(1);
	KT_EXPECT_EQ(vlan->rx_packets(), 1u);
	KT_EXPECT_EQ(vseen_now().priority, 42u);

	// A tag of a protocol the table does not hold, as a device that strips
	// tags would hand it in: warned about, then delivered untagged.
	skb = vlan_frame(b, b->dev_addr, false, 0);
	KT_ASSERT(skb);
	skb->protocol = eth_type_trans(skb, b);
	skb->vlan_proto = htons(UNKNOWN_TAG_PROTO);
	skb->vlan_tci = VLAN_TAG_PRESENT | VID;
	{
		BottomHalvesOff bh;
		netif_receive_skb(skb);
	}
	KT_EXPECT_EQ(vseen_now().on_real_untagged, 1);
	KT_EXPECT_EQ(vseen_now().on_vlan_dev, 1);
	{
		RcuReadGuard rcu;
		KT_EXPECT(!__vlan_find_dev_deep_rcu(b, htons(UNKNOWN_TAG_PROTO), VID));
	}

}

// Handing a frame with an out-of-band tag to its VLAN device, without the
// pair's transmit: one for the VLAN device's own address arriving as
// another host's becomes the host's; with header reordering off, a cloned
// frame gets a private head with the tag back in the data (priority and
// id as received, the presence bit not written) and mac_len covering it.
KTEST(vlan_core, receive_hands_the_frame_over_and_puts_the_tag_back_when_asked)
{
	struct net_device *a;
	struct net_device *b;
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_vra", "kt_vrb");
		KT_ASSERT(a);
		b = __dev_get_by_name(&init_net, "kt_vrb");
		if (!b) {
			ktest_tpair_delete(a);
			KT_ASSERT(!"the pair was made");
		}
	}
	struct pair_guard {
		struct net_device *a;
		~pair_guard() { ktest_tpair_delete(a); }
	} pair{a};
	test_vlan vlan(b, VID);
	KT_ASSERT(vlan.attached);
	static constexpr u8 vlan_addr[ETH_ALEN] = {0x02, 0, 0, 0x7e, 0x57, 0x01};
	memcpy(vlan.dev->dev_addr, vlan_addr, ETH_ALEN);
	auto *priv = static_cast<struct vlan_dev_priv *>(netdev_priv(vlan.dev));
	const u16 tci = static_cast<u16>(3 << VLAN_PRIO_SHIFT | VID);

	for (const bool reorder : {true, false}) {
		priv->flags = reorder ? VLAN_FLAG_REORDER_HDR : 0;
		struct sk_buff *skb = vlan_frame(a, vlan_addr, false, 0);
		KT_ASSERT(skb);
		skb->protocol = eth_type_trans(skb, b);
		// As the receive path leaves it before the hand-over.
		skb_reset_network_header(skb);
		skb_reset_mac_len(skb);
		KT_ASSERT_EQ(skb->pkt_type, PACKET_OTHERHOST);
		skb->vlan_proto = htons(ETH_P_8021Q);
		skb->vlan_tci = VLAN_TAG_PRESENT | tci;
		struct sk_buff *clone = reorder ? nullptr : skb_clone(skb, GFP_KERNEL);
		if (!reorder)
			KT_ASSERT(clone);
		const unsigned int len = skb->len;
		bool taken;
		{
			BottomHalvesOff bh;
			RcuReadGuard rcu;
			taken = vlan_do_receive(&skb);
		}
		KT_ASSERT(taken && skb);
		KT_EXPECT(skb->dev == vlan.dev);
		KT_EXPECT_EQ(skb->pkt_type, PACKET_HOST);
		KT_EXPECT_EQ(skb->priority, 42u);
		KT_EXPECT_EQ(skb->vlan_tci, 0);
		KT_EXPECT_EQ(skb->len, len);
		const u8 *mac = skb_mac_header(skb);
		KT_EXPECT(memcmp(mac, vlan_addr, ETH_ALEN) == 0);
		KT_EXPECT(memcmp(mac + ETH_ALEN, a->dev_addr, ETH_ALEN) == 0);
		if (reorder) {
			KT_EXPECT_EQ(skb->mac_len, ETH_HLEN);
		} else {
			const u8 tag[4] = {0x81, 0x00, static_cast<u8>(tci >> 8), static_cast<u8>(tci)};
			KT_EXPECT(memcmp(mac + 2 * ETH_ALEN, tag, sizeof(tag)) == 0);
			KT_EXPECT_EQ(skb->mac_len, ETH_HLEN + VLAN_HLEN);
			KT_EXPECT(skb->data == mac + ETH_HLEN + VLAN_HLEN);
			// The clone's bytes are its own: no tag was written there.
			KT_EXPECT(!skb_header_cloned(skb));
			const u8 *theirs = skb_mac_header(clone);
			KT_EXPECT(memcmp(theirs + 2 * ETH_ALEN, tag, sizeof(tag)) != 0);
			kfree_skb(clone);
		}
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(vlan.rx_packets(), 2u);
}
