// The device core end to end: "lo" at index 1 carrying a frame from
// dev_queue_xmit to a packet-type handler and counting it once each way;
// name templates and the notifier events of registration; the backlog
// limit; promiscuity overflow; and a stalled device whose default
// discipline keeps the packet while the transmit watchdog fires.
#include <varno/audit.h>
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/irqflags.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>

#include <uapi/varno/sched.h>

#include "dev_internal.h"

namespace {

// A local experimental EtherType: no protocol of the system claims it.
constexpr u16 TEST_PROTO = 0x88B5;

struct Catcher {
	struct packet_type pt;
	struct completion got;
	int count;
	unsigned int last_len;
	u8 last_type;
};

Catcher catcher;

int catch_frame(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	catcher.count++;
	catcher.last_len = skb->len;
	catcher.last_type = skb->pkt_type;
	kfree_skb(skb);
	complete(&catcher.got);
	return NET_RX_SUCCESS;
}

struct sk_buff *test_frame(struct net_device *dev, const u8 *dest, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + payload + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memset(skb_put(skb, payload), 0x5a, payload);
	skb->dev = dev;
	dev->header_ops->create(skb, dev, TEST_PROTO, dest, nullptr, skb->len);
	return skb;
}

// A test Ethernet device whose transmit either swallows frames or, while
// stalled, stops its queue and refuses them.
struct TestPriv {
	bool stalled;
	int sent;
	struct completion timed_out;
};

netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *priv = static_cast<TestPriv *>(netdev_priv(dev));
	if (priv->stalled) {
		netif_stop_queue(dev);
		return NETDEV_TX_BUSY;
	}
	if (!ktest_netdev::stack_sent(skb))
		priv->sent++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void test_tx_timeout(struct net_device *dev)
{
	complete(&static_cast<TestPriv *>(netdev_priv(dev))->timed_out);
}

const struct net_device_ops test_ops = {
	.ndo_start_xmit = test_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_tx_timeout = test_tx_timeout,
};

void test_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &test_ops;
}

struct net_device *new_test_device(const char *name)
{
	struct net_device *dev = alloc_netdev(sizeof(TestPriv), name, test_setup);
	if (dev) {
		auto *priv = static_cast<TestPriv *>(netdev_priv(dev));
		init_completion(&priv->timed_out);
		const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x42};
		memcpy(dev->dev_addr, addr, ETH_ALEN);
	}
	return dev;
}

using ktest_netdev::remove_device;

// Records the events of one device, in order.
struct EventLog {
	struct notifier_block nb;
	struct net_device *dev;
	unsigned long events[16];
	int n;
};

EventLog event_log;

int log_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (netdev_notifier_info_to_dev(ptr) == event_log.dev && event_log.n < 16)
		event_log.events[event_log.n++] = event;
	return NOTIFY_DONE;
}

} // namespace

KTEST(netdev, loopback_is_index_one_and_counts_a_frame_once_each_way)
{
	struct net_device *lo = dev_get_by_name(&init_net, "lo");
	KT_ASSERT(lo);
	KT_EXPECT_EQ(lo->ifindex, 1);
	KT_EXPECT(lo->flags & IFF_LOOPBACK);
	KT_EXPECT_EQ(lo->mtu, 65536U);

	catcher = {};
	ktest_netdev::catch_frames(catcher, TEST_PROTO, nullptr, catch_frame);

	const unsigned int was_up = lo->flags & IFF_UP;
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
	}
	struct rtnl_link_stats64 before, after;
	dev_get_stats(lo, &before);

	const u8 dest[ETH_ALEN] = {};
	struct sk_buff *skb = test_frame(lo, dest, 100);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	wait_for_completion(&catcher.got);
	KT_EXPECT_EQ(catcher.count, 1);
	KT_EXPECT_EQ(catcher.last_len, 100U);
	KT_EXPECT_EQ(catcher.last_type, PACKET_HOST);

	dev_get_stats(lo, &after);
	KT_EXPECT_EQ(after.tx_packets - before.tx_packets, 1ULL);
	KT_EXPECT_EQ(after.rx_packets - before.rx_packets, 1ULL);
	// Counted after the link header is taken off.
	KT_EXPECT_EQ(after.rx_bytes - before.rx_bytes, 100ULL);
	KT_EXPECT_EQ(after.tx_bytes - before.tx_bytes, 100ULL);

	dev_remove_pack(&catcher.pt);
	if (!was_up) {
		RtnlGuard rtnl;
		dev_change_flags(lo, lo->flags & ~IFF_UP);
	}
	dev_put(lo);
}

KTEST(netdev, down_device_refuses_to_send)
{
	struct net_device *dev = new_test_device("ktdown%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	// Never opened: the no-op discipline drops with congestion notice.
	struct sk_buff *skb = test_frame(dev, dev->broadcast, 10);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_CN);
	KT_EXPECT_EQ(static_cast<TestPriv *>(netdev_priv(dev))->sent, 0);
	remove_device(dev);
}

