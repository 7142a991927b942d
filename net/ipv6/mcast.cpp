// Multicast memberships of IPv6 devices.
//
// Memberships are counted per device so that joins and leaves pair up;
// no listener reports are sent yet and the device's link-layer filter is
// not programmed.
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/inet6.h>
#include <varno/jiffies.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

// The most sources a socket may list for one group.
int sysctl_mld_max_msf = 64;

extern "C" void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	WriteLockBhGuard g(idev->lock);
	idev->mc_list = nullptr;
	idev->mc_tomb = nullptr;
	idev->mc_qrv = 2;
	idev->mc_maxdelay = HZ;
}

extern "C" void ipv6_mc_up(struct inet6_dev *) {}
extern "C" void ipv6_mc_down(struct inet6_dev *) {}

static void ma_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct ifmcaddr6, rcu)); }

extern "C" void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	ipv6_mc_down(idev);
	WriteLockBhGuard g(idev->lock);
	while (struct ifmcaddr6 *i = idev->mc_list) {
		idev->mc_list = i->next;
		call_rcu(&i->rcu, ma_free_rcu);
	}
}

extern "C" int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	WriteLockBhGuard g(idev->lock);
	if (idev->dead)
		return -ENODEV;
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		if (ipv6_addr_equal(&mc->mca_addr, addr)) {
			mc->mca_users++;
			return 0;
		}
	}
	auto *mc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC));
	if (!mc)
		return -ENOMEM;
	mc->mca_addr = *addr;
	mc->idev = idev;
	mc->mca_users = 1;
	atomic_set(&mc->mca_refcnt, 1);
	spin_lock_init(&mc->mca_lock);
	mc->mca_cstamp = mc->mca_tstamp = jiffies;
	mc->next = idev->mc_list;
	idev->mc_list = mc;
	return 0;
}

extern "C" int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	WriteLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 **map = &idev->mc_list; *map; map = &(*map)->next) {
		struct ifmcaddr6 *ma = *map;
		if (!ipv6_addr_equal(&ma->mca_addr, addr))
			continue;
		if (--ma->mca_users == 0) {
			*map = ma->next;
			call_rcu(&ma->rcu, ma_free_rcu);
		}
		return 0;
	}
	return -ENOENT;
}

extern "C" bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return false;
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_equal(&mc->mca_addr, group))
			return true;
	return false;
}
