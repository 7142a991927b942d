// Hardware address lists: a device's own addresses and its unicast and
// multicast filters. Entries are reference counted; a user's global
// reference is taken once however often the user asks.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "dev_addr_list_ops.h"

extern "C" void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}

static struct netdev_hw_addr *hw_addr_alloc(const unsigned char *addr, int addr_len, unsigned char type)
{
	auto *ha = static_cast<struct netdev_hw_addr *>(kzalloc(sizeof(struct netdev_hw_addr), GFP_ATOMIC));
	if (!ha)
		return nullptr;
	memcpy(ha->addr, addr, static_cast<size_t>(addr_len));
	ha->type = type;
	ha->refcount = 1;
	return ha;
}

struct KernelHwAddrListOps {
	static struct netdev_hw_addr *alloc(const unsigned char *addr, int len, unsigned char type)
	{
		return hw_addr_alloc(addr, len, type);
	}
	static void free(struct netdev_hw_addr *ha) { kfree(ha); }
};

extern "C" int __hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
			     unsigned char addr_type, bool global)
{
	return hw_addr_list_add<KernelHwAddrListOps>(list, addr, addr_len, addr_type, global, false);
}

extern "C" int __hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
			     unsigned char addr_type, bool global)
{
	return hw_addr_list_del<KernelHwAddrListOps>(list, addr, addr_len, addr_type, global, false);
}

extern "C" void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
	hw_addr_list_flush<KernelHwAddrListOps>(list);
}

extern "C" int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	return hw_addr_list_sync<KernelHwAddrListOps>(to, from, addr_len);
}

extern "C" void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	hw_addr_list_unsync<KernelHwAddrListOps>(to, from, addr_len);
}

// Own addresses: the first entry is dev_addr, all zero until the driver
// sets it.
extern "C" int dev_addr_init(struct net_device *dev)
{
	__hw_addr_init(&dev->dev_addrs);
	static const unsigned char zero[MAX_ADDR_LEN] = {};
	const int err = __hw_addr_add(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN, false);
	if (err)
		return err;
	dev->dev_addr = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list)->addr;
	return 0;
}

extern "C" void dev_addr_flush(struct net_device *dev)
{
	__hw_addr_flush(&dev->dev_addrs);
	dev->dev_addr = nullptr;
}

// Further own addresses of a device (routing-netlink lock held); each
// change is announced as an address change.
extern "C" int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	const int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type, false);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_add);

extern "C" int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	// The primary address stays while only its own reference holds it.
	struct netdev_hw_addr *primary = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	if (!memcmp(primary->addr, addr, dev->addr_len) && primary->type == addr_type && primary->refcount == 1)
		return -ENOENT;
	const int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type, false);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_del);

extern "C" void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }
extern "C" void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }

template <bool Add>
static int dev_list_change(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
			   unsigned char type, bool global)
{
	int err;
	{
		SpinLockBhGuard guard(dev->addr_list_lock);
		err = Add ? __hw_addr_add(list, addr, dev->addr_len, type, global)
			  : __hw_addr_del(list, addr, dev->addr_len, type, global);
		if (!err)
			__dev_set_rx_mode(dev);
	}
	return err;
}

extern "C" int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<true>(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
extern "C" int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<false>(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
extern "C" int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<true>(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
EXPORT_SYMBOL(dev_mc_add);
extern "C" int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<false>(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
EXPORT_SYMBOL(dev_mc_del);
extern "C" int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<true>(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
extern "C" int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<false>(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}

// Creates the entry with its global reference; -EEXIST if one of that
// address and type is there already.
static int dev_list_add_excl(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
			     unsigned char type)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	if (hw_addr_find(list, addr, dev->addr_len, type))
		return -EEXIST;
	const int err = __hw_addr_add(list, addr, dev->addr_len, type, true);
	if (!err)
		__dev_set_rx_mode(dev);
	return err;
}

extern "C" int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}
EXPORT_SYMBOL(dev_uc_add_excl);

extern "C" int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}
EXPORT_SYMBOL(dev_mc_add_excl);

extern "C" void dev_uc_flush(struct net_device *dev)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	__hw_addr_flush(&dev->uc);
}

extern "C" void dev_mc_flush(struct net_device *dev)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	__hw_addr_flush(&dev->mc);
}