KTEST(netdev, name_templates_take_the_first_free_number)
{
	struct net_device *a = new_test_device("ktn%d");
	struct net_device *b = new_test_device("ktn%d");
	struct net_device *c = new_test_device("ktn%d");
	KT_ASSERT(a && b && c);
	KT_ASSERT_EQ(register_netdev(a), 0);
	KT_ASSERT_EQ(register_netdev(b), 0);
	KT_EXPECT_STREQ(a->name, "ktn0");
	KT_EXPECT_STREQ(b->name, "ktn1");
	remove_device(a);
	KT_ASSERT_EQ(register_netdev(c), 0);
	KT_EXPECT_STREQ(c->name, "ktn0");

	struct Case {
		const char *name;
		int err;
	};
	static const Case cases[] = {
		{"ktn1", -EEXIST}, {"kt%s", -EINVAL}, {"kt%d%d", -EINVAL}, {"", -EINVAL},
		{"a/b", -EINVAL},  {"a b", -EINVAL},  {"..", -EINVAL},     {"0123456789abcdef", -EINVAL},
	};
	for (const Case &t : cases) {
		struct net_device *d = new_test_device("ktbad");
		KT_ASSERT(d);
		strlcpy(d->name, t.name, IFNAMSIZ);
		if (strlen(t.name) >= IFNAMSIZ)
			memcpy(d->name, t.name, IFNAMSIZ);
		KT_EXPECT_EQ(register_netdev(d), t.err);
		KT_EXPECT_EQ(d->reg_state, NETREG_UNINITIALIZED);
		free_netdev(d);
	}
	KT_EXPECT(!dev_get_by_name_rcu(&init_net, "ktbad"));
	remove_device(b);
	remove_device(c);
}

KTEST(netdev, notifier_sees_register_up_down_unregister_in_order)
{
	struct net_device *dev = new_test_device("ktev%d");
	KT_ASSERT(dev);
	event_log = {};
	event_log.nb.notifier_call = log_event;
	event_log.dev = dev;
	KT_ASSERT_EQ(register_netdevice_notifier(&event_log.nb), 0);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_open(dev), 0);
		KT_EXPECT_EQ(dev_set_mtu(dev, 1400), 0);
		KT_EXPECT_EQ(dev_set_mtu(dev, 1501), -EINVAL);
		KT_EXPECT_EQ(dev->mtu, 1400U);
	}
	unregister_netdev(dev);
	unregister_netdevice_notifier(&event_log.nb);
	static const unsigned long expected[] = {
		NETDEV_POST_INIT, NETDEV_REGISTER, NETDEV_PRE_UP, NETDEV_UP, NETDEV_PRECHANGEMTU, NETDEV_CHANGEMTU,
		NETDEV_PRECHANGEMTU, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER, NETDEV_UNREGISTER_FINAL,
	};
	KT_ASSERT_EQ(event_log.n, static_cast<int>(sizeof(expected) / sizeof(expected[0])));
	for (int i = 0; i < event_log.n; i++)
		KT_EXPECT_EQ(event_log.events[i], expected[i]);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), 0);
	free_netdev(dev);
}

