// Hardware address lists: a device's own addresses and its unicast and
// multicast filters. Entries are reference counted; a user's global
// reference is taken once however often the user asks, and a stacked
// device mirrors its lists onto a lower device (or into its driver) with
// per-entry counts, so that each upper list holds exactly one reference per
// address on the lower list.
//
// Changes to uc and mc happen under the device's addr_list_lock with bottom
// halves off; lock-free readers walk the lists under RCU, which is why an
// entry is freed only after a grace period. An upper device's lock is taken
// before a lower device's.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/netdevice.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}

extern "C" int __hw_addr_create_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
				   unsigned char addr_type, bool global, bool sync)
{
	// Callers hold a spin lock with bottom halves off.
	auto *ha = static_cast<struct netdev_hw_addr *>(kzalloc(sizeof(struct netdev_hw_addr), GFP_ATOMIC));
	if (!ha)
		return -ENOMEM;
	memcpy(ha->addr, addr, static_cast<size_t>(addr_len));
	ha->type = addr_type;
	ha->refcount = 1;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_cnt = 0;
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

// The first entry with these address bytes and this type; type 0 matches
// any type.
static struct netdev_hw_addr *hw_addr_find(struct netdev_hw_addr_list *list, const unsigned char *addr,
					   int addr_len, unsigned char addr_type)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list)
		if (!memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) && (!addr_type || ha->type == addr_type))
			return ha;
	return nullptr;
}

// Adds a reference. A sync reference from an upper entry that is already
// synced elsewhere (sync_count non-zero) is refused with -EEXIST when this
// list holds a synced reference already: the caller takes that as
// "mirrored here before".
extern "C" int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
				unsigned char addr_type, bool global, bool sync, int sync_count)
{
	if (addr_len < 0 || addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) || ha->type != addr_type)
			continue;
		if (global) {
			if (ha->global_use)
				return 0;
			ha->global_use = true;
		}
		if (sync) {
			if (ha->synced && sync_count)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}
	return __hw_addr_create_ex(list, addr, addr_len, addr_type, global, sync);
}

static int hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	list_del_rcu(&ha->list);
	kfree_rcu(ha, rcu_head);
	list->count--;
	return 0;
}

extern "C" int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
				unsigned char addr_type, bool global, bool sync)
{
	struct netdev_hw_addr *ha = hw_addr_find(list, addr, addr_len, addr_type);
	if (!ha)
		return -ENOENT;
	return hw_addr_del_entry(list, ha, global, sync);
}

extern "C" void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		kfree_rcu(ha, rcu_head);
	}
	list->count = 0;
}

// Mirrors one upper entry onto the lower list: the lower list gains a sync
// reference and the upper entry counts it (sync_cnt) and holds one more
// reference for it.
static int hw_addr_sync_one(struct netdev_hw_addr_list *to, struct netdev_hw_addr *ha, int addr_len)
{
	const int err = __hw_addr_add_ex(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
	if (err == -EEXIST)
		return 0;
	if (err)
		return err;
	ha->sync_cnt++;
	ha->refcount++;
	return 0;
}

// Takes one mirrored reference back. A lower list that holds no sync
// reference leaves the upper entry untouched, so the counts on both sides
// stay equal.
static void hw_addr_unsync_one(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from,
			       struct netdev_hw_addr *ha, int addr_len)
{
	if (__hw_addr_del_ex(to, ha->addr, addr_len, ha->type, false, true))
		return;
	ha->sync_cnt--;
	hw_addr_del_entry(from, ha, false, false);
}

// One lower list per upper list: new entries are mirrored, entries whose
// users have all gone (only the sync's own reference left) are taken back.
extern "C" int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (!ha->sync_cnt) {
			if (const int err = hw_addr_sync_one(to, ha, addr_len))
				return err;
		} else if (ha->refcount == 1) {
			hw_addr_unsync_one(to, from, ha, addr_len);
		}
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync);

// One upper list mirrored onto several lower lists, called once per lower
// list: an entry held only by its syncs is taken back from this one, any
// other is mirrored here (a second mirror to the same list is refused by
// the lower list and changes nothing).
extern "C" int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from,
				       int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (ha->sync_cnt == ha->refcount) {
			hw_addr_unsync_one(to, from, ha, addr_len);
		} else if (const int err = hw_addr_sync_one(to, ha, addr_len)) {
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync_multiple);

extern "C" void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list)
		if (ha->sync_cnt)
			hw_addr_unsync_one(to, from, ha, addr_len);
}
EXPORT_SYMBOL(__hw_addr_unsync);

// Mirroring into a driver's own filter through its callbacks. An unsync
// callback that answers non-zero keeps the entry for a later pass.
extern "C" int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
				  int (*sync)(struct net_device *, const unsigned char *),
				  int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	// First the entries whose users have all gone.
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt || ha->refcount != 1)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		hw_addr_del_entry(list, ha, false, false);
	}
	// Then the new ones.
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_cnt)
			continue;
		if (const int err = sync(dev, ha->addr))
			return err;
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync_dev);

extern "C" void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
				     int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		hw_addr_del_entry(list, ha, false, false);
	}
}
EXPORT_SYMBOL(__hw_addr_unsync_dev);

