// Registration and unregistration of devices and the device notifier
// chain: index allocation and its wrap, the refusals of a registration
// and what each undoes, the replay of existing devices to a listener that
// joins or leaves, and batched unregistration.
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>

namespace {

// Counts the driver's init and uninit calls; init answers init_result.
struct Hooks {
	int init_result;
	int inits;
	int uninits;
};

Hooks hooks;

int hook_init(struct net_device *)
{
	hooks.inits++;
	return hooks.init_result;
}

void hook_uninit(struct net_device *) { hooks.uninits++; }

int hook_add_vid(struct net_device *, u16, u16) { return 0; }
int hook_kill_vid(struct net_device *, u16, u16) { return 0; }

template <bool Add, bool Kill>
constexpr struct net_device_ops hook_ops = {
	.ndo_init = hook_init,
	.ndo_uninit = hook_uninit,
	.ndo_start_xmit = ktest_netdev::swallow_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_vlan_rx_add_vid = Add ? hook_add_vid : nullptr,
	.ndo_vlan_rx_kill_vid = Kill ? hook_kill_vid : nullptr,
};

template <bool Add, bool Kill>
void hook_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &hook_ops<Add, Kill>;
}

// The events a listener hears about a set of watched devices, in order,
// as (device slot, event) pairs; refuses the register event of one.
struct Heard {
	struct notifier_block nb;
	struct net_device *watched[4];
	struct net_device *refuse;
	int slot[32];
	unsigned long event[32];
	int n;
};

Heard heard;

int watched_slot(struct net_device *dev)
{
	for (int i = 0; i < 4; i++)
		if (heard.watched[i] && heard.watched[i] == dev)
			return i;
	return -1;
}

int hear(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	const int slot = watched_slot(dev);
	if (slot < 0)
		return NOTIFY_DONE;
	if (heard.n < 32) {
		heard.slot[heard.n] = slot;
		heard.event[heard.n] = event;
		heard.n++;
	}
	if (event == NETDEV_REGISTER && dev == heard.refuse)
		return notifier_from_errno(-ENOSPC);
	return NOTIFY_DONE;
}

void reset_heard()
{
	heard = {};
	heard.nb.notifier_call = hear;
}

struct Step {
	int slot;
	unsigned long event;
};

template <int N>
void expect_heard(struct ktest *t, const char *file, int line, const Step (&steps)[N])
{
	if (heard.n != N) {
		ktest_fail_values(t, file, line, "heard.n == steps", heard.n, N);
		return;
	}
	for (int i = 0; i < N; i++) {
		if (heard.slot[i] != steps[i].slot)
			ktest_fail_values(t, file, line, "slot of a step", heard.slot[i], steps[i].slot);
		if (heard.event[i] != steps[i].event)
			ktest_fail_values(t, file, line, "event of a step", static_cast<long>(heard.event[i]),
					  static_cast<long>(steps[i].event));
	}
}

struct net_device *new_device(const char *name, void (*setup)(struct net_device *) = ktest_netdev::test_dev_setup)
{
	return alloc_netdev(0, name, setup);
}

int first_free_index_locked()
{
	ASSERT_RTNL();
	int i = 1;
	while (__dev_get_by_index(&init_net, i))
		i++;
	return i;
}

} // namespace

KTEST(netdev_register, new_indexes_follow_each_other_and_wrap_past_the_largest_to_the_first_free)
{
	ktest_netdev::Registered a("ktidx%d"), b("ktidx%d");
	KT_ASSERT(a.get() && b.get());
	KT_EXPECT_EQ(b.get()->ifindex, a.get()->ifindex + 1);
	int saved, expected;
	{
		RtnlGuard rtnl;
		saved = init_net.ifindex;
		init_net.ifindex = INT_MAX;
		expected = first_free_index_locked();
	}
	struct net_device *c = new_device("ktidx%d");
	KT_ASSERT(c);
	const int ret = register_netdev(c);
	{
		RtnlGuard rtnl;
		init_net.ifindex = saved;
	}
	KT_ASSERT_EQ(ret, 0);
	KT_EXPECT_EQ(c->ifindex, expected);
	KT_EXPECT_EQ(c->iflink, c->ifindex);
	ktest_netdev::remove_device(c);
}