KTEST(netdev, backlog_drops_past_its_limit_and_counts_them)
{
	struct net_device *dev = new_test_device("ktbl%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	const int saved = netdev_max_backlog;
	netdev_max_backlog = 3;
	int dropped = 0;
	// With bottom halves off nothing drains the backlog meanwhile; stay on
	// one processor so that all frames meet the same backlog.
	local_bh_disable();
	for (int i = 0; i < 8; i++) {
		struct sk_buff *skb = alloc_skb(ETH_HLEN, GFP_ATOMIC);
		if (!skb)
			continue;
		skb->dev = dev;
		skb->protocol = htons(TEST_PROTO);
		if (netif_rx(skb) == NET_RX_DROP)
			dropped++;
	}
	local_bh_enable();
	netdev_max_backlog = saved;
	// The limit is checked before the append: 4 frames fit.
	KT_EXPECT_EQ(dropped, 4);
	struct rtnl_link_stats64 stats;
	dev_get_stats(dev, &stats);
	// The four queued ones find no handler and are dropped too.
	KT_EXPECT(stats.rx_dropped >= 4ULL);
	remove_device(dev);
}

KTEST(netdev, promiscuity_at_its_roof_fails_with_overflow)
{
	struct net_device *dev = new_test_device("ktpr%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT(dev->flags & IFF_PROMISC);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT(!(dev->flags & IFF_PROMISC));
		dev->promiscuity = ~0U;
		dev->flags |= IFF_PROMISC;
		KT_EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
		KT_EXPECT_EQ(dev->promiscuity, ~0U);
		dev->promiscuity = 0;
		dev->flags &= ~IFF_PROMISC;
	}
	remove_device(dev);
}

KTEST(netdev, promiscuous_mode_changes_are_logged_and_audited)
{
	struct net_device *dev = new_test_device("ktpa%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	char entered[64], left[64], audit_on[192], audit_off[192];
	scnprintf(entered, sizeof(entered), "device %s entered promiscuous mode", dev->name);
	scnprintf(left, sizeof(left), "device %s left promiscuous mode", dev->name);
	const unsigned int auid = from_kuid(&init_user_ns, audit_get_loginuid(current));
	const unsigned int uid = from_kuid(&init_user_ns, current_uid());
	const unsigned int gid = from_kgid(&init_user_ns, current_gid());
	const unsigned int ses = audit_get_sessionid(current);
	scnprintf(audit_on, sizeof(audit_on), "dev=%s prom=256 old_prom=0 auid=%u uid=%u gid=%u ses=%u", dev->name,
		  auid, uid, gid, ses);
	scnprintf(audit_off, sizeof(audit_off), "dev=%s prom=0 old_prom=256 auid=%u uid=%u gid=%u ses=%u",
		  dev->name, auid, uid, gid, ses);
	// Every record must reach the log to be counted.
	KtestPrintkUnlimitedGuard printk_all;
	const int was_enabled = audit_enabled;
	const int entered0 = ktest_log_count(entered), left0 = ktest_log_count(left);
	const int on0 = ktest_log_count(audit_on), off0 = ktest_log_count(audit_off);
	const int typed0 = ktest_log_count("audit: type=1700 ");
	audit_enabled = 1;
	{
		RtnlGuard rtnl;
		// Only the first user and the last one change the mode.
		KT_EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(ktest_log_count(entered), entered0 + 1);
		KT_EXPECT_EQ(ktest_log_count(audit_on), on0 + 1);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT_EQ(ktest_log_count(left), left0);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT_EQ(ktest_log_count(left), left0 + 1);
		KT_EXPECT_EQ(ktest_log_count(audit_off), off0 + 1);
		KT_EXPECT_EQ(ktest_log_count("audit: type=1700 "), typed0 + 2);
	}
	audit_enabled = 0;
	{
		// With auditing off the log line stays and the record goes.
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
		KT_EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
		KT_EXPECT_EQ(ktest_log_count(entered), entered0 + 2);
		KT_EXPECT_EQ(ktest_log_count(audit_on), on0 + 1);
	}
	audit_enabled = was_enabled;
	remove_device(dev);
}

KTEST(netdev, alias_reads_no_further_than_its_length)
{
	struct net_device *dev = new_test_device("ktal%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		// A buffer with no terminator, as a netlink attribute may be,
		// ending where the page after it is never mapped: only the
		// given bytes are read.
		auto *page = static_cast<char *>(vmalloc(PAGE_SIZE));
		KT_ASSERT(page);
		memset(page, 'a', PAGE_SIZE);
		KT_EXPECT_EQ(dev_set_alias(dev, page + PAGE_SIZE - 3, 3), 3);
		vfree(page);
		KT_ASSERT(dev->ifalias);
		KT_EXPECT_EQ(strcmp(dev->ifalias, "aaa"), 0);
		// A terminator inside the length ends the alias there.
		KT_EXPECT_EQ(dev_set_alias(dev, "ab\0cd", 5), 5);
		KT_EXPECT_EQ(strcmp(dev->ifalias, "ab"), 0);
		char longest[IFALIASZ];
		memset(longest, 'z', sizeof(longest));
		KT_EXPECT_EQ(dev_set_alias(dev, longest, IFALIASZ - 1), IFALIASZ - 1);
		KT_EXPECT_EQ(strlen(dev->ifalias), static_cast<size_t>(IFALIASZ - 1));
		KT_EXPECT_EQ(dev_set_alias(dev, longest, IFALIASZ), -EINVAL);
		KT_EXPECT_EQ(strlen(dev->ifalias), static_cast<size_t>(IFALIASZ - 1));
		KT_EXPECT_EQ(dev_set_alias(dev, longest, 0), 0);
		KT_EXPECT(dev->ifalias == nullptr);
	}
	remove_device(dev);
}

KTEST(netdev, stalled_device_keeps_the_packet_and_the_watchdog_fires)
{
	struct net_device *dev = new_test_device("ktwd%d");
	KT_ASSERT(dev);
	dev->watchdog_timeo = 1;
	KT_ASSERT_EQ(register_netdev(dev), 0);
	auto *priv = static_cast<TestPriv *>(netdev_priv(dev));
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
	}
	struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc;
	KT_EXPECT(q->ops == &pfifo_fast_ops);

	struct sk_buff *skb = test_frame(dev, dev->broadcast, 20);
	KT_ASSERT(skb);
	// An idle discipline hands the packet straight to the driver.
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	KT_EXPECT_EQ(priv->sent, 1);
	priv->stalled = true;
	skb = test_frame(dev, dev->broadcast, 20);
	KT_ASSERT(skb);
	// Refused by the driver: the discipline keeps it, the sender sees
	// success.
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	KT_EXPECT_EQ(priv->sent, 1);
	wait_for_completion(&priv->timed_out);
	KT_EXPECT(netdev_get_tx_queue(dev, 0)->trans_timeout >= 1UL);
	// The refused packet waits in the discipline until the queue wakes.
	priv->stalled = false;
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
	remove_device(dev);
}

KTEST(netdev, pfifo_fast_serves_priorities_by_band)
{
	struct net_device *dev = new_test_device("ktpf%d");
	KT_ASSERT(dev);
	dev->tx_queue_len = 4;
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, 0xFFFFFFFFU);
	KT_ASSERT(q);
	// Priorities 6 and 7 are band 0, 0 is band 1, 1 to 3 and 5 band 2.
	static const u32 prios[] = {1, 0, 6, 2, 7};
	static const u32 expected[] = {6, 0, 1, 2};
	int results[5];
	{
		SpinLockBhGuard guard(*qdisc_lock(q));
		for (int i = 0; i < 5; i++) {
			struct sk_buff *skb = alloc_skb(1, GFP_ATOMIC);
			KT_ASSERT(skb);
			skb->priority = prios[i];
			results[i] = q->enqueue(skb, q);
		}
	}
	// The fifth packet would pass tx_queue_len: dropped and counted.
	KT_EXPECT_EQ(results[3], NET_XMIT_SUCCESS);
	KT_EXPECT_EQ(results[4], NET_XMIT_DROP);
	KT_EXPECT_EQ(q->qstats.drops, 1U);
	for (u32 want : expected) {
		struct sk_buff *skb;
		{
			SpinLockBhGuard guard(*qdisc_lock(q));
			skb = q->dequeue(q);
		}
		KT_ASSERT(skb);
		KT_EXPECT_EQ(skb->priority, want);
		kfree_skb(skb);
	}
	KT_EXPECT(!q->dequeue(q));
	qdisc_destroy(q);
	free_netdev(dev);
}

