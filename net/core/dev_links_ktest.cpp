// Upper and lower device links: loops and second masters refused, links
// that several paths imply counted once each, the sysfs links appearing and
// going with the links and with namespace moves and renames, and the
// receive hook a stacked driver puts on its lower device.
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>

namespace {

// Up to four registered devices, unregistered and freed at scope end: a
// failed assertion leaves the test but never a device behind.
class Devices {
public:
	explicit Devices(int n) : n_(n)
	{
		for (int i = 0; i < n_; i++) {
			devs_[i] = alloc_netdev(0, "ktadj%d", ether_setup);
			if (devs_[i] && register_netdev(devs_[i])) {
				free_netdev(devs_[i]);
				devs_[i] = nullptr;
			}
		}
	}
	~Devices()
	{
		{
			// Links hold references: take them all down first.
			RtnlGuard rtnl;
			for (int i = 0; i < n_; i++)
				for (int j = 0; j < n_; j++)
					if (devs_[i] && devs_[j] && adjacent(devs_[i], devs_[j]))
						netdev_upper_dev_unlink(devs_[i], devs_[j]);
		}
		for (int i = 0; i < n_; i++) {
			if (devs_[i]) {
				unregister_netdev(devs_[i]);
				free_netdev(devs_[i]);
			}
		}
	}
	Devices(const Devices &) = delete;
	Devices &operator=(const Devices &) = delete;
	bool ok() const
	{
		for (int i = 0; i < n_; i++)
			if (!devs_[i])
				return false;
		return true;
	}
	struct net_device *operator[](int i) const { return devs_[i]; }

	// Whether upper is a direct neighbour above dev.
	static bool adjacent(struct net_device *dev, struct net_device *upper)
	{
		struct list_head *iter = &dev->adj_list.upper;
		rcu_read_lock();
		bool found = false;
		while (struct net_device *u = netdev_upper_get_next_dev_rcu(dev, &iter))
			found |= u == upper;
		rcu_read_unlock();
		return found;
	}

private:
	int n_;
	struct net_device *devs_[4] = {};
};

int count_all_upper(struct net_device *dev)
{
	int n = 0;
	struct list_head *iter = &dev->all_adj_list.upper;
	rcu_read_lock();
	while (netdev_all_upper_get_next_dev_rcu(dev, &iter))
		n++;
	rcu_read_unlock();
	return n;
}

bool in_all_lower(struct net_device *dev, struct net_device *lower)
{
	// Read through the upper side: lower's all-upper list names dev
	// exactly when dev's all-lower list names lower.
	return netdev_has_upper_dev(lower, dev);
}

// Whether dev's sysfs directory holds an entry of this name.
bool sysfs_has(struct net_device *dev, const char *fmt, const char *name)
{
	if (!dev->dev.kobj.sd)
		return false;
	char entry[32];
	snprintf(entry, sizeof(entry), fmt, name);
	struct kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.sd, entry);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

} // namespace

KTEST(netdev_links, loops_and_second_links_are_refused)
{
	Devices d(3);
	KT_ASSERT(d.ok());
	RtnlGuard rtnl;
	struct Case {
		int lower, upper;
		bool master;
		int err;
	};
	// Applied in order: each row sees the links of the rows before.
	static const Case cases[] = {
		{0, 0, false, -EBUSY},  // a device on itself
		{0, 1, true, 0},        // 1 is 0's master
		{0, 1, false, -EEXIST}, // the same link twice
		{1, 0, false, -EBUSY},  // the direct loop
		{1, 2, false, 0},       // 0 below 1 below 2
		{2, 0, false, -EBUSY},  // a loop through 1
		{0, 2, false, -EEXIST}, // already reachable through 1
		{1, 2, true, -EEXIST},
		{2, 1, true, -EBUSY},
	};
	for (const Case &t : cases)
		KT_EXPECT_EQ(t.master ? netdev_master_upper_dev_link(d[t.lower], d[t.upper])
				      : netdev_upper_dev_link(d[t.lower], d[t.upper]),
			     t.err);
	KT_EXPECT(netdev_master_upper_dev_get(d[0]) == d[1]);
	KT_EXPECT(netdev_master_upper_dev_get(d[1]) == nullptr);
}