// Each refusal after the driver's init undoes it; a refusal by the init
// itself does not, and a positive answer from it becomes -EIO.
KTEST(netdev_register, refused_registration_undoes_the_driver_init_it_ran)
{
	struct Case {
		int init_result;
		int requested_index;
		int expected;
		int uninits;
	};
	const Case cases[] = {
		{0, 1, -EBUSY, 1},   // the loopback device has index 1
		{5, 0, -EIO, 0},
		{-ENOMEM, 0, -ENOMEM, 0},
	};
	for (const Case &c : cases) {
		struct net_device *dev = new_device("ktinit%d", hook_setup<true, true>);
		KT_ASSERT(dev);
		hooks = {c.init_result, 0, 0};
		dev->ifindex = c.requested_index;
		KT_EXPECT_EQ(register_netdev(dev), c.expected);
		KT_EXPECT_EQ(hooks.inits, 1);
		KT_EXPECT_EQ(hooks.uninits, c.uninits);
		KT_EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
		free_netdev(dev);
	}
}

KTEST(netdev_register, vlan_filtering_without_both_vid_operations_is_refused)
{
	const int named_before = ktest_log_count("netdevice: (unregistered net_device)");
	const int warned_before = ktest_log_count("Buggy VLAN acceleration in driver!");
	if (named_before < 0)
		KT_SKIP("the kernel log keeps no memory to search");
	struct Case {
		void (*setup)(struct net_device *);
		bool in_hw_features;
	};
	const Case cases[] = {
		{hook_setup<true, false>, false},
		{hook_setup<false, true>, true},
		{hook_setup<false, false>, false},
	};
	for (const Case &c : cases) {
		struct net_device *dev = new_device("ktvlan%d", c.setup);
		KT_ASSERT(dev);
		hooks = {};
		if (c.in_hw_features)
			dev->hw_features |= NETIF_F_HW_VLAN_CTAG_FILTER;
		else
			dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
		KT_EXPECT_EQ(register_netdev(dev), -EINVAL);
		KT_EXPECT_EQ(hooks.uninits, 1);
		KT_EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
		free_netdev(dev);
	}
	// The device is not registered yet, so the message cannot name it.
	KT_EXPECT_EQ(ktest_log_count("netdevice: (unregistered net_device)"), named_before + 3);
	KT_EXPECT_EQ(ktest_log_count("Buggy VLAN acceleration in driver!"), warned_before + 3);

	struct net_device *dev = new_device("ktvlan%d", hook_setup<true, true>);
	KT_ASSERT(dev);
	dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
	KT_ASSERT_EQ(register_netdev(dev), 0);
	ktest_netdev::remove_device(dev);
}

KTEST(netdev_register, joining_listener_hears_existing_devices_and_leaving_one_their_removal)
{
	ktest_netdev::Registered a("ktjoin%d"), b("ktjoin%d");
	KT_ASSERT(a.get() && b.get());
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(b.get()), 0);
	}
	reset_heard();
	heard.watched[0] = a.get();
	heard.watched[1] = b.get();
	KT_ASSERT_EQ(register_netdevice_notifier(&heard.nb), 0);
	const Step joined[] = {{0, NETDEV_REGISTER}, {1, NETDEV_REGISTER}, {1, NETDEV_UP}};
	expect_heard(KT_CURRENT, __FILE__, __LINE__, joined);
	heard.n = 0;
	KT_EXPECT_EQ(unregister_netdevice_notifier(&heard.nb), 0);
	const Step left[] = {{0, NETDEV_UNREGISTER}, {1, NETDEV_GOING_DOWN}, {1, NETDEV_DOWN}, {1, NETDEV_UNREGISTER}};
	expect_heard(KT_CURRENT, __FILE__, __LINE__, left);
}