namespace {

struct TapLog {
	struct packet_type pt;
	int count;
	u8 last_type;
	unsigned int last_len;
};

TapLog tap_on_dev, tap_elsewhere;

int log_tap(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	TapLog *log = container_of(pt, TapLog, pt);
	// The IPv6 stack's own frames on an opened device are not the test's.
	if (!ktest_netdev::stack_sent(skb)) {
		log->count++;
		log->last_type = skb->pkt_type;
		log->last_len = skb->len;
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

} // namespace

KTEST(netdev, taps_get_a_copy_of_each_frame_sent_marked_outgoing)
{
	struct net_device *dev = new_test_device("kttap%d");
	struct net_device *other = new_test_device("kttap%d");
	KT_ASSERT(dev && other);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	KT_ASSERT_EQ(register_netdev(other), 0);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
	}
	tap_on_dev = {};
	tap_elsewhere = {};
	TapLog *taps[] = {&tap_on_dev, &tap_elsewhere};
	for (TapLog *tap : taps) {
		tap->pt.type = htons(ETH_P_ALL);
		tap->pt.func = log_tap;
	}
	tap_on_dev.pt.dev = dev;
	tap_elsewhere.pt.dev = other;
	dev_add_pack(&tap_on_dev.pt);
	dev_add_pack(&tap_elsewhere.pt);

	struct sk_buff *skb = test_frame(dev, dev->broadcast, 30);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	// The driver had the frame itself; the tap a copy, seen from the
	// link header on.
	KT_EXPECT_EQ(static_cast<TestPriv *>(netdev_priv(dev))->sent, 1);
	KT_EXPECT_EQ(tap_on_dev.count, 1);
	KT_EXPECT_EQ(tap_on_dev.last_type, PACKET_OUTGOING);
	KT_EXPECT_EQ(tap_on_dev.last_len, 30U + ETH_HLEN);
	KT_EXPECT_EQ(tap_elsewhere.count, 0);

	dev_remove_pack(&tap_elsewhere.pt);
	dev_remove_pack(&tap_on_dev.pt);
	remove_device(dev);
	remove_device(other);
}

KTEST(netdev, queues_in_use_are_checked_and_shown_in_sysfs)
{
	struct net_device *dev = alloc_netdev_mqs(sizeof(TestPriv), "ktmq%d", test_setup, 4, 2);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	auto shown = [dev](const char *name) {
		if (!dev->queues_kset || !dev->queues_kset->kobj.sd)
			return false;
		struct kernfs_node *kn = kernfs_find_and_get(dev->queues_kset->kobj.sd, name);
		if (kn)
			kernfs_put(kn);
		return kn != nullptr;
	};
	KT_EXPECT(shown("tx-3") && shown("rx-1"));
	{
		RtnlGuard rtnl;
		struct Case {
			bool tx;
			unsigned int count;
			int err;
		};
		static const Case cases[] = {{true, 0, -EINVAL}, {true, 5, -EINVAL}, {true, 2, 0},
					     {false, 0, -EINVAL}, {false, 3, -EINVAL}, {false, 1, 0}};
		for (const Case &t : cases)
			KT_EXPECT_EQ(t.tx ? netif_set_real_num_tx_queues(dev, t.count)
					  : netif_set_real_num_rx_queues(dev, t.count),
				     t.err);
	}
	KT_EXPECT_EQ(dev->real_num_tx_queues, 2U);
	KT_EXPECT_EQ(dev->real_num_rx_queues, 1U);
	KT_EXPECT(shown("tx-1") && !shown("tx-2") && shown("rx-0") && !shown("rx-1"));
	remove_device(dev);
}

KTEST(netdev, old_statistics_widen_to_the_64_bit_record)
{
	struct net_device_stats stats = {};
	stats.rx_packets = 7;
	stats.tx_compressed = 9;
	struct rtnl_link_stats64 wide;
	memset(&wide, 0xff, sizeof(wide));
	netdev_stats_to_stats64(&wide, &stats);
	KT_EXPECT_EQ(wide.rx_packets, 7ULL);
	KT_EXPECT_EQ(wide.tx_compressed, 9ULL);
	KT_EXPECT_EQ(wide.tx_bytes, 0ULL);
}

KTEST(netdev, own_addresses_keep_the_primary_while_it_is_alone)
{
	struct net_device *dev = new_test_device("ktda%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	unsigned char primary[ETH_ALEN];
	memcpy(primary, dev->dev_addr, ETH_ALEN);
	const unsigned char other[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x43};
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_addr_del(dev, primary, NETDEV_HW_ADDR_T_LAN), -ENOENT);
		KT_EXPECT_EQ(dev_addr_add(dev, other, NETDEV_HW_ADDR_T_SAN), 0);
		KT_EXPECT_EQ(dev->dev_addrs.count, 2);
		// A second copy of the primary can go; the primary stays.
		KT_EXPECT_EQ(dev_addr_add(dev, primary, NETDEV_HW_ADDR_T_LAN), 0);
		KT_EXPECT_EQ(dev_addr_del(dev, primary, NETDEV_HW_ADDR_T_LAN), 0);
		KT_EXPECT_EQ(dev_addr_del(dev, primary, NETDEV_HW_ADDR_T_LAN), -ENOENT);
		KT_EXPECT_EQ(dev_addr_del(dev, other, NETDEV_HW_ADDR_T_SAN), 0);
		KT_EXPECT_EQ(dev->dev_addrs.count, 1);
		KT_EXPECT(!memcmp(dev->dev_addr, primary, ETH_ALEN));
	}
	remove_device(dev);
}

