// Transmit queue selection: the driver's choice and its bounds, a
// single-queue device, forwarded buffers keeping their receive queue,
// traffic classes, the socket's cached queue, and the transmit steering
// maps as they are set, narrowed and dropped, down to frames leaving the
// test pair on the queue the map names.
#include <initializer_list>

#include <asm/timex.h>

#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_tpair.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tpair.h>

namespace {

// What the test driver's queue choice returns, and how often it was asked.
struct select_state {
	int calls;
	u16 answer;
	bool use_fallback;
};

struct xps_priv {
	select_state select;
};

u16 test_select_queue(struct net_device *dev, struct sk_buff *skb, void *, select_queue_fallback_t fallback)
{
	auto *priv = static_cast<struct xps_priv *>(netdev_priv(dev));
	priv->select.calls++;
	return priv->select.use_fallback ? fallback(dev, skb) : priv->select.answer;
}

netdev_tx_t swallow(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops plain_ops = {.ndo_start_xmit = swallow};
const struct net_device_ops choosing_ops = {.ndo_start_xmit = swallow, .ndo_select_queue = test_select_queue};

void plain_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &plain_ops;
}

// An unregistered device with `tx` queues, `real` of them in use; its
// steering maps are dropped on the way out.
struct xps_dev {
	struct net_device *dev;
	xps_dev(unsigned int tx, unsigned int real, bool choosing = false)
		: dev(alloc_netdev_mqs(sizeof(struct xps_priv), "ktxps%d", plain_setup, tx, 1))
	{
		if (!dev)
			return;
		if (choosing)
			dev->netdev_ops = &choosing_ops;
		netif_set_real_num_tx_queues(dev, real);
	}
	~xps_dev()
	{
		if (!dev)
			return;
		netif_reset_xps_queues_gt(dev, 0);
		synchronize_net();
		free_netdev(dev);
	}
	xps_dev(const xps_dev &) = delete;
	xps_dev &operator=(const xps_dev &) = delete;
	select_state &select() { return static_cast<struct xps_priv *>(netdev_priv(dev))->select; }
};

// A buffer to pick a queue for: protocol proto, priority prio.
struct sk_buff *packet(u16 proto, u32 prio = 0)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb) {
		skb->protocol = htons(proto);
		skb->priority = prio;
	}
	return skb;
}

int pick(struct net_device *dev, struct sk_buff *skb, void *accel_priv = nullptr)
{
	BottomHalvesOff bh;
	struct netdev_queue *txq = netdev_pick_tx(dev, skb, accel_priv);
	const int index = static_cast<int>(txq - dev->_tx);
	return index == skb_get_queue_mapping(skb) ? index : -1;
}

// Whether cpu's steering map lists queue.
bool steers_to(struct net_device *dev, int cpu, u16 queue)
{
	RcuReadGuard rcu;
	const struct xps_dev_maps *maps = rcu_dereference(dev->xps_maps);
	const struct xps_map *map = maps ? rcu_dereference(maps->cpu_map[cpu]) : nullptr;
	for (unsigned int i = 0; map && i < map->len; i++)
		if (map->queues[i] == queue)
			return true;
	return false;
}

// Two online processors, or false.
bool two_online(int *first, int *second)
{
	*first = *second = -1;
	int cpu;
	for_each_online_cpu(cpu) {
		if (*first < 0)
			*first = cpu;
		else if (*second < 0)
			*second = cpu;
	}
	return *second >= 0;
}

} // namespace

KTEST(dev_xps, single_queue_device_uses_queue_0_without_asking_the_driver)
{
	xps_dev d(1, 1, true);
	KT_ASSERT(d.dev);
	d.select().answer = 5;
	struct sk_buff *skb = packet(0x0800);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(pick(d.dev, skb), 0);
	KT_EXPECT_EQ(d.select().calls, 0);
	kfree_skb(skb);
}