KTEST(netdev_register, listener_refusing_a_device_unwinds_only_the_ones_before_it_and_stays_out)
{
	ktest_netdev::Registered a("ktref%d"), b("ktref%d"), c("ktref%d");
	KT_ASSERT(a.get() && b.get() && c.get());
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(b.get()), 0);
	}
	reset_heard();
	heard.watched[0] = a.get();
	heard.watched[1] = b.get();
	heard.watched[2] = c.get();
	heard.refuse = c.get();
	const int joined = register_netdevice_notifier(&heard.nb);
	KT_EXPECT_EQ(joined, -ENOSPC);
	// Wrongly let in: it leaves the chain before the next test clears it.
	if (joined == 0) {
		unregister_netdevice_notifier(&heard.nb);
		return;
	}
	const Step unwound[] = {
		{0, NETDEV_REGISTER},   {1, NETDEV_REGISTER},   {1, NETDEV_UP},   {2, NETDEV_REGISTER},
		{0, NETDEV_UNREGISTER}, {1, NETDEV_GOING_DOWN}, {1, NETDEV_DOWN}, {1, NETDEV_UNREGISTER},
	};
	expect_heard(KT_CURRENT, __FILE__, __LINE__, unwound);
	// Out of the chain: a new device is not heard of.
	heard.n = 0;
	ktest_netdev::Registered d("ktref%d");
	KT_ASSERT(d.get());
	heard.watched[3] = d.get();
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_open(d.get()), 0);
	}
	KT_EXPECT_EQ(heard.n, 0);
}

namespace {

struct Batch {
	struct notifier_block nb;
	struct net_device *dev[3];
	int unregister_events;
	int seen_with_all_unlisted;
};

Batch batch;

int check_batch(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (event != NETDEV_UNREGISTER || (dev != batch.dev[0] && dev != batch.dev[1] && dev != batch.dev[2]))
		return NOTIFY_DONE;
	batch.unregister_events++;
	bool all_unlisted = true;
	for (struct net_device *d : batch.dev)
		if (__dev_get_by_index(&init_net, d->ifindex) == d || d->reg_state != NETREG_UNREGISTERING)
			all_unlisted = false;
	if (all_unlisted)
		batch.seen_with_all_unlisted++;
	return NOTIFY_DONE;
}

} // namespace

// The devices of a batch leave the lists together, so no protocol cleans
// up after one while a reader can still find another.
KTEST(netdev_register, batch_leaves_the_lists_before_any_unregister_event)
{
	batch = {};
	batch.nb.notifier_call = check_batch;
	for (struct net_device *&d : batch.dev) {
		d = new_device("ktbatch%d");
		KT_ASSERT(d);
		KT_ASSERT_EQ(register_netdev(d), 0);
	}
	KT_ASSERT_EQ(register_netdevice_notifier(&batch.nb), 0);
	{
		RtnlGuard rtnl;
		LIST_HEAD(kill);
		for (struct net_device *d : batch.dev)
			unregister_netdevice_queue(d, &kill);
		unregister_netdevice_many(&kill);
	}
	unregister_netdevice_notifier(&batch.nb);
	KT_EXPECT_EQ(batch.unregister_events, 3);
	KT_EXPECT_EQ(batch.seen_with_all_unlisted, 3);
	for (struct net_device *d : batch.dev) {
		KT_EXPECT_EQ(d->reg_state, NETREG_UNREGISTERED);
		free_netdev(d);
	}
}

KTEST(netdev_register, never_registered_device_in_a_batch_is_skipped)
{
	struct net_device *never = new_device("ktnever%d");
	struct net_device *real = new_device("ktnever%d");
	KT_ASSERT(never && real);
	KT_ASSERT_EQ(register_netdev(real), 0);
	{
		RtnlGuard rtnl;
		LIST_HEAD(kill);
		unregister_netdevice_queue(never, &kill);
		unregister_netdevice_queue(real, &kill);
		unregister_netdevice_many(&kill);
	}
	KT_EXPECT_EQ(never->reg_state, NETREG_UNINITIALIZED);
	KT_EXPECT_EQ(real->reg_state, NETREG_UNREGISTERED);
	free_netdev(never);
	free_netdev(real);
}
