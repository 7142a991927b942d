// The SEVarno network interface label cache: interface index -> SID, for
// the initial network namespace. Readers walk a bucket under RCU; fills,
// removals and the policy-reset flush hold sel_netif_lock with bottom
// halves disabled, and entries are freed after a grace period.
#include "include/netif.h"

#include <varno/errno.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/netcache_rules.h"
#include "include/security.h"

namespace {

u32 sel_netif_total; // sel_netif_lock
DEFINE_SPINLOCK(sel_netif_lock);
struct list_head sel_netif_hash[SEL_NETIF_HASH_SIZE];

void sel_netif_free(struct callback_head *head)
{
	kfree(container_of(head, struct sel_netif, rcu_head));
}

// Under the RCU read side or sel_netif_lock.
struct sel_netif *sel_netif_find(int ifindex)
{
	struct sel_netif *netif;
	list_for_each_entry_rcu(netif, &sel_netif_hash[netcache_rules::netif_hashfn(ifindex)], list)
	{
		if (netif->nsec.ifindex == ifindex)
			return netif;
	}
	return nullptr;
}

// sel_netif_lock held.
int sel_netif_insert(struct sel_netif *netif)
{
	if (sel_netif_total >= SEL_NETIF_HASH_MAX)
		return -ENOSPC;
	list_add_rcu(&netif->list, &sel_netif_hash[netcache_rules::netif_hashfn(netif->nsec.ifindex)]);
	sel_netif_total++;
	return 0;
}

// sel_netif_lock held.
void sel_netif_destroy(struct sel_netif *netif)
{
	list_del_rcu(&netif->list);
	sel_netif_total--;
	call_rcu_sched(&netif->rcu_head, sel_netif_free);
}

int sel_netif_sid_slow(int ifindex, u32 *sid)
{
	struct net_device *dev = dev_get_by_index(&init_net, ifindex);
	if (!dev) {
		pr_warn("SEVarno: failure in sel_netif_sid_slow(), invalid network interface (%d)\n", ifindex);
		return -ENOENT;
	}
	int ret;
	struct sel_netif *netif;
	{
		SpinLockBhGuard guard(sel_netif_lock);
		netif = sel_netif_find(ifindex);
		if (netif) {
			*sid = netif->nsec.sid;
			dev_put(dev);
			return 0;
		}
		auto *fresh = static_cast<struct sel_netif *>(kzalloc(sizeof(struct sel_netif), GFP_ATOMIC));
		if (!fresh) {
			ret = -ENOMEM;
		} else {
			ret = security_netif_sid(dev->name, &fresh->nsec.sid);
			if (!ret) {
				fresh->nsec.ifindex = ifindex;
				ret = sel_netif_insert(fresh);
				if (!ret)
					*sid = fresh->nsec.sid;
			}
			if (ret)
				kfree(fresh);
		}
	}
	dev_put(dev);
	if (ret)
		pr_warn("SEVarno: failure in sel_netif_sid_slow(), unable to determine network interface label (%d)\n",
			ifindex);
	return ret;
}

void sel_netif_kill(int ifindex)
{
	SpinLockBhGuard guard(sel_netif_lock);
	if (struct sel_netif *netif = sel_netif_find(ifindex))
		sel_netif_destroy(netif);
}

int sel_netif_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET) {
		sel_netif_flush();
		synchronize_net();
	}
	return 0;
}

int sel_netif_netdev_notifier_handler(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (dev_net(dev) != &init_net)
		return NOTIFY_DONE;
	if (event == NETDEV_DOWN)
		sel_netif_kill(dev->ifindex);
	return NOTIFY_DONE;
}

struct notifier_block sel_netif_netdev_notifier = {
	.notifier_call = sel_netif_netdev_notifier_handler,
};

} // namespace

bool sel_netif_cached(int ifindex)
{
	RcuReadGuard rcu;
	return sel_netif_find(ifindex) != nullptr;
}

extern "C" {

int sel_netif_sid(int ifindex, u32 *sid)
{
	{
		RcuReadGuard rcu;
		if (struct sel_netif *netif = sel_netif_find(ifindex)) {
			*sid = netif->nsec.sid;
			return 0;
		}
	}
	return sel_netif_sid_slow(ifindex, sid);
}

void sel_netif_flush(void)
{
	SpinLockBhGuard guard(sel_netif_lock);
	for (unsigned int idx = 0; idx < SEL_NETIF_HASH_SIZE; idx++) {
		struct sel_netif *netif, *tmp;
		list_for_each_entry_safe(netif, tmp, &sel_netif_hash[idx], list)
		sel_netif_destroy(netif);
	}
}

int __init sel_netif_init(void)
{
	if (!sevarno_enabled)
		return 0;
	for (unsigned int i = 0; i < SEL_NETIF_HASH_SIZE; i++)
		INIT_LIST_HEAD(&sel_netif_hash[i]);
	register_netdevice_notifier(&sel_netif_netdev_notifier);
	int err = avc_add_callback(sel_netif_avc_callback, AVC_CALLBACK_RESET);
	if (err)
		panic("avc_add_callback() failed, error %d\n", err);
	return err;
}

} // extern "C"