namespace {

int device_records_released;

void count_device_release(struct device *d)
{
	device_records_released++;
	netdev_release(d);
}

enum class Home { initial, other, moved_out, moved_out_and_back };
constexpr Home homes[] = {Home::initial, Home::other, Home::moved_out, Home::moved_out_and_back};

} // namespace

// The record of an unregistered device is freed by free_netdev's release
// and not before: unregistration keeps a device-model reference for its
// owner. Wherever the device lived (in /sys/class/net or, in another
// namespace, outside it) and however it moved, the release comes once.
KTEST(netdev, unregistered_device_lives_until_free_netdev)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(ns));
	for (const Home home : homes) {
		struct net_device *dev = new_test_device("ktrel%d");
		KT_ASSERT(dev);
		dev->dev.release = count_device_release;
		if (home == Home::other)
			dev->nd_net = ns;
		KT_ASSERT_EQ(register_netdev(dev), 0);
		if (home == Home::moved_out || home == Home::moved_out_and_back) {
			RtnlGuard rtnl;
			KT_ASSERT_EQ(dev_change_net_namespace(dev, ns, "ktrel%d"), 0);
			if (home == Home::moved_out_and_back)
				KT_ASSERT_EQ(dev_change_net_namespace(dev, &init_net, "ktrel%d"), 0);
		}
		device_records_released = 0;
		unregister_netdev(dev);
		KT_EXPECT_EQ(device_records_released, 0);
		KT_EXPECT_EQ(atomic_read(&dev->dev.kobj.kref.refcount), 1);
		free_netdev(dev);
		KT_EXPECT_EQ(device_records_released, 1);
	}
	put_net(ns);
}

namespace {

struct net_device *refused_device;

int refuse_post_init(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_POST_INIT && netdev_notifier_info_to_dev(ptr) == refused_device)
		return notifier_from_errno(-EPERM);
	return NOTIFY_DONE;
}

struct notifier_block post_init_refuser = {refuse_post_init, nullptr, 0};

} // namespace

// A listener that refuses the initialised device fails its registration
// before the device is shown anywhere: no index, no sysfs entry, no
// registration event, and the owner frees it as never registered.
KTEST(netdev, refused_post_init_event_fails_registration_before_anything_shows)
{
	struct net_device *dev = new_test_device("ktpost%d");
	KT_ASSERT(dev);
	refused_device = dev;
	event_log = {};
	event_log.nb.notifier_call = log_event;
	event_log.dev = dev;
	KT_ASSERT_EQ(register_netdevice_notifier(&post_init_refuser), 0);
	KT_ASSERT_EQ(register_netdevice_notifier(&event_log.nb), 0);
	KT_EXPECT_EQ(register_netdev(dev), -EPERM);
	unregister_netdevice_notifier(&event_log.nb);
	unregister_netdevice_notifier(&post_init_refuser);
	refused_device = nullptr;
	KT_EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
	KT_EXPECT(!dev->dev.kobj.state_in_sysfs);
	{
		RtnlGuard rtnl;
		KT_EXPECT(__dev_get_by_name(&init_net, dev->name) == nullptr);
	}
	for (int i = 0; i < event_log.n; i++)
		KT_EXPECT(event_log.events[i] != NETDEV_REGISTER);
	free_netdev(dev);
}

namespace {

int refuse_register(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_REGISTER && netdev_notifier_info_to_dev(ptr) == refused_device)
		return notifier_from_errno(-EPERM);
	return NOTIFY_DONE;
}

// The references a registered device holds while it is down: the
// registration's own and whatever the system's listeners took.
int references_of_a_fresh_device(const char *name)
{
	struct net_device *dev = new_test_device(name);
	if (!dev || register_netdev(dev))
		return -1000;
	const int refs = netdev_refcnt_read(dev);
	remove_device(dev);
	return refs;
}

} // namespace

// A refused registration is rolled back through the whole chain. First in
// the chain, the refusing listener leaves every listener of the system to
// hear an unregister event for a device it never heard of; last, every one
// of them set the device up and takes it down again. Either way the owner
// frees the record at once, and the devices registered after it count
// their references as any other device does.
KTEST(netdev, refused_register_event_leaves_later_devices_counted_right)
{
	const int fresh = references_of_a_fresh_device("ktrr%d");
	KT_ASSERT(fresh > 0);
	// Each place twice: the second refused record may reuse the first's.
	static const int positions[] = {INT_MAX, INT_MIN, INT_MAX, INT_MIN};
	for (const int priority : positions) {
		struct net_device *dev = new_test_device("ktrr%d");
		KT_ASSERT(dev);
		refused_device = dev;
		struct notifier_block refuser = {refuse_register, nullptr, priority};
		KT_ASSERT_EQ(register_netdevice_notifier(&refuser), 0);
		const int err = register_netdev(dev);
		unregister_netdevice_notifier(&refuser);
		refused_device = nullptr;
		KT_EXPECT_EQ(err, -EPERM);
		KT_EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
		KT_EXPECT_EQ(netdev_refcnt_read(dev), 0);
		{
			RtnlGuard rtnl;
			KT_EXPECT(__dev_get_by_name(&init_net, dev->name) == nullptr);
		}
		free_netdev(dev);

		// The next device, likely in the memory just freed, counts as
		// any, also once references dropped late have landed.
		struct net_device *next = new_test_device("ktrr%d");
		KT_ASSERT(next);
		KT_ASSERT_EQ(register_netdev(next), 0);
		rcu_barrier();
		// A wrong count would keep the unregistration below waiting for
		// ever: stop here instead.
		KT_ASSERT_EQ(netdev_refcnt_read(next), fresh);
		{
			RtnlGuard rtnl;
			KT_EXPECT_EQ(dev_open(next), 0);
		}
		remove_device(next);
	}
}

