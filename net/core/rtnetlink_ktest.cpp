// Link requests through direct calls: the link-type registry, creating and
// deleting links by kind, the hostile requests of a table, the settings a
// set-link request applies, and the test pair carrying frames, also
// between two namespaces.
#include <initializer_list>
#include <varno/byteorder.h>
#include <varno/completion.h>
#include <varno/gfp.h>
#include <varno/if_inet6.h>
#include <varno/kernfs.h>
#include <varno/etherdevice.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tpair.h>
#include <varno/user_namespace.h>

#include "rtnetlink_internal.h"

namespace {

// A link message's payload: an ifinfomsg, then attributes, with nests.
struct LinkMsg {
	alignas(4) unsigned char buf[512] = {};
	int len = sizeof(struct ifinfomsg);
	int nest_at[4] = {};
	int depth = 0;

	explicit LinkMsg(int index = 0, unsigned int flags = 0, unsigned int change = 0)
	{
		auto *ifm = reinterpret_cast<struct ifinfomsg *>(buf);
		ifm->ifi_index = index;
		ifm->ifi_flags = flags;
		ifm->ifi_change = change;
	}
	LinkMsg &attr(int type, const void *data, int n)
	{
		auto *nla = reinterpret_cast<struct nlattr *>(buf + len);
		nla->nla_type = static_cast<u16>(type);
		nla->nla_len = static_cast<u16>(NLA_HDRLEN + n);
		memcpy(buf + len + NLA_HDRLEN, data, static_cast<size_t>(n));
		len += NLA_ALIGN(NLA_HDRLEN + n);
		return *this;
	}
	LinkMsg &str(int type, const char *s) { return attr(type, s, static_cast<int>(strlen(s)) + 1); }
	LinkMsg &u32v(int type, u32 v) { return attr(type, &v, 4); }
	LinkMsg &u8v(int type, u8 v) { return attr(type, &v, 1); }
	LinkMsg &begin(int type)
	{
		nest_at[depth++] = len;
		return attr(type | NLA_F_NESTED, nullptr, 0);
	}
	LinkMsg &end()
	{
		const int at = nest_at[--depth];
		reinterpret_cast<struct nlattr *>(buf + at)->nla_len = static_cast<u16>(len - at);
		return *this;
	}
	LinkMsg &kind(const char *k) { return begin(IFLA_LINKINFO).str(IFLA_INFO_KIND, k).end(); }

	int send(int type, u16 flags = 0) const
	{
		RtnlGuard rtnl;
		return rtnl_link_request(type, &init_net, nullptr, buf, len, flags);
	}
};

constexpr u16 CREATE = NLM_F_CREATE | NLM_F_EXCL;

struct net_device *find(const char *name)
{
	RtnlGuard rtnl;
	return __dev_get_by_name(&init_net, name);
}

// A link type of the tests' own: a plain Ethernet device.
struct rtnl_link_ops kt_link_ops = {
	.list = {},
	.kind = "ktlink",
	.priv_size = 0,
	.setup = ether_setup,
};

} // namespace

KTEST(rtnetlink, link_type_registry_refuses_a_second_kind_and_forgets_its_devices)
{
	KT_ASSERT_EQ(rtnl_link_register(&kt_link_ops), 0);
	KT_EXPECT_EQ(rtnl_link_register(&kt_link_ops), -EEXIST);
	{
		RtnlGuard rtnl;
		KT_EXPECT(rtnl_link_ops_get("ktlink") == &kt_link_ops);
		KT_EXPECT(rtnl_link_ops_get("ktlin") == nullptr);
	}
	// Without its own, the type deletes through unregister_netdevice_queue.
	KT_EXPECT(kt_link_ops.dellink == unregister_netdevice_queue);

	KT_ASSERT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_a").kind("ktlink").send(RTM_NEWLINK, CREATE), 0);
	KT_ASSERT_EQ(LinkMsg().kind("ktlink").send(RTM_NEWLINK, CREATE), 0);
	struct net_device *a = find("kt_a");
	KT_ASSERT(a != nullptr);
	KT_EXPECT(a->rtnl_link_ops == &kt_link_ops);
	KT_EXPECT_EQ(a->rtnl_link_state, RTNL_LINK_INITIALIZED);
	// Without a name, the kind followed by the first free number.
	KT_EXPECT(find("ktlink0") != nullptr);

	rtnl_link_unregister(&kt_link_ops);
	KT_EXPECT(find("kt_a") == nullptr);
	KT_EXPECT(find("ktlink0") == nullptr);
	RtnlGuard rtnl;
	KT_EXPECT(rtnl_link_ops_get("ktlink") == nullptr);
}