KTEST(dev_xps, driver_choice_beyond_the_real_queues_falls_back_to_queue_0)
{
	xps_dev d(8, 4, true);
	KT_ASSERT(d.dev);
	static char accel_context;
	const struct {
		u16 answer;
		bool accel;
		int expected;
	} cases[] = {
		{3, false, 3}, // in range: taken as it is
		{4, false, 0}, // the first queue past the real ones
		{9, false, 0},
		{6, true, 6},  // a forwarding-offload context owns the queues past the real ones
	};
	for (const auto &c : cases) {
		d.select().answer = c.answer;
		struct sk_buff *skb = packet(0x0800);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(pick(d.dev, skb, c.accel ? &accel_context : nullptr), c.expected);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(d.select().calls, 4);
	// The driver may hand the choice back to the core.
	d.select().use_fallback = true;
	struct sk_buff *skb = packet(0x0800);
	KT_ASSERT(skb);
	const int queue = pick(d.dev, skb);
	KT_EXPECT(queue >= 0 && queue < 4);
	kfree_skb(skb);
}

KTEST(dev_xps, forwarded_buffer_keeps_its_receive_queue_modulo_the_transmit_queues)
{
	xps_dev d(4, 4);
	KT_ASSERT(d.dev);
	const struct {
		u16 rx_queue;
		int expected;
	} cases[] = {{0, 0}, {3, 3}, {5, 1}, {8, 0}, {11, 3}};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(0x0800);
		KT_ASSERT(skb);
		skb_record_rx_queue(skb, c.rx_queue);
		KT_EXPECT_EQ(pick(d.dev, skb), c.expected);
		kfree_skb(skb);
	}
}

KTEST(dev_xps, traffic_class_confines_a_priority_to_its_queue_range)
{
	xps_dev d(8, 8);
	KT_ASSERT(d.dev);
	// Class 0: queues 0-1; class 1: queues 2-5; class 2: queue 7.
	d.dev->num_tc = 3;
	d.dev->tc_to_txq[0] = {2, 0};
	d.dev->tc_to_txq[1] = {4, 2};
	d.dev->tc_to_txq[2] = {1, 7};
	d.dev->prio_tc_map[3] = 1;
	d.dev->prio_tc_map[6] = 2;
	const struct {
		u32 priority;
		int low, high;
	} cases[] = {{0, 0, 1}, {3, 2, 5}, {3 + 16, 2, 5}, {6, 7, 7}, {7, 0, 1}};
	for (const auto &c : cases) {
		for (u16 proto = 0x0800; proto < 0x0810; proto++) {
			struct sk_buff *skb = packet(proto, c.priority);
			KT_ASSERT(skb);
			const int queue = pick(d.dev, skb);
			KT_EXPECT(queue >= c.low && queue <= c.high);
			kfree_skb(skb);
		}
	}
}

KTEST(dev_xps, socket_keeps_its_flow_on_the_cached_queue)
{
	xps_dev d(8, 4);
	KT_ASSERT(d.dev);
	auto *sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
	KT_ASSERT(sk);
	// The route is only looked at for whether there is one.
	static char route_marker;
	auto *const route = reinterpret_cast<struct dst_entry *>(&route_marker);
	sk->skc_hash = 0x1234567;
	sk_tx_queue_clear(sk);
	auto picked = [&](bool ooo_okay) {
		struct sk_buff *skb = packet(0x0800);
		if (!skb)
			return -2;
		skb->sk = sk;
		skb->ooo_okay = ooo_okay;
		const int queue = pick(d.dev, skb);
		skb->sk = nullptr;
		kfree_skb(skb);
		return queue;
	};
	// Without a route nothing is cached.
	const int first = picked(false);
	KT_EXPECT(first >= 0 && first < 4);
	KT_EXPECT_EQ(sk_tx_queue_get(sk), -1);
	// With one the choice is kept; a cached queue other than the choice
	// holds until reordering is allowed or the queue is no longer in use.
	sk->sk_dst_cache = route;
	KT_EXPECT_EQ(picked(false), first);
	KT_EXPECT_EQ(sk_tx_queue_get(sk), first);
	const int other = (first + 1) % 4;
	sk_tx_queue_set(sk, other);
	KT_EXPECT_EQ(picked(false), other);
	KT_EXPECT_EQ(picked(true), first);
	KT_EXPECT_EQ(sk_tx_queue_get(sk), first);
	sk_tx_queue_set(sk, 6);
	KT_EXPECT_EQ(picked(false), first);
	sk->sk_dst_cache = nullptr;
	kfree(sk);
}

