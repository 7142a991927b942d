// Link-state watch: carrier and dormancy changes become the operational
// state outside interrupt context, at most once a second per burst unless
// urgent.
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/workqueue.h>
#include <varno/init.h>
#include <varno/irqflags.h>

#include "operstate.h"
#include "dev_internal.h"

static unsigned long linkwatch_flags;
constexpr int LW_URGENT = 0;
static unsigned long linkwatch_nextevent;

static void linkwatch_event(struct work_struct *dummy);
static struct delayed_work linkwatch_work; // set up by linkwatch_init

// Devices with a pending event, each holding one reference.
static LIST_HEAD(lweventlist);
static DEFINE_SPINLOCK(lweventlist_lock); // taken with interrupts saved: drivers fire from interrupts

extern "C" unsigned char rfc2863_policy_state(unsigned char operstate, bool carrier, bool dormant, bool stacked,
					      unsigned char link_mode)
{
	return operstate_policy(operstate, carrier, dormant, stacked, link_mode);
}

static void rfc2863_policy(struct net_device *dev)
{
	const unsigned char state = operstate_policy(dev->operstate, netif_carrier_ok(dev), netif_dormant(dev),
						     dev->ifindex != dev->iflink, dev->link_mode);
	if (state == dev->operstate)
		return;
	// Readers of the state (sysfs, the link messages) take dev_base_lock.
	WriteLockBhGuard guard(dev_base_lock);
	__atomic_store_n(&dev->operstate, state, __ATOMIC_RELEASE);
}

extern "C" void linkwatch_init_dev(struct net_device *dev)
{
	if (!netif_carrier_ok(dev) || netif_dormant(dev))
		rfc2863_policy(dev);
}

static bool linkwatch_urgent_event(struct net_device *dev)
{
	if (!netif_running(dev))
		return false;
	if (dev->ifindex != dev->iflink)
		return true;
	if (!netif_carrier_ok(dev))
		return false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
		if (txq->qdisc != txq->qdisc_sleeping)
			return true;
	}
	return false;
}

static void linkwatch_schedule_work(bool urgent)
{
	unsigned long delay = linkwatch_nextevent - jiffies;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
		delay = 0;
	}
	if (delay > HZ)
		delay = 0;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		mod_delayed_work(system_wq, &linkwatch_work, 0);
	else
		schedule_delayed_work(&linkwatch_work, delay);
}

static void linkwatch_do_dev(struct net_device *dev)
{
	smp_mb__before_atomic();
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	rfc2863_policy(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	dev_put(dev);
}

static void __linkwatch_run_queue(bool urgent_only)
{
	if (!urgent_only)
		linkwatch_nextevent = jiffies + HZ;
	else if (time_after(linkwatch_nextevent, jiffies + HZ))
		linkwatch_nextevent = jiffies;
	clear_bit(LW_URGENT, &linkwatch_flags);

	LIST_HEAD(wrk);
	{
		SpinLockIrqSaveGuard guard(lweventlist_lock);
		list_splice_init(&lweventlist, &wrk);
	}
	for (;;) {
		struct net_device *dev;
		{
			SpinLockIrqSaveGuard guard(lweventlist_lock);
			if (list_empty(&wrk))
				break;
			dev = list_first_entry(&wrk, struct net_device, link_watch_list);
			list_del_init(&dev->link_watch_list);
			if (urgent_only && !linkwatch_urgent_event(dev)) {
				list_add_tail(&dev->link_watch_list, &lweventlist);
				continue;
			}
		}
		// Activation and deactivation may sleep: no lock held here.
		linkwatch_do_dev(dev);
	}
	SpinLockIrqSaveGuard guard(lweventlist_lock);
	if (!list_empty(&lweventlist))
		linkwatch_schedule_work(false);
}

extern "C" void linkwatch_forget_dev(struct net_device *dev)
{
	bool clean = false;
	{
		SpinLockIrqSaveGuard guard(lweventlist_lock);
		if (!list_empty(&dev->link_watch_list)) {
			list_del_init(&dev->link_watch_list);
			clean = true;
		}
	}
	if (clean)
		linkwatch_do_dev(dev);
}

extern "C" void linkwatch_run_queue(void)
{
	__linkwatch_run_queue(false);
}

static void linkwatch_event(struct work_struct *)
{
	RtnlGuard rtnl;
	__linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
}

extern "C" void linkwatch_fire_event(struct net_device *dev)
{
	const bool urgent = linkwatch_urgent_event(dev);
	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
		SpinLockIrqSaveGuard guard(lweventlist_lock);
		if (list_empty(&dev->link_watch_list)) {
			list_add_tail(&dev->link_watch_list, &lweventlist);
			dev_hold(dev);
		}
	} else if (!urgent) {
		return;
	}
	linkwatch_schedule_work(urgent);
}
EXPORT_SYMBOL(linkwatch_fire_event);

extern "C" void netif_carrier_on(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_changes);
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			__netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_on);

extern "C" void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_changes);
		linkwatch_fire_event(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_off);

extern "C" void netif_dormant_on(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

extern "C" void netif_dormant_off(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

static int __init linkwatch_init(void)
{
	INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
	return 0;
}
core_initcall(linkwatch_init);