KTEST(rtnetlink, newlink_then_dellink_by_name_and_by_index)
{
	const u8 addr[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	KT_ASSERT_EQ(LinkMsg(0, IFF_UP, IFF_UP)
			     .str(IFLA_IFNAME, "kt_new")
			     .u32v(IFLA_MTU, 1400)
			     .u32v(IFLA_TXQLEN, 77)
			     .attr(IFLA_ADDRESS, addr, ETH_ALEN)
			     .kind("tpair")
			     .send(RTM_NEWLINK, CREATE),
		     0);
	struct net_device *dev = find("kt_new");
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_EQ(dev->mtu, 1400U);
	KT_EXPECT_EQ(dev->tx_queue_len, 77UL);
	KT_EXPECT(!memcmp(dev->dev_addr, addr, ETH_ALEN));
	KT_EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
	// The header's flags were applied when the link was configured.
	KT_EXPECT(dev->flags & IFF_UP);
	const int index = dev->ifindex;

	// A second create of the same name, and a replace, are refused.
	KT_EXPECT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_new").kind("tpair").send(RTM_NEWLINK, CREATE), -EEXIST);
	KT_EXPECT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_new").send(RTM_NEWLINK, NLM_F_REPLACE), -EOPNOTSUPP);

	KT_ASSERT_EQ(LinkMsg(index).send(RTM_DELLINK), 0);
	KT_EXPECT(find("kt_new") == nullptr);

	KT_ASSERT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_new2").kind("tpair").send(RTM_NEWLINK, CREATE), 0);
	KT_ASSERT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_new2").send(RTM_DELLINK), 0);
	KT_EXPECT(find("kt_new2") == nullptr);
}

KTEST(rtnetlink, hostile_link_requests_get_their_errors_and_leave_no_device)
{
	// Each case builds its message in place: a table of messages would
	// not fit on a kernel stack.
	struct Case {
		const char *what;
		void (*build)(LinkMsg &m);
		int type;
		u16 flags;
		int err;
	};
	static const char long_name[] = "xxxxxxxxxxxxxxxx";
	static_assert(sizeof(long_name) == IFNAMSIZ + 1);
	static const u8 bytes[32] = {2};
	static const Case cases[] = {
		{"short ifinfomsg", [](LinkMsg &m) { m.len = sizeof(struct ifinfomsg) - 1; }, RTM_NEWLINK, CREATE,
		 -EINVAL},
		{"set without index or name", [](LinkMsg &) {}, RTM_SETLINK, 0, -EINVAL},
		{"delete without index or name", [](LinkMsg &) {}, RTM_DELLINK, 0, -EINVAL},
		{"set of an unknown index", [](LinkMsg &m) { m = LinkMsg(9999); }, RTM_SETLINK, 0, -ENODEV},
		{"new without create for an unknown name", [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_none"); },
		 RTM_NEWLINK, 0, -ENODEV},
		{"16-character name", [](LinkMsg &m) { m.str(IFLA_IFNAME, long_name); }, RTM_NEWLINK, CREATE,
		 -ERANGE},
		{"unknown kind", [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").kind("no_such_kind"); }, RTM_NEWLINK,
		 CREATE, -EOPNOTSUPP},
		{"kind that is no module name", [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").kind("../x"); },
		 RTM_NEWLINK, CREATE, -EOPNOTSUPP},
		{"create without kind", [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad"); }, RTM_NEWLINK, CREATE,
		 -EOPNOTSUPP},
		{"create with a map",
		 [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").attr(IFLA_MAP, bytes, 32).kind("tpair"); },
		 RTM_NEWLINK, CREATE, -EOPNOTSUPP},
		{"Ethernet MTU above 1500",
		 [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").u32v(IFLA_MTU, 9000).kind("tpair"); }, RTM_NEWLINK,
		 CREATE, -EINVAL},
		{"Ethernet MTU below 68",
		 [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").u32v(IFLA_MTU, 67).kind("tpair"); }, RTM_NEWLINK,
		 CREATE, -EINVAL},
		{"no transmit queue",
		 [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").u32v(IFLA_NUM_TX_QUEUES, 0).kind("tpair"); },
		 RTM_NEWLINK, CREATE, -EINVAL},
		{"65536 receive queues",
		 [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").u32v(IFLA_NUM_RX_QUEUES, 65536).kind("tpair"); },
		 RTM_NEWLINK, CREATE, -EINVAL},
		{"5-byte address of a pair end",
		 [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_bad").attr(IFLA_ADDRESS, bytes, 5).kind("tpair"); },
		 RTM_NEWLINK, CREATE, -EINVAL},
		{"address shorter than an Ethernet one", [](LinkMsg &m) { m.str(IFLA_IFNAME, "kt_eth").attr(IFLA_ADDRESS, bytes, 3); },
		 RTM_SETLINK, 0, -EINVAL},
		{"unknown address family", [](LinkMsg &m) { m = LinkMsg(1); m.begin(IFLA_AF_SPEC).u32v(99, 0).end(); },
		 RTM_SETLINK, 0, -EAFNOSUPPORT},
		{"group shorter than 4 bytes", [](LinkMsg &m) { m = LinkMsg(1); m.u8v(IFLA_GROUP, 1); }, RTM_SETLINK,
		 0, -ERANGE},
		{"delete of a device without link type", [](LinkMsg &m) { m = LinkMsg(1); }, RTM_DELLINK, 0,
		 -EOPNOTSUPP},
		{"enslaving to an unknown master", [](LinkMsg &m) { m = LinkMsg(1); m.u32v(IFLA_MASTER, 9999); },
		 RTM_SETLINK, 0, -EINVAL},
		{"empty virtual-function entry",
		 [](LinkMsg &m) {
			 m = LinkMsg(1);
			 m.begin(IFLA_VFINFO_LIST).begin(IFLA_VF_INFO).end().end();
		 },
		 RTM_SETLINK, 0, -EINVAL},
	};
	KT_ASSERT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_eth").kind("tpair").send(RTM_NEWLINK, CREATE), 0);
	for (const Case &c : cases) {
		LinkMsg m;
		c.build(m);
		const int err = m.send(c.type, c.flags);
		if (err != c.err)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, err, c.err);
	}
	KT_EXPECT(find("kt_bad") == nullptr);
	KT_EXPECT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_eth").send(RTM_DELLINK), 0);
	KT_EXPECT(find("kt_eth") == nullptr);
}

KTEST(rtnetlink, setlink_applies_flags_mtu_name_queue_length_and_groups)
{
	KT_ASSERT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_set").kind("tpair").send(RTM_NEWLINK, CREATE), 0);
	struct net_device *dev = find("kt_set");
	KT_ASSERT(dev != nullptr);
	const int index = dev->ifindex;
	const unsigned int others = dev->flags & ~IFF_UP;

	// Change mask 0 and flags 0 leave the flags alone; change 1 with
	// flags 1 brings the device up and touches nothing else.
	KT_EXPECT_EQ(LinkMsg(index).send(RTM_SETLINK), 0);
	KT_EXPECT(!(dev->flags & IFF_UP));
	KT_EXPECT_EQ(LinkMsg(index, IFF_UP, IFF_UP).send(RTM_SETLINK), 0);
	KT_EXPECT(dev->flags & IFF_UP);
	KT_EXPECT_EQ(dev->flags & ~IFF_UP, others);

	KT_EXPECT_EQ(LinkMsg(index).u32v(IFLA_MTU, 1280).u32v(IFLA_TXQLEN, 5).send(RTM_SETLINK), 0);
	KT_EXPECT_EQ(dev->mtu, 1280U);
	KT_EXPECT_EQ(dev->tx_queue_len, 5UL);
	// The device's own MTU check applies to a change.
	KT_EXPECT_EQ(LinkMsg(index).u32v(IFLA_MTU, 1501).send(RTM_SETLINK), -EINVAL);
	KT_EXPECT_EQ(dev->mtu, 1280U);

	// A name renames a device selected by index (once it is down).
	KT_EXPECT_EQ(LinkMsg(index, 0, IFF_UP).send(RTM_SETLINK), 0);
	KT_EXPECT_EQ(LinkMsg(index).str(IFLA_IFNAME, "kt_renamed").send(RTM_SETLINK), 0);
	KT_EXPECT_STREQ(dev->name, "kt_renamed");

	// A new-link request without index, name or create flag but with a
	// group changes every device of the group.
	KT_EXPECT_EQ(LinkMsg(index).u32v(IFLA_GROUP, 42).send(RTM_SETLINK), 0);
	KT_EXPECT_EQ(LinkMsg().u32v(IFLA_GROUP, 42).u32v(IFLA_TXQLEN, 9).send(RTM_NEWLINK), 0);
	KT_EXPECT_EQ(dev->tx_queue_len, 9UL);

	// Carrier through the device's carrier operation.
	KT_EXPECT_EQ(LinkMsg(index).u8v(IFLA_CARRIER, 0).send(RTM_SETLINK), 0);
	KT_EXPECT(!netif_carrier_ok(dev));
	KT_EXPECT_EQ(LinkMsg(index).u8v(IFLA_CARRIER, 1).send(RTM_SETLINK), 0);
	KT_EXPECT(netif_carrier_ok(dev));

	KT_EXPECT_EQ(LinkMsg(index).send(RTM_DELLINK), 0);
	KT_EXPECT(find("kt_renamed") == nullptr);
}

namespace {

constexpr u16 TPAIR_TEST_PROTO = 0x88B6;

struct PairCatcher {
	struct packet_type pt;
	struct completion got;
	int count;
};
PairCatcher pair_catcher;

int catch_pair_frame(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	pair_catcher.count++;
	kfree_skb(skb);
	complete(&pair_catcher.got);
	return NET_RX_SUCCESS;
}


int send_frame(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + 64 + 16, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, 16);
	memset(skb_put(skb, 64), 0x5a, 64);
	skb->dev = dev;
	dev->header_ops->create(skb, dev, TPAIR_TEST_PROTO, dev->broadcast, nullptr, skb->len);
	return dev_queue_xmit(skb);
}

} // namespace

KTEST(rtnetlink, test_pair_carries_frames_between_its_ends)
{
	char peer_name[] = "kt_pb";
	KT_ASSERT_EQ(LinkMsg()
			     .str(IFLA_IFNAME, "kt_pa")
			     .begin(IFLA_LINKINFO)
			     .str(IFLA_INFO_KIND, "tpair")
			     .begin(IFLA_INFO_DATA)
			     .str(1, peer_name)
			     .u32v(3, 2) // drop every second frame
			     .end()
			     .end()
			     .send(RTM_NEWLINK, CREATE),
		     0);
	struct net_device *a = find("kt_pa");
	struct net_device *b = find("kt_pb");
	KT_ASSERT(a != nullptr && b != nullptr);
	// The ends' own IPv6 traffic (solicitations, reports) would take
	// turns in the drop count: the ends come up with IPv6 off.
	{
		RtnlGuard rtnl;
		for (struct net_device *end : {a, b}) {
			struct inet6_dev *idev = __in6_dev_get(end);
			KT_ASSERT(idev != nullptr);
			idev->cnf.disable_ipv6 = 1;
		}
	}
	KT_EXPECT_EQ(LinkMsg(a->ifindex, IFF_UP, IFF_UP).send(RTM_SETLINK), 0);
	KT_EXPECT_EQ(LinkMsg(b->ifindex, IFF_UP, IFF_UP).send(RTM_SETLINK), 0);

	ktest_netdev::catch_frames(pair_catcher, TPAIR_TEST_PROTO, b, catch_pair_frame);

	// Frames 1 and 3 arrive; frame 2 is the dropped one.
	KT_EXPECT_EQ(send_frame(a), 0);
	wait_for_completion(&pair_catcher.got);
	KT_EXPECT_EQ(send_frame(a), 0);
	KT_EXPECT_EQ(send_frame(a), 0);
	wait_for_completion(&pair_catcher.got);
	KT_EXPECT_EQ(pair_catcher.count, 2);
	struct rtnl_link_stats64 sa, sb;
	dev_get_stats(a, &sa);
	dev_get_stats(b, &sb);
	KT_EXPECT_EQ(sa.tx_packets, 2ULL);
	KT_EXPECT_EQ(sa.tx_dropped, 1ULL);
	KT_EXPECT_EQ(sb.rx_packets, 2ULL);
	dev_remove_pack(&pair_catcher.pt);

	// Deleting one end deletes both.
	KT_EXPECT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_pb").send(RTM_DELLINK), 0);
	KT_EXPECT(find("kt_pa") == nullptr);
	KT_EXPECT(find("kt_pb") == nullptr);
}

namespace {

// The newest entry of an end's frame log in one direction that carries the
// test protocol: the ends' own traffic (an IPv6 solicitation once an end is
// up) may be logged after it.
bool test_frame_logged(struct net_device *dev, tpair_dir dir, struct tpair_log_entry *found)
{
	constexpr unsigned int newest = 16;
	auto *entries = static_cast<struct tpair_log_entry *>(kcalloc(newest, sizeof(*found), GFP_KERNEL));
	if (!entries)
		return false;
	bool seen = false;
	for (unsigned int i = tpair_read_log(dev, entries, newest); i-- > 0 && !seen;) {
		if (entries[i].dir == dir && entries[i].protocol == TPAIR_TEST_PROTO) {
			*found = entries[i];
			seen = true;
		}
	}
	kfree(entries);
	return seen;
}

} // namespace

KTEST(rtnetlink, test_pair_end_moved_to_another_namespace_carries_frames_and_goes_with_it)
{
	struct net *ns = copy_net_ns(0x40000000UL, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(ns));
	KT_ASSERT_EQ(LinkMsg(0, IFF_UP, IFF_UP)
			     .str(IFLA_IFNAME, "kt_na")
			     .begin(IFLA_LINKINFO)
			     .str(IFLA_INFO_KIND, "tpair")
			     .begin(IFLA_INFO_DATA)
			     .str(1, "kt_nb")
			     .end()
			     .end()
			     .send(RTM_NEWLINK, CREATE),
		     0);
	struct net_device *a = find("kt_na");
	KT_ASSERT(a != nullptr);
	struct net_device *b;
	{
		RtnlGuard rtnl;
		b = __dev_get_by_name(&init_net, "kt_nb");
		KT_ASSERT(b != nullptr);
		// lo cannot leave its namespace.
		KT_EXPECT_EQ(dev_change_net_namespace(init_net.loopback_dev, ns, nullptr), -EINVAL);
		KT_ASSERT_EQ(dev_change_net_namespace(b, ns, nullptr), 0);
		KT_EXPECT(dev_net(b) == ns);
		KT_EXPECT(__dev_get_by_name(&init_net, "kt_nb") == nullptr);
		KT_EXPECT(__dev_get_by_name(ns, "kt_nb") == b);
		KT_EXPECT(__dev_get_by_index(ns, b->ifindex) == b);
		KT_EXPECT_EQ(dev_change_flags(b, b->flags | IFF_UP), 0);
	}

	ktest_netdev::catch_frames(pair_catcher, TPAIR_TEST_PROTO, b, catch_pair_frame);
	KT_EXPECT_EQ(send_frame(a), 0);
	wait_for_completion(&pair_catcher.got);
	KT_EXPECT_EQ(pair_catcher.count, 1);
	dev_remove_pack(&pair_catcher.pt);

	// The moved end keeps its debugfs files, and each end's log holds the
	// frame: sent by one, received by the other.
	KT_EXPECT(tpair_shows_debugfs_files(b));
	KT_EXPECT(tpair_shows_debugfs_files(a));
	struct tpair_log_entry last = {};
	KT_EXPECT(test_frame_logged(a, tpair_dir::tx, &last));
	KT_EXPECT(test_frame_logged(b, tpair_dir::rx, &last));
	KT_EXPECT_EQ(last.shown, TPAIR_LOG_BYTES);

	// Its sysfs entries follow it from one namespace's view to the other's,
	// there and back.
	{
		RtnlGuard rtnl;
		KT_ASSERT(b->dev.kobj.sd);
		KT_EXPECT(b->dev.kobj.sd->ns == ns);
		KT_ASSERT_EQ(dev_change_net_namespace(b, &init_net, nullptr), 0);
		KT_EXPECT(__dev_get_by_name(&init_net, "kt_nb") == b);
		KT_ASSERT(b->dev.kobj.sd);
		KT_EXPECT(b->dev.kobj.sd->ns == &init_net);
		KT_ASSERT_EQ(dev_change_net_namespace(b, ns, nullptr), 0);
		KT_ASSERT(b->dev.kobj.sd);
		KT_EXPECT(b->dev.kobj.sd->ns == ns);
	}

	// A link-made device does not come back: the namespace's end is
	// deleted with it, and the other end with its peer.
	put_net(ns);
	net_ns_barrier();
	KT_EXPECT(find("kt_na") == nullptr);
}

namespace {

// Counts NETDEV_FEAT_CHANGE of one device.
struct FeatureEvents {
	struct notifier_block nb;
	struct net_device *dev;
	int count;
};
FeatureEvents feature_events;

int count_feature_events(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_FEAT_CHANGE && netdev_notifier_info_to_dev(ptr) == feature_events.dev)
		feature_events.count++;
	return NOTIFY_DONE;
}

int set_pair_features(struct net_device *dev, u64 features)
{
	return LinkMsg(dev->ifindex)
		.begin(IFLA_LINKINFO)
		.str(IFLA_INFO_KIND, "tpair")
		.begin(IFLA_INFO_DATA)
		.attr(6, &features, sizeof(features)) // the offloads asked for
		.end()
		.end()
		.send(RTM_NEWLINK);
}

int send_sized_frame(struct net_device *dev, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + payload + 16, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, 16);
	memset(skb_put(skb, payload), 0x5a, payload);
	skb->dev = dev;
	dev->header_ops->create(skb, dev, TPAIR_TEST_PROTO, dev->broadcast, nullptr, skb->len);
	return dev_queue_xmit(skb);
}

} // namespace

KTEST(rtnetlink, test_pair_offloads_go_through_feature_negotiation)
{
	KT_ASSERT_EQ(LinkMsg(0, IFF_UP, IFF_UP)
			     .str(IFLA_IFNAME, "kt_fa")
			     .begin(IFLA_LINKINFO)
			     .str(IFLA_INFO_KIND, "tpair")
			     .begin(IFLA_INFO_DATA)
			     .str(1, "kt_fb")
			     .end()
			     .end()
			     .send(RTM_NEWLINK, CREATE),
		     0);
	struct net_device *a = find("kt_fa");
	struct net_device *b = find("kt_fb");
	KT_ASSERT(a != nullptr && b != nullptr);
	// Only the core's aggregation: every frame takes the software paths.
	KT_EXPECT_EQ(a->features & (NETIF_F_SG | NETIF_F_ALL_CSUM | NETIF_F_GSO_MASK | NETIF_F_GSO), 0ULL);
	KT_EXPECT(a->features & NETIF_F_GRO);

	feature_events = {};
	feature_events.nb.notifier_call = count_feature_events;
	feature_events.dev = a;
	KT_ASSERT_EQ(register_netdevice_notifier(&feature_events.nb), 0);

	const u64 offloads = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GSO | NETIF_F_GRO;
	KT_EXPECT_EQ(set_pair_features(a, offloads | NETIF_F_LLTX), 0);
	// What the pair cannot change is not taken from the request.
	KT_EXPECT_EQ(a->features & (offloads | NETIF_F_LLTX), offloads);
	KT_EXPECT_EQ(feature_events.count, 1);
	// The same request changes nothing and announces nothing.
	KT_EXPECT_EQ(set_pair_features(a, offloads), 0);
	KT_EXPECT_EQ(feature_events.count, 1);
	// Segmentation without scatter-gather cannot work: the rules drop it.
	KT_EXPECT_EQ(set_pair_features(a, NETIF_F_TSO | NETIF_F_GSO | NETIF_F_HW_CSUM), 0);
	KT_EXPECT_EQ(a->features & (NETIF_F_SG | NETIF_F_TSO | NETIF_F_GSO | NETIF_F_HW_CSUM), NETIF_F_HW_CSUM);
	KT_EXPECT_EQ(feature_events.count, 2);
	KT_EXPECT_EQ(set_pair_features(a, 0), 0);
	KT_EXPECT_EQ(a->features & (NETIF_F_SG | NETIF_F_ALL_CSUM | NETIF_F_GSO_MASK | NETIF_F_GSO), 0ULL);
	KT_EXPECT_EQ(feature_events.count, 3);
	unregister_netdevice_notifier(&feature_events.nb);

	// Frames cross as forwarded ones: one longer than the receiving end's
	// MTU (with room for a VLAN tag) is dropped and counted there.
	KT_EXPECT_EQ(LinkMsg(b->ifindex, IFF_UP, IFF_UP).u32v(IFLA_MTU, 1000).send(RTM_SETLINK), 0);
	ktest_netdev::catch_frames(pair_catcher, TPAIR_TEST_PROTO, b, catch_pair_frame);
	struct rtnl_link_stats64 before, after;
	dev_get_stats(b, &before);
	KT_EXPECT_EQ(send_sized_frame(a, 1005), 0);
	KT_EXPECT_EQ(send_sized_frame(a, 1004), 0);
	wait_for_completion(&pair_catcher.got);
	KT_EXPECT_EQ(pair_catcher.count, 1);
	dev_get_stats(b, &after);
	KT_EXPECT_EQ(after.rx_dropped - before.rx_dropped, 1ULL);
	// The pair's own IPv6 link-up traffic (listener reports, neighbour
	// solicitations) may cross meanwhile and be counted too.
	KT_EXPECT(after.rx_packets - before.rx_packets >= 1ULL);
	dev_remove_pack(&pair_catcher.pt);

	KT_EXPECT_EQ(LinkMsg().str(IFLA_IFNAME, "kt_fa").send(RTM_DELLINK), 0);
	KT_EXPECT(find("kt_fb") == nullptr);
}