KTEST(dev_xps, steering_map_sends_the_processors_packets_to_its_queue)
{
	xps_dev d(8, 8);
	KT_ASSERT(d.dev);
	// Every online processor steers to queue 6, then to queues 2 and 6.
	KT_ASSERT(netif_set_xps_queue(d.dev, cpu_online_mask, 6) == 0);
	for (u16 proto = 0x0800; proto < 0x0820; proto++) {
		struct sk_buff *skb = packet(proto);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(pick(d.dev, skb), 6);
		kfree_skb(skb);
	}
	KT_ASSERT(netif_set_xps_queue(d.dev, cpu_online_mask, 2) == 0);
	bool seen[8] = {};
	for (u16 proto = 0x0800; proto < 0x0900; proto++) {
		struct sk_buff *skb = packet(proto);
		KT_ASSERT(skb);
		const int queue = pick(d.dev, skb);
		KT_ASSERT(queue >= 0);
		seen[queue] = true;
		kfree_skb(skb);
	}
	KT_EXPECT(seen[2] && seen[6]);
	for (int q = 0; q < 8; q++)
		KT_EXPECT(seen[q] == (q == 2 || q == 6));
	// A queue no longer in use is no choice: the flow hash picks.
	d.dev->real_num_tx_queues = 2;
	KT_ASSERT(netif_set_xps_queue(d.dev, cpu_online_mask, 2) == 0);
	struct cpumask none;
	cpumask_clear(&none);
	KT_ASSERT(netif_set_xps_queue(d.dev, &none, 6) == 0);
	struct sk_buff *skb = packet(0x0800);
	KT_ASSERT(skb);
	const int queue = pick(d.dev, skb);
	KT_EXPECT(queue == 0 || queue == 1);
	kfree_skb(skb);
}

KTEST(dev_xps, narrowed_and_emptied_masks_leave_only_the_processors_named)
{
	int first, second;
	if (!two_online(&first, &second))
		KT_SKIP("one processor online");
	xps_dev d(8, 8);
	KT_ASSERT(d.dev);
	struct cpumask both, one, none;
	cpumask_clear(&both);
	cpumask_set_cpu(first, &both);
	cpumask_set_cpu(second, &both);
	cpumask_clear(&one);
	cpumask_set_cpu(second, &one);
	cpumask_clear(&none);

	KT_ASSERT(netif_set_xps_queue(d.dev, &both, 3) == 0);
	KT_EXPECT(steers_to(d.dev, first, 3) && steers_to(d.dev, second, 3));
	KT_ASSERT(netif_set_xps_queue(d.dev, &one, 3) == 0);
	KT_EXPECT(!steers_to(d.dev, first, 3));
	KT_EXPECT(steers_to(d.dev, second, 3));
	{
		RcuReadGuard rcu;
		const struct xps_dev_maps *maps = rcu_dereference(d.dev->xps_maps);
		KT_ASSERT(maps);
		// The only queue of first's map went: the map went with it.
		KT_EXPECT(!rcu_dereference(maps->cpu_map[first]));
	}
	KT_ASSERT(netif_set_xps_queue(d.dev, &none, 3) == 0);
	KT_EXPECT(!rcu_access_pointer(d.dev->xps_maps));
	KT_EXPECT_EQ(netdev_get_tx_queue(d.dev, 3)->numa_node, -1);

	// A map outgrows its first 20 entries and keeps them all.
	for (u16 q = 0; q < 8; q++)
		KT_ASSERT(netif_set_xps_queue(d.dev, &one, q) == 0);
	for (u16 q = 0; q < 8; q++)
		KT_EXPECT(steers_to(d.dev, second, q));
}

KTEST(dev_xps, fewer_queues_in_use_drop_the_higher_ones_from_every_map)
{
	xps_dev d(8, 8);
	KT_ASSERT(d.dev);
	for (u16 q : {u16{1}, u16{4}, u16{5}, u16{7}})
		KT_ASSERT(netif_set_xps_queue(d.dev, cpu_online_mask, q) == 0);
	netif_reset_xps_queues_gt(d.dev, 4);
	int cpu;
	for_each_online_cpu(cpu) {
		KT_EXPECT(steers_to(d.dev, cpu, 1));
		for (u16 q = 4; q < 8; q++)
			KT_EXPECT(!steers_to(d.dev, cpu, q));
	}
	// Without queue 1 no map is left: the device's maps are freed.
	netif_reset_xps_queues_gt(d.dev, 1);
	KT_EXPECT(!rcu_access_pointer(d.dev->xps_maps));
}

