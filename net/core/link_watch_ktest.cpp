// The link watch on a test device: carrier changes that come while the
// device's event is pending make one processing pass and one announcement
// with the final state; a stacked device without carrier shows its lower
// layer down; a device unregistered with its event still queued has the
// event processed and its reference given back.
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/rtnetlink.h>

namespace {

// Counts the state-change announcements of one device.
struct ChangeCount {
	struct notifier_block nb;
	struct net_device *dev;
	int changes;
};

ChangeCount change_count;

int count_change(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_CHANGE && netdev_notifier_info_to_dev(ptr) == change_count.dev)
		change_count.changes++;
	return NOTIFY_DONE;
}

bool event_pending(const struct net_device *dev) { return test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state); }

} // namespace

KTEST(link_watch, carrier_changes_while_pending_make_one_pass_with_the_final_state)
{
	ktest_netdev::Registered reg("lwatch%d");
	struct net_device *dev = reg.get();
	KT_ASSERT(dev);
	change_count = {};
	change_count.nb.notifier_call = count_change;
	change_count.dev = dev;
	KT_ASSERT_EQ(register_netdevice_notifier(&change_count.nb), 0);
	{
		// The queue is run here, under the lock its work item needs, so
		// nothing else processes the events in between.
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
		change_count.changes = 0;
		netif_carrier_off(dev);
		KT_EXPECT(event_pending(dev));
		netif_carrier_on(dev);
		netif_carrier_off(dev);
		netif_carrier_on(dev);
		linkwatch_run_queue();
		KT_EXPECT(!event_pending(dev));
		KT_EXPECT_EQ(change_count.changes, 1);
		KT_EXPECT_EQ(dev->operstate, IF_OPER_UP);

		// Without carrier, a device stacked on another shows its lower
		// layer down; one of its own, down.
		const int own_iflink = dev->iflink;
		dev->iflink = 1;
		netif_carrier_off(dev);
		linkwatch_run_queue();
		KT_EXPECT_EQ(dev->operstate, IF_OPER_LOWERLAYERDOWN);
		dev->iflink = own_iflink;
		netif_carrier_on(dev);
		netif_carrier_off(dev);
		linkwatch_run_queue();
		KT_EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
		KT_EXPECT_EQ(change_count.changes, 3);
		netif_carrier_on(dev);
		linkwatch_run_queue();
		dev_close(dev);
	}
	unregister_netdevice_notifier(&change_count.nb);
}

KTEST(link_watch, unregistering_with_a_queued_event_processes_it_and_drops_its_reference)
{
	struct net_device *dev = alloc_netdev(0, "lwatch%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		// Queued and unregistered under one hold of the lock: the event
		// still holds its reference when the to-do walk starts, which
		// must see it processed (by itself or the work item) or wait for
		// that reference for ever.
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
		netif_carrier_off(dev);
		KT_EXPECT(event_pending(dev));
		unregister_netdevice_queue(dev, nullptr);
	}
	KT_EXPECT(!event_pending(dev));
	KT_EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), 0);
	free_netdev(dev);
}

// A supplicant puts a device in dormant link mode and raises it to up once
// authenticated; a later link event with the carrier still on keeps it up.
KTEST(link_watch, dormant_mode_device_raised_to_up_stays_up_across_a_link_event)
{
	ktest_netdev::Registered reg("lwatch%d");
	struct net_device *dev = reg.get();
	KT_ASSERT(dev);
	RtnlGuard rtnl;
	KT_ASSERT_EQ(dev_open(dev), 0);
	dev->link_mode = IF_LINK_MODE_DORMANT;
	netif_carrier_off(dev);
	linkwatch_run_queue();
	netif_carrier_on(dev);
	linkwatch_run_queue();
	KT_EXPECT_EQ(dev->operstate, IF_OPER_DORMANT);
	dev->operstate = IF_OPER_UP;
	netif_dormant_off(dev);
	linkwatch_fire_event(dev);
	linkwatch_run_queue();
	KT_EXPECT_EQ(dev->operstate, IF_OPER_UP);
	dev->link_mode = IF_LINK_MODE_DEFAULT;
	dev_close(dev);
}