namespace {

// The class attribute of the device's /sys/class/net directory named name.
struct device_attribute *net_class_attribute(struct net_device *dev, const char *name)
{
	for (const struct attribute_group *const *g = dev->dev.class_->dev_groups; *g; g++)
		for (struct attribute **a = (*g)->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

} // namespace

// A program may hold a /sys/class/net file open while its device goes.
// Once the device is unregistered, reads and writes of its files fail with
// -EINVAL and change nothing; a write returning 0 would keep a program
// that retries short writes looping for ever.
KTEST(netdev, files_of_an_unregistered_device_refuse_reads_and_writes)
{
	struct Write {
		const char *file;
		const char *value;
	};
	static const Write writes[] = {
		{"mtu", "1400"},	  {"flags", "0x1003"},	 {"tx_queue_len", "5"},
		{"netdev_group", "3"}, {"ifalias", "gone"}, {"carrier", "1"},
	};
	// (ifalias reads as empty once the device is going: nothing to show.)
	static const char *const reads[] = {"mtu",  "flags",   "tx_queue_len", "netdev_group",
					    "type", "ifindex", "address",	   "broadcast"};
	struct net_device *dev = new_test_device("ktgone%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	unregister_netdev(dev);
	const unsigned int mtu = dev->mtu;
	const unsigned long qlen = dev->tx_queue_len;
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);
	for (const Write &w : writes) {
		struct device_attribute *attr = net_class_attribute(dev, w.file);
		if (!attr || !attr->store) {
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, w.file, 0, 1);
			continue;
		}
		const ssize_t ret = attr->store(&dev->dev, attr, w.value, strlen(w.value));
		if (ret != -EINVAL)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, w.file, ret, -EINVAL);
	}
	for (const char *file : reads) {
		struct device_attribute *attr = net_class_attribute(dev, file);
		const ssize_t ret = attr && attr->show ? attr->show(&dev->dev, attr, buf) : 0;
		if (ret != -EINVAL)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, file, ret, -EINVAL);
	}
	kfree(buf);
	KT_EXPECT_EQ(dev->mtu, mtu);
	KT_EXPECT_EQ(dev->tx_queue_len, qlen);
	KT_EXPECT(dev->ifalias == nullptr);
	free_netdev(dev);
}

namespace {

int deferred_frees;

void count_deferred_free(struct sk_buff *)
{
	deferred_frees++;
}

} // namespace

// Buffers freed with interrupts off wait on the processor's completion
// queue for the transmit softirq; a buffer someone else still holds only
// loses a reference.
KTEST(netdev, frees_with_interrupts_off_wait_for_the_transmit_softirq)
{
	deferred_frees = 0;
	struct sk_buff *dropped = alloc_skb(64, GFP_KERNEL);
	struct sk_buff *shared = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(dropped && shared);
	dropped->destructor = count_deferred_free;
	shared->destructor = count_deferred_free;
	skb_get(shared);
	local_bh_disable();
	{
		IrqSaveGuard irq;
		dev_kfree_skb_any(dropped);
		dev_consume_skb_any(shared);
	}
	// The softirq cannot run while bottom halves are off.
	KT_EXPECT_EQ(deferred_frees, 0);
	local_bh_enable();
	while (__atomic_load_n(&deferred_frees, __ATOMIC_ACQUIRE) == 0) {
		local_bh_disable();
		local_bh_enable();
		yield();
	}
	KT_EXPECT_EQ(deferred_frees, 1);
	KT_EXPECT_EQ(atomic_read(&shared->users), 1);
	// From process context the free is immediate.
	dev_consume_skb_any(shared);
	KT_EXPECT_EQ(deferred_frees, 2);
}

// Messages about a device name it once it is registered, and say so when
// it is not (yet, or any more) or when there is no device at all.
KTEST(netdev, device_messages_name_the_device_only_while_registered)
{
	struct net_device *dev = new_test_device("ktmsg%d");
	KT_ASSERT(dev);
	struct Case {
		const char *needle;
		int before, after;
	};
	Case cases[] = {
		{"(unregistered net_device): ktmsg before registration", 0, 0},
		{"ktmsg0: ktmsg while registered", 0, 0},
		{"(unregistered net_device): ktmsg after unregistration", 0, 0},
		{"(NULL net_device): ktmsg without a device", 0, 0},
	};
	for (Case &c : cases)
		c.before = ktest_log_count(c.needle);
	if (cases[0].before < 0)
		KT_SKIP("the kernel log keeps no memory to search");
	netdev_info(dev, "ktmsg before registration\n");
	KT_ASSERT_EQ(register_netdev(dev), 0);
	netdev_warn(dev, "ktmsg while registered\n");
	unregister_netdev(dev);
	netdev_crit(dev, "ktmsg after unregistration\n");
	netdev_emerg(nullptr, "ktmsg without a device\n");
	free_netdev(dev);
	for (Case &c : cases) {
		c.after = ktest_log_count(c.needle);
		if (c.after != c.before + 1)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.needle, c.after, c.before + 1);
	}
}