namespace {

// The test pair kt_xpsa/kt_xpsb with four transmit and receive queues
// each, both up.
struct xps_pair {
	struct net_device *a = nullptr;
	struct net_device *b = nullptr;
	xps_pair()
	{
		const struct rtnl_link_ops *ops = rtnl_link_ops_get("tpair");
		if (!ops)
			return;
		alignas(4) unsigned char attrs[2][NLA_HDRLEN + 4] = {};
		struct nlattr *tb[IFLA_MAX + 1] = {};
		for (int i = 0; i < 2; i++) {
			auto *attr = reinterpret_cast<struct nlattr *>(attrs[i]);
			attr->nla_len = NLA_HDRLEN + 4;
			attr->nla_type = static_cast<u16>(i ? IFLA_NUM_RX_QUEUES : IFLA_NUM_TX_QUEUES);
			const u32 count = 4;
			memcpy(attrs[i] + NLA_HDRLEN, &count, 4);
			tb[attr->nla_type] = attr;
		}
		alignas(4) unsigned char peer_attr[NLA_HDRLEN + 8] = {};
		auto *peer = reinterpret_cast<struct nlattr *>(peer_attr);
		peer->nla_len = NLA_HDRLEN + 8;
		peer->nla_type = 1; // the other end's name
		memcpy(peer_attr + NLA_HDRLEN, "kt_xpsb", 8);
		struct nlattr *data[16] = {};
		data[1] = peer;
		RtnlGuard rtnl;
		struct net_device *dev = rtnl_create_link(&init_net, "kt_xpsa", ops, tb);
		if (IS_ERR(dev))
			return;
		if (ops->newlink(&init_net, dev, tb, data)) {
			free_netdev(dev);
			return;
		}
		rtnl_configure_link(dev, nullptr);
		a = dev;
		b = __dev_get_by_name(&init_net, "kt_xpsb");
		if (!b || dev_open(a) || dev_open(b))
			b = nullptr;
	}
	~xps_pair()
	{
		if (a)
			ktest_tpair_delete(a);
	}
	xps_pair(const xps_pair &) = delete;
	xps_pair &operator=(const xps_pair &) = delete;
};

} // namespace

KTEST(dev_xps, test_pair_frames_leave_on_the_queue_the_map_names)
{
	xps_pair p;
	KT_ASSERT(p.b);
	KT_EXPECT_EQ(p.a->real_num_tx_queues, 4U);
	KT_EXPECT_EQ(p.b->real_num_rx_queues, 4U);
	KT_ASSERT(netif_set_xps_queue(p.a, cpu_online_mask, 2) == 0);
	const unsigned long before = tpair_tx_queue_frames(p.a, 2);
	constexpr int FRAMES = 6;
	int sent = 0;
	for (int i = 0; i < FRAMES; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		u8 *f = static_cast<u8 *>(skb_put(skb, 60));
		memset(f, 0, 60);
		memcpy(f, p.b->dev_addr, ETH_ALEN);
		memcpy(f + ETH_ALEN, p.a->dev_addr, ETH_ALEN);
		f[12] = 0x88;
		f[13] = 0xb5 + static_cast<u8>(i % 2);
		skb->dev = p.a;
		skb->protocol = htons(static_cast<u16>(0x88b5 + i % 2));
		if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
			sent++;
	}
	KT_EXPECT_EQ(sent, FRAMES);
	// The queue's discipline may hand them to the pair later: wait for
	// them there. Frames the stack sends of its own go the same way.
	while (tpair_tx_queue_frames(p.a, 2) < before + sent)
		msleep(1);
}

// ---- benchmark ----

KTEST_MANUAL(xps_bench, queue_pick_with_steering_map)
{
	xps_dev d(8, 8);
	KT_ASSERT(d.dev);
	KT_ASSERT(netif_set_xps_queue(d.dev, cpu_online_mask, 2) == 0);
	KT_ASSERT(netif_set_xps_queue(d.dev, cpu_online_mask, 5) == 0);
	struct sk_buff *skb = packet(0x0800);
	KT_ASSERT(skb);
	constexpr int PICKS = 10000;
	int hits = 0;
	u64 total;
	{
		BottomHalvesOff bh;
		const u64 start = get_cycles();
		for (int i = 0; i < PICKS; i++) {
			skb->protocol = htons(static_cast<u16>(0x0800 + (i & 255)));
			const auto picked = netdev_pick_tx(d.dev, skb, nullptr) - d.dev->_tx;
			hits += picked == 2 || picked == 5;
		}
		total = get_cycles() - start;
	}
	kfree_skb(skb);
	KT_ASSERT_EQ(hits, PICKS);
	printk("bench: one transmit queue pick by the sending processor's steering map of two queues: %llu instructions\n",
	       static_cast<unsigned long long>(total / PICKS));
}