KTEST(netdev_links, one_master_first_among_the_uppers)
{
	Devices d(3);
	KT_ASSERT(d.ok());
	RtnlGuard rtnl;
	int marker = 0;
	KT_ASSERT_EQ(netdev_upper_dev_link(d[0], d[1]), 0);
	KT_EXPECT(netdev_master_upper_dev_get(d[0]) == nullptr);
	KT_ASSERT_EQ(netdev_master_upper_dev_link_private(d[0], d[2], &marker), 0);
	// The master goes first, ahead of the plain link made before it.
	KT_EXPECT(netdev_master_upper_dev_get(d[0]) == d[2]);
	rcu_read_lock();
	KT_EXPECT(netdev_master_upper_dev_get_rcu(d[0]) == d[2]);
	rcu_read_unlock();
	KT_EXPECT_EQ(netdev_master_upper_dev_link(d[0], d[1]), -EEXIST);
	KT_EXPECT(netdev_lower_dev_get_private(d[2], d[0]) == &marker);
	KT_EXPECT(netdev_lower_dev_get_private(d[1], d[0]) == nullptr);
	KT_EXPECT(netdev_lower_dev_get_private(d[2], nullptr) == nullptr);
	struct list_head *iter = d[2]->adj_list.lower.next;
	KT_EXPECT(netdev_lower_get_next_private(d[2], &iter) == &marker);
	KT_EXPECT(netdev_lower_get_next_private(d[2], &iter) == nullptr);
	netdev_upper_dev_unlink(d[0], d[2]);
	KT_EXPECT(netdev_master_upper_dev_get(d[0]) == nullptr);
	KT_EXPECT(Devices::adjacent(d[0], d[1]));
}

KTEST(netdev_links, stacked_links_are_transitive_and_counted_per_path)
{
	Devices d(4);
	KT_ASSERT(d.ok());
	RtnlGuard rtnl;
	// 0 below 1 below 2: 0 reaches 1 and 2.
	KT_ASSERT_EQ(netdev_upper_dev_link(d[0], d[1]), 0);
	KT_ASSERT_EQ(netdev_upper_dev_link(d[1], d[2]), 0);
	KT_EXPECT_EQ(count_all_upper(d[0]), 2);
	KT_EXPECT(in_all_lower(d[2], d[0]) && in_all_lower(d[2], d[1]));
	KT_EXPECT(!Devices::adjacent(d[0], d[2]));

	// A second path 0 -> 3 -> 2 gives 0 -> 2 twice: one link, counted.
	KT_ASSERT_EQ(netdev_upper_dev_link(d[0], d[3]), 0);
	KT_ASSERT_EQ(netdev_upper_dev_link(d[3], d[2]), 0);
	KT_EXPECT_EQ(count_all_upper(d[0]), 3);
	const int refs_before = netdev_refcnt_read(d[2]);
	netdev_upper_dev_unlink(d[0], d[1]);
	// The path through 3 still holds 0 -> 2; the link to 1 is gone.
	KT_EXPECT(netdev_has_upper_dev(d[0], d[2]));
	KT_EXPECT(!netdev_has_upper_dev(d[0], d[1]));
	KT_EXPECT_EQ(count_all_upper(d[0]), 2);
	KT_EXPECT_EQ(netdev_refcnt_read(d[2]), refs_before);
	netdev_upper_dev_unlink(d[0], d[3]);
	KT_EXPECT_EQ(count_all_upper(d[0]), 0);
	KT_EXPECT(!in_all_lower(d[2], d[0]));
	KT_EXPECT(in_all_lower(d[2], d[1]) && in_all_lower(d[2], d[3]));
	// Every reference the links held on 2 for 0 went with them.
	KT_EXPECT_EQ(netdev_refcnt_read(d[2]), refs_before - 1);
}

KTEST(netdev_links, sysfs_links_follow_links_renames_and_namespace_moves)
{
	Devices d(2);
	KT_ASSERT(d.ok());
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(netdev_master_upper_dev_link(d[0], d[1]), 0);
		KT_EXPECT(sysfs_has(d[0], "upper_%s", d[1]->name));
		KT_EXPECT(sysfs_has(d[0], "%s", "master"));
		KT_EXPECT(sysfs_has(d[1], "lower_%s", d[0]->name));

		// A rename changes the name of the link the neighbour holds.
		char oldname[IFNAMSIZ];
		memcpy(oldname, d[0]->name, IFNAMSIZ);
		KT_ASSERT_EQ(dev_change_name(d[0], "ktadjren"), 0);
		KT_EXPECT(!sysfs_has(d[1], "lower_%s", oldname));
		KT_EXPECT(sysfs_has(d[1], "lower_%s", "ktadjren"));

		// In another namespace the devices show no link to each other.
		KT_ASSERT_EQ(dev_change_net_namespace(d[1], net, "ktadj%d"), 0);
		KT_EXPECT(!sysfs_has(d[0], "upper_%s", d[1]->name));
		KT_EXPECT(Devices::adjacent(d[0], d[1]));
		KT_ASSERT_EQ(dev_change_net_namespace(d[1], &init_net, "ktadj%d"), 0);
		KT_EXPECT(sysfs_has(d[0], "upper_%s", d[1]->name));
		KT_EXPECT(sysfs_has(d[1], "lower_%s", d[0]->name));

		netdev_upper_dev_unlink(d[0], d[1]);
		KT_EXPECT(!sysfs_has(d[0], "upper_%s", d[1]->name));
		KT_EXPECT(!sysfs_has(d[0], "%s", "master"));
		KT_EXPECT(!sysfs_has(d[1], "lower_%s", d[0]->name));
	}
	put_net(net);
	net_ns_barrier();
}