namespace {

// An ingress discipline that answers with a set verdict and counts calls.
int ingress_verdict;
int ingress_calls;

int verdict_enqueue(struct sk_buff *, struct Qdisc *)
{
	ingress_calls++;
	return ingress_verdict;
}

struct Qdisc_ops verdict_qdisc_ops = {
	.id = "ktverdict",
	.enqueue = verdict_enqueue,
};

} // namespace

// A device's ingress discipline sees each received frame before the
// protocol handlers and decides its fate; a frame redirected too often is
// dropped as a loop before it gets there, and one marked as classified
// already passes it by.
KTEST(netdev, ingress_discipline_judges_received_frames)
{
	struct Case {
		const char *what;
		int verdict;
		u16 tc_verd;
		int calls;
		int delivered;
	};
	static const Case cases[] = {
		{"accepted", TC_ACT_OK, 0, 1, 1},
		{"shot", TC_ACT_SHOT, 0, 1, 0},
		{"stolen", TC_ACT_STOLEN, 0, 1, 0},
		{"four redirects", TC_ACT_OK, tc_verd::with_redirects(0, 4), 1, 1},
		{"five redirects: a loop", TC_ACT_OK, tc_verd::with_redirects(0, 5), 0, 0},
		{"classified already", TC_ACT_SHOT, tc_verd::no_classify, 0, 1},
	};
	struct net_device *dev = new_test_device("ktin%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		struct netdev_queue *ingress = dev_ingress_queue_create(dev);
		KT_ASSERT(ingress);
		KT_EXPECT(dev_ingress_queue_create(dev) == ingress);
		KT_EXPECT(ingress->qdisc_sleeping == &noop_qdisc);
		struct Qdisc *q = qdisc_create_dflt(ingress, &verdict_qdisc_ops, TC_H_ROOT);
		KT_ASSERT(q);
		ingress->qdisc_sleeping = q;
		// Opening publishes it, as it does the transmit disciplines.
		KT_ASSERT_EQ(dev_open(dev), 0);
		KT_EXPECT(rcu_access_pointer(ingress->qdisc) == q);
	}
	ktest_netdev::catch_frames(catcher, TEST_PROTO, dev, catch_frame);
	const int loops_before = ktest_log_count("Redir loop detected");
	for (const Case &c : cases) {
		ingress_verdict = c.verdict;
		ingress_calls = 0;
		catcher.count = 0;
		struct sk_buff *skb = test_frame(dev, dev->dev_addr, 32);
		KT_ASSERT(skb);
		skb->protocol = eth_type_trans(skb, dev);
		skb->tc_verd = c.tc_verd;
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		if (ingress_calls != c.calls)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, ingress_calls, c.calls);
		if (catcher.count != c.delivered)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, catcher.count, c.delivered);
	}
	if (loops_before >= 0)
		KT_EXPECT(ktest_log_count("Redir loop detected") > loops_before);
	dev_remove_pack(&catcher.pt);
	{
		// Closing takes the discipline off the receive path again.
		RtnlGuard rtnl;
		dev_close(dev);
		KT_EXPECT(rcu_access_pointer(dev->ingress_queue->qdisc) == &noop_qdisc);
	}
	remove_device(dev);
}

namespace {

// The highest online processor other than 0, or -1.
int pick_victim()
{
	int victim = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != 0)
			victim = static_cast<int>(cpu);
	}
	return victim;
}

} // namespace

// Packets waiting in the backlog of a processor that goes offline are
// received on another one, and buffers waiting there to be freed are
// freed: nothing is stranded with the dead processor.
KTEST(netdev, offline_processor_hands_on_its_backlog_and_frees)
{
	const int victim = pick_victim();
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	struct net_device *dev = new_test_device("ktcpu%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	ktest_netdev::catch_frames(catcher, TEST_PROTO, dev, catch_frame);
	deferred_frees = 0;
	// Stand in for packets and frees the victim had not come to yet: its
	// backlog is not scheduled, so it leaves them where they are.
	struct softnet_data *sd = softnet_data_of(victim);
	constexpr int frames = 3;
	for (int i = 0; i < frames; i++) {
		struct sk_buff *skb = test_frame(dev, dev->dev_addr, 20);
		KT_ASSERT(skb);
		skb->protocol = eth_type_trans(skb, dev);
		skb_queue_tail(&sd->input_pkt_queue, skb);
	}
	struct sk_buff *parked = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(parked);
	parked->destructor = count_deferred_free;
	atomic_set(&parked->users, 0);
	{
		IrqSaveGuard irq;
		parked->next = sd->completion_queue;
		sd->completion_queue = parked;
	}
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(victim)), 0);
	while (__atomic_load_n(&catcher.count, __ATOMIC_ACQUIRE) < frames ||
	       __atomic_load_n(&deferred_frees, __ATOMIC_ACQUIRE) < 1)
		wait_for_completion_timeout(&catcher.got, 1);
	KT_EXPECT_EQ(catcher.count, frames);
	KT_EXPECT_EQ(deferred_frees, 1);
	KT_EXPECT(skb_queue_empty(&sd->input_pkt_queue));
	KT_EXPECT(sd->completion_queue == nullptr);
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(victim)), 0);
	dev_remove_pack(&catcher.pt);
	remove_device(dev);
}