// Own addresses: the first entry is dev_addr, all zero until the driver
// sets it.
extern "C" int dev_addr_init(struct net_device *dev)
{
	__hw_addr_init(&dev->dev_addrs);
	static const unsigned char zero[MAX_ADDR_LEN] = {};
	const int err = __hw_addr_add_ex(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN, false, false, 0);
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
	const int err = __hw_addr_add_ex(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false, 0);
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
	const int err = __hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_del);

extern "C" void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }
extern "C" void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }

// One change of a device's unicast or multicast list, and the receive
// filter reprogrammed after it.
template <bool Add>
static int dev_list_change(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
			   unsigned char type, bool global)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	const int err = Add ? __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0)
			    : __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
	if (!err)
		__dev_set_rx_mode(dev);
	return err;
}

extern "C" int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<true>(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
EXPORT_SYMBOL(dev_uc_add);
extern "C" int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change<false>(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
EXPORT_SYMBOL(dev_uc_del);

extern "C" int __dev_mc_add(struct net_device *dev, const unsigned char *addr, bool global)
{
	return dev_list_change<true>(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, global);
}
extern "C" int __dev_mc_del(struct net_device *dev, const unsigned char *addr, bool global)
{
	return dev_list_change<false>(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, global);
}
extern "C" int dev_mc_add(struct net_device *dev, const unsigned char *addr) { return __dev_mc_add(dev, addr, false); }
EXPORT_SYMBOL(dev_mc_add);
extern "C" int dev_mc_del(struct net_device *dev, const unsigned char *addr) { return __dev_mc_del(dev, addr, false); }
EXPORT_SYMBOL(dev_mc_del);
extern "C" int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
	return __dev_mc_add(dev, addr, true);
}
EXPORT_SYMBOL(dev_mc_add_global);
extern "C" int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
	return __dev_mc_del(dev, addr, true);
}
EXPORT_SYMBOL(dev_mc_del_global);

// Creates the entry with its global reference; -EEXIST if one of that
// address and type is there already.
static int dev_list_add_excl(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
			     unsigned char type)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	if (hw_addr_find(list, addr, dev->addr_len, type))
		return -EEXIST;
	const int err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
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

// The list of the same kind on another device.
using DevList = struct netdev_hw_addr_list net_device::*;

// Mirrors from's list onto to's. Called with from's lock held (from its
// receive-mode update), so to's lock is taken nested, bottom halves being
// off already. There is one lock class per device lock here, so the nesting
// level a driver's ndo_get_lock_subclass would give has nothing to select.
template <DevList List, bool Multiple>
static int dev_list_sync(struct net_device *to, struct net_device *from)
{
	if (to->addr_len != from->addr_len)
		return -EINVAL;
	lockdep_assert_held(&from->addr_list_lock);
	SpinLockGuard guard(to->addr_list_lock);
	const int err = Multiple ? __hw_addr_sync_multiple(&(to->*List), &(from->*List), to->addr_len)
				 : __hw_addr_sync(&(to->*List), &(from->*List), to->addr_len);
	if (!err)
		__dev_set_rx_mode(to);
	return err;
}

// Takes back everything from mirrored onto to: from's lock, then to's.
template <DevList List>
static void dev_list_unsync(struct net_device *to, struct net_device *from)
{
	if (to->addr_len != from->addr_len)
		return;
	SpinLockBhGuard from_guard(from->addr_list_lock);
	SpinLockGuard to_guard(to->addr_list_lock);
	__hw_addr_unsync(&(to->*List), &(from->*List), to->addr_len);
	__dev_set_rx_mode(to);
}

extern "C" int dev_uc_sync(struct net_device *to, struct net_device *from)
{
	return dev_list_sync<&net_device::uc, false>(to, from);
}
EXPORT_SYMBOL(dev_uc_sync);
extern "C" int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_list_sync<&net_device::uc, true>(to, from);
}
EXPORT_SYMBOL(dev_uc_sync_multiple);
extern "C" void dev_uc_unsync(struct net_device *to, struct net_device *from)
{
	dev_list_unsync<&net_device::uc>(to, from);
}
EXPORT_SYMBOL(dev_uc_unsync);
extern "C" int dev_mc_sync(struct net_device *to, struct net_device *from)
{
	return dev_list_sync<&net_device::mc, false>(to, from);
}
EXPORT_SYMBOL(dev_mc_sync);
extern "C" int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_list_sync<&net_device::mc, true>(to, from);
}
EXPORT_SYMBOL(dev_mc_sync_multiple);
extern "C" void dev_mc_unsync(struct net_device *to, struct net_device *from)
{
	dev_list_unsync<&net_device::mc>(to, from);
}
EXPORT_SYMBOL(dev_mc_unsync);

extern "C" void dev_uc_flush(struct net_device *dev)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	__hw_addr_flush(&dev->uc);
}
EXPORT_SYMBOL(dev_uc_flush);

extern "C" void dev_mc_flush(struct net_device *dev)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	__hw_addr_flush(&dev->mc);
}
EXPORT_SYMBOL(dev_mc_flush);