namespace {

struct HookLog {
	int hook_calls;
	int exact_calls;
	int any_calls;
	rx_handler_result_t verdict;
};

HookLog hook_log;

rx_handler_result_t test_rx_hook(struct sk_buff **pskb)
{
	hook_log.hook_calls++;
	if (hook_log.verdict == RX_HANDLER_CONSUMED)
		kfree_skb(*pskb);
	return hook_log.verdict;
}

int count_exact(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	hook_log.exact_calls++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

int count_any(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	hook_log.any_calls++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// A local experimental EtherType: no protocol of the system claims it.
constexpr u16 HOOK_PROTO = 0x88B6;

} // namespace

KTEST(netdev_links, receive_hook_runs_before_protocol_handlers)
{
	Devices d(1);
	KT_ASSERT(d.ok());
	struct packet_type on_dev = {};
	on_dev.type = htons(HOOK_PROTO);
	on_dev.dev = d[0];
	on_dev.func = count_exact;
	struct packet_type on_any = {};
	on_any.type = htons(HOOK_PROTO);
	on_any.func = count_any;
	dev_add_pack(&on_dev);
	dev_add_pack(&on_any);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(netdev_rx_handler_register(d[0], test_rx_hook, &hook_log), 0);
		KT_EXPECT_EQ(netdev_rx_handler_register(d[0], test_rx_hook, nullptr), -EBUSY);
		KT_EXPECT(d[0]->rx_handler_data == &hook_log);
	}
	struct Case {
		rx_handler_result_t verdict;
		int exact_calls, any_calls;
	};
	static const Case cases[] = {
		{RX_HANDLER_PASS, 1, 1},
		{RX_HANDLER_EXACT, 1, 0},
		{RX_HANDLER_CONSUMED, 0, 0},
	};
	for (const Case &t : cases) {
		hook_log = {};
		hook_log.verdict = t.verdict;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		memset(skb_put(skb, 20), 0, 20);
		skb->dev = d[0];
		skb->protocol = htons(HOOK_PROTO);
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		KT_EXPECT_EQ(hook_log.hook_calls, 1);
		KT_EXPECT_EQ(hook_log.exact_calls, t.exact_calls);
		KT_EXPECT_EQ(hook_log.any_calls, t.any_calls);
	}
	{
		RtnlGuard rtnl;
		netdev_rx_handler_unregister(d[0]);
		KT_EXPECT(d[0]->rx_handler == nullptr && d[0]->rx_handler_data == nullptr);
	}
	dev_remove_pack(&on_any);
	dev_remove_pack(&on_dev);
}

namespace {

struct net_device *nest_kind_a;
struct net_device *nest_kind_b;

bool of_the_kind(struct net_device *dev) { return dev == nest_kind_a || dev == nest_kind_b; }

} // namespace

KTEST(netdev_links, nest_level_counts_devices_of_one_kind_down_the_stack)
{
	Devices d(3);
	KT_ASSERT(d.ok());
	RtnlGuard rtnl;
	// 0 below 1 below 2; 1 and 2 are of the kind.
	KT_ASSERT_EQ(netdev_upper_dev_link(d[0], d[1]), 0);
	KT_ASSERT_EQ(netdev_upper_dev_link(d[1], d[2]), 0);
	nest_kind_a = d[1];
	nest_kind_b = d[2];
	KT_EXPECT_EQ(dev_get_nest_level(d[0], of_the_kind), -1);
	KT_EXPECT_EQ(dev_get_nest_level(d[1], of_the_kind), 0);
	KT_EXPECT_EQ(dev_get_nest_level(d[2], of_the_kind), 1);
	nest_kind_a = nest_kind_b = nullptr;
}

KTEST(netdev_links, a_stacked_device_takes_carrier_and_dormancy_from_below)
{
	Devices d(1);
	KT_ASSERT(d.ok());
	// The device below is never registered, so no link-state work
	// rewrites the state the cases give it.
	struct net_device *root = alloc_netdev(0, "ktroot", ether_setup);
	KT_ASSERT(root);
	struct Case {
		bool carrier, dormant;
	};
	static const Case cases[] = {{false, false}, {true, false}, {true, true}, {false, true}};
	for (const Case &t : cases) {
		if (t.carrier)
			netif_carrier_on(root);
		else
			netif_carrier_off(root);
		root->operstate = t.dormant ? IF_OPER_DORMANT : IF_OPER_UP;
		netif_stacked_transfer_operstate(root, d[0]);
		KT_EXPECT_EQ(netif_carrier_ok(d[0]), t.carrier);
		KT_EXPECT_EQ(netif_dormant(d[0]), t.dormant);
	}
	free_netdev(root);
}