// An Ethernet neighbour's cached header is the header eth_header would
// build, laid to end on the 16-byte boundary the neighbour layer copies
// from; a new neighbour address changes only its destination, and raw
// 802.3 frames (whose header carries a length) are never cached.
KTEST(netdev, ethernet_header_cache_holds_the_frame_header)
{
	struct net_device *dev = new_test_device("kthh%d");
	KT_ASSERT(dev);
	auto *n = static_cast<struct neighbour *>(kzalloc(sizeof(struct neighbour), GFP_KERNEL));
	auto *hh = static_cast<struct hh_cache *>(kzalloc(sizeof(struct hh_cache), GFP_KERNEL));
	KT_ASSERT(n && hh);
	static const u8 peer[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x07};
	static const u8 moved[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x08};
	n->dev = dev;
	memcpy(n->ha, peer, ETH_ALEN);
	KT_EXPECT_EQ(dev->header_ops->cache(n, hh, htons(ETH_P_802_3)), -1);
	KT_EXPECT_EQ(hh->hh_len, 0);
	KT_ASSERT_EQ(dev->header_ops->cache(n, hh, htons(ETH_P_IP)), 0);
	KT_EXPECT_EQ(hh->hh_len, ETH_HLEN);
	const u8 *cached = reinterpret_cast<const u8 *>(hh->hh_data) + HH_DATA_MOD - ETH_HLEN;
	u8 built[ETH_HLEN];
	auto *eth = reinterpret_cast<struct ethhdr *>(built);
	memcpy(eth->h_dest, peer, ETH_ALEN);
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IP);
	KT_EXPECT(!memcmp(cached, built, ETH_HLEN));
	dev->header_ops->cache_update(hh, dev, moved);
	memcpy(eth->h_dest, moved, ETH_ALEN);
	KT_EXPECT(!memcmp(cached, built, ETH_HLEN));
	kfree(hh);
	kfree(n);
	free_netdev(dev);
}

// Unregistration purges the device's packets from every backlog, also
// those a pass of the receive softirq already moved to its process queue
// and left there when its quota ran out: none is delivered afterwards
// with the device gone.
KTEST(netdev, unregistration_purges_the_device_from_both_backlog_queues)
{
	struct net_device *dev = new_test_device("ktpurge%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	deferred_frees = 0;
	constexpr int frames = 4;
	struct sk_buff *skbs[frames];
	for (struct sk_buff *&skb : skbs) {
		skb = test_frame(dev, dev->dev_addr, 20);
		KT_ASSERT(skb);
		skb->protocol = eth_type_trans(skb, dev);
		skb->destructor = count_deferred_free;
	}
	{
		// The backlog is not scheduled: the packets wait where they are,
		// half on each queue, as a pass cut short leaves them.
		IrqSaveGuard irq;
		struct softnet_data *sd = softnet_data_of(raw_smp_processor_id());
		for (int i = 0; i < frames; i++) {
			if (i % 2)
				skb_queue_tail(&sd->input_pkt_queue, skbs[i]);
			else
				__skb_queue_tail(&sd->process_queue, skbs[i]);
		}
	}
	unregister_netdev(dev);
	while (__atomic_load_n(&deferred_frees, __ATOMIC_ACQUIRE) < frames) {
		local_bh_disable();
		local_bh_enable();
		yield();
	}
	KT_EXPECT_EQ(deferred_frees, frames);
	free_netdev(dev);
}

// The backlog's poll stops at its quota and stays scheduled; once it has
// emptied the queue it is idle, so the next frame schedules it again.
KTEST(netdev, backlog_poll_stops_at_its_quota_and_goes_idle_when_empty)
{
	struct net_device *dev = new_test_device("ktbq%d");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	ktest_netdev::catch_frames(catcher, TEST_PROTO, dev, catch_frame);
	int polled_first = -1, polled_second = -1, after_refill = -1;
	bool scheduled_after_first = false, idle_after_second = false, scheduled_again = false;
	{
		// Bottom halves off: this processor's softirq does not drain the
		// backlog behind the test's back.
		BottomHalvesOff bh;
		struct softnet_data *sd = softnet_data_of(smp_processor_id());
		int queued = 0;
		for (int i = 0; i < 100; i++) {
			struct sk_buff *skb = alloc_skb(ETH_HLEN, GFP_ATOMIC);
			if (!skb)
				break;
			skb->dev = dev;
			skb->protocol = htons(TEST_PROTO);
			if (netif_rx(skb) == NET_RX_SUCCESS)
				queued++;
		}
		if (queued == 100) {
			polled_first = sd->backlog.poll(&sd->backlog, 64);
			scheduled_after_first = test_bit(NAPI_STATE_SCHED, &sd->backlog.state) &&
						!list_empty(&sd->backlog.poll_list);
			polled_second = sd->backlog.poll(&sd->backlog, 64);
			idle_after_second = sd->backlog.state == 0 && list_empty(&sd->backlog.poll_list);
			struct sk_buff *skb = alloc_skb(ETH_HLEN, GFP_ATOMIC);
			if (skb) {
				skb->dev = dev;
				skb->protocol = htons(TEST_PROTO);
				netif_rx(skb);
				scheduled_again = test_bit(NAPI_STATE_SCHED, &sd->backlog.state) &&
						  !list_empty(&sd->backlog.poll_list);
				after_refill = 1;
			}
		}
	}
	dev_remove_pack(&catcher.pt);
	KT_EXPECT_EQ(polled_first, 64);
	KT_EXPECT(scheduled_after_first);
	KT_EXPECT_EQ(polled_second, 36);
	KT_EXPECT(idle_after_second);
	KT_EXPECT_EQ(after_refill, 1);
	KT_EXPECT(scheduled_again);
	KT_EXPECT(catcher.count >= 100);
	remove_device(dev);
}
