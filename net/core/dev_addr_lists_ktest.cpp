// Address-list reference counts: users, global references, and the
// mirrors that stacked devices and drivers keep of a list.
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/string.h>

namespace {

constexpr unsigned char MC_A[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 1};
constexpr unsigned char MC_B[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 2};
constexpr unsigned char UC_A[ETH_ALEN] = {0x02, 0, 0, 0, 0, 7};

struct netdev_hw_addr *entry(struct netdev_hw_addr_list *list, const unsigned char *addr)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list)
		if (!memcmp(ha->addr, addr, ETH_ALEN))
			return ha;
	return nullptr;
}

int add(struct netdev_hw_addr_list *list, const unsigned char *addr, bool global)
{
	return __hw_addr_add_ex(list, addr, ETH_ALEN, NETDEV_HW_ADDR_T_MULTICAST, global, false, 0);
}

int del(struct netdev_hw_addr_list *list, const unsigned char *addr, bool global)
{
	return __hw_addr_del_ex(list, addr, ETH_ALEN, NETDEV_HW_ADDR_T_MULTICAST, global, false);
}

void eth_test_setup(struct net_device *dev) { ether_setup(dev); }

// An unregistered Ethernet device: down, so no receive filter runs, and
// with the list lock registration would have set up.
struct net_device *new_device()
{
	struct net_device *dev = alloc_netdev(0, "ktal%d", eth_test_setup);
	if (dev)
		spin_lock_init(&dev->addr_list_lock);
	return dev;
}

void free_device(struct net_device *dev)
{
	dev_uc_flush(dev);
	dev_mc_flush(dev);
	free_netdev(dev);
}

// The driver's side of a mirror: what it was told, and whether it refuses
// to let go for now.
struct DriverFilter {
	int synced, unsynced;
	int sync_error;
	bool keep;
};
DriverFilter driver_filter;

int driver_sync(struct net_device *, const unsigned char *)
{
	if (driver_filter.sync_error)
		return driver_filter.sync_error;
	driver_filter.synced++;
	return 0;
}

int driver_unsync(struct net_device *, const unsigned char *)
{
	if (driver_filter.keep)
		return 1;
	driver_filter.unsynced++;
	return 0;
}

} // namespace

// A global user counts once, a synced list holds one reference per
// address, and unsync gives it back.
KTEST(netdev, address_lists_count_users_and_sync_once)
{
	struct netdev_hw_addr_list from, to;
	__hw_addr_init(&from);
	__hw_addr_init(&to);
	KT_EXPECT_EQ(add(&from, MC_A, true), 0);
	KT_EXPECT_EQ(add(&from, MC_A, true), 0);
	KT_EXPECT_EQ(add(&from, MC_A, false), 0);
	KT_EXPECT_EQ(add(&from, MC_B, false), 0);
	KT_EXPECT_EQ(from.count, 2);
	struct netdev_hw_addr *ha = entry(&from, MC_A);
	KT_ASSERT(ha);
	KT_EXPECT_EQ(ha->refcount, 2);

	KT_EXPECT_EQ(__hw_addr_sync(&to, &from, ETH_ALEN), 0);
	KT_EXPECT_EQ(__hw_addr_sync(&to, &from, ETH_ALEN), 0);
	KT_EXPECT_EQ(to.count, 2);
	struct netdev_hw_addr *th = entry(&to, MC_A);
	KT_ASSERT(th);
	KT_EXPECT_EQ(th->refcount, 1);
	KT_EXPECT_EQ(th->synced, 1);
	KT_EXPECT_EQ(ha->sync_cnt, 1);
	KT_EXPECT_EQ(ha->refcount, 3);

	// The last user of B goes: the next sync takes B out of to as well.
	KT_EXPECT_EQ(del(&from, MC_B, false), 0);
	KT_EXPECT_EQ(__hw_addr_sync(&to, &from, ETH_ALEN), 0);
	KT_EXPECT_EQ(to.count, 1);
	KT_EXPECT_EQ(from.count, 1);

	__hw_addr_unsync(&to, &from, ETH_ALEN);
	KT_EXPECT_EQ(to.count, 0);
	KT_EXPECT_EQ(from.count, 1);
	KT_EXPECT_EQ(ha->sync_cnt, 0);
	KT_EXPECT_EQ(del(&from, MC_A, true), 0);
	KT_EXPECT_EQ(del(&from, MC_A, true), -ENOENT);
	KT_EXPECT_EQ(del(&from, MC_A, false), 0);
	KT_EXPECT_EQ(from.count, 0);
}

// Two upper lists mirrored onto one lower list hold one reference each on
// the single lower entry, and each takes back only its own.
KTEST(netdev, two_upper_lists_share_one_lower_entry)
{
	struct netdev_hw_addr_list up1, up2, low;
	__hw_addr_init(&up1);
	__hw_addr_init(&up2);
	__hw_addr_init(&low);
	KT_ASSERT_EQ(add(&up1, MC_A, false), 0);
	KT_ASSERT_EQ(add(&up2, MC_A, false), 0);
	KT_EXPECT_EQ(__hw_addr_sync(&low, &up1, ETH_ALEN), 0);
	KT_EXPECT_EQ(__hw_addr_sync(&low, &up2, ETH_ALEN), 0);
	KT_EXPECT_EQ(low.count, 1);
	struct netdev_hw_addr *lh = entry(&low, MC_A);
	KT_ASSERT(lh);
	KT_EXPECT_EQ(lh->synced, 2);
	KT_EXPECT_EQ(lh->refcount, 2);

	// The first upper's user leaves: its mirror goes, the other stays.
	KT_EXPECT_EQ(del(&up1, MC_A, false), 0);
	KT_EXPECT_EQ(__hw_addr_sync(&low, &up1, ETH_ALEN), 0);
	KT_EXPECT_EQ(up1.count, 0);
	KT_EXPECT_EQ(lh->synced, 1);
	KT_EXPECT_EQ(lh->refcount, 1);

	__hw_addr_unsync(&low, &up2, ETH_ALEN);
	KT_EXPECT_EQ(low.count, 0);
	KT_EXPECT_EQ(up2.count, 1);
	KT_EXPECT_EQ(del(&up2, MC_A, false), 0);
	KT_EXPECT_EQ(up2.count, 0);
}

// One upper device mirrored onto two lower devices: each lower device gets
// one reference, the upper entry counts both, repeating a sync changes
// nothing, and once the user is gone each sync takes one mirror back.
KTEST(netdev, sync_multiple_mirrors_one_device_onto_two)
{
	struct net_device *up = new_device(), *low1 = new_device(), *low2 = new_device();
	KT_ASSERT(up && low1 && low2);
	KT_EXPECT_EQ(dev_mc_add(up, MC_A), 0);
	KT_EXPECT_EQ(dev_uc_add(up, UC_A), 0);
	for (int round = 0; round < 2; round++) {
		SpinLockBhGuard guard(up->addr_list_lock);
		KT_EXPECT_EQ(dev_mc_sync_multiple(low1, up), 0);
		KT_EXPECT_EQ(dev_mc_sync_multiple(low2, up), 0);
		KT_EXPECT_EQ(dev_uc_sync_multiple(low1, up), 0);
	}
	struct netdev_hw_addr *uh = entry(&up->mc, MC_A);
	KT_ASSERT(uh);
	KT_EXPECT_EQ(uh->sync_cnt, 2);
	KT_EXPECT_EQ(uh->refcount, 3);
	struct net_device *lows[] = {low1, low2};
	for (struct net_device *low : lows) {
		struct netdev_hw_addr *lh = entry(&low->mc, MC_A);
		KT_ASSERT(lh);
		KT_EXPECT_EQ(lh->synced, 1);
		KT_EXPECT_EQ(lh->refcount, 1);
	}
	KT_EXPECT_EQ(low1->uc.count, 1);
	KT_EXPECT_EQ(low2->uc.count, 0);

	KT_EXPECT_EQ(dev_mc_del(up, MC_A), 0);
	{
		SpinLockBhGuard guard(up->addr_list_lock);
		KT_EXPECT_EQ(dev_mc_sync_multiple(low1, up), 0);
		KT_EXPECT_EQ(low1->mc.count, 0);
		KT_EXPECT_EQ(uh->sync_cnt, 1);
		KT_EXPECT_EQ(uh->refcount, 1);
		KT_EXPECT_EQ(dev_mc_sync_multiple(low2, up), 0);
	}
	KT_EXPECT_EQ(low2->mc.count, 0);
	KT_EXPECT_EQ(up->mc.count, 0);

	// Unsync takes both locks itself and leaves the user's reference.
	dev_uc_unsync(low1, up);
	KT_EXPECT_EQ(low1->uc.count, 0);
	struct netdev_hw_addr *uc = entry(&up->uc, UC_A);
	KT_ASSERT(uc);
	KT_EXPECT_EQ(uc->sync_cnt, 0);
	KT_EXPECT_EQ(uc->refcount, 1);

	free_device(up);
	free_device(low1);
	free_device(low2);
}

// Devices of different address lengths do not mirror each other.
KTEST(netdev, sync_between_address_lengths_is_refused)
{
	struct net_device *up = new_device(), *low = new_device();
	KT_ASSERT(up && low);
	KT_EXPECT_EQ(dev_mc_add(up, MC_A), 0);
	low->addr_len = 8;
	{
		SpinLockBhGuard guard(up->addr_list_lock);
		KT_EXPECT_EQ(dev_mc_sync(low, up), -EINVAL);
		KT_EXPECT_EQ(dev_uc_sync_multiple(low, up), -EINVAL);
	}
	dev_mc_unsync(low, up);
	KT_EXPECT_EQ(low->mc.count, 0);
	KT_EXPECT_EQ(entry(&up->mc, MC_A)->refcount, 1);
	low->addr_len = ETH_ALEN;
	{
		SpinLockBhGuard guard(up->addr_list_lock);
		KT_EXPECT_EQ(dev_mc_sync(low, up), 0);
	}
	KT_EXPECT_EQ(low->mc.count, 1);
	dev_mc_unsync(low, up);
	KT_EXPECT_EQ(low->mc.count, 0);
	free_device(up);
	free_device(low);
}

// A driver is told about each address once, told to forget it once its
// users are gone, may put the forgetting off, and stops at a refused add.
KTEST(netdev, driver_mirror_hears_each_address_once)
{
	struct netdev_hw_addr_list list;
	__hw_addr_init(&list);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	driver_filter = {};
	KT_ASSERT_EQ(add(&list, MC_A, false), 0);
	KT_ASSERT_EQ(add(&list, MC_B, false), 0);

	KT_EXPECT_EQ(__hw_addr_sync_dev(&list, dev, driver_sync, driver_unsync), 0);
	KT_EXPECT_EQ(__hw_addr_sync_dev(&list, dev, driver_sync, driver_unsync), 0);
	KT_EXPECT_EQ(driver_filter.synced, 2);
	KT_EXPECT_EQ(entry(&list, MC_A)->sync_cnt, 1);
	KT_EXPECT_EQ(entry(&list, MC_A)->refcount, 2);

	// The user of A leaves while the driver holds on: A waits.
	KT_EXPECT_EQ(del(&list, MC_A, false), 0);
	driver_filter.keep = true;
	KT_EXPECT_EQ(__hw_addr_sync_dev(&list, dev, driver_sync, driver_unsync), 0);
	KT_EXPECT_EQ(list.count, 2);
	driver_filter.keep = false;
	KT_EXPECT_EQ(__hw_addr_sync_dev(&list, dev, driver_sync, driver_unsync), 0);
	KT_EXPECT_EQ(driver_filter.unsynced, 1);
	KT_EXPECT_EQ(list.count, 1);

	// A refused add is returned and leaves the entry unmirrored.
	KT_ASSERT_EQ(add(&list, MC_A, false), 0);
	driver_filter.sync_error = -ENOSPC;
	KT_EXPECT_EQ(__hw_addr_sync_dev(&list, dev, driver_sync, driver_unsync), -ENOSPC);
	KT_EXPECT_EQ(entry(&list, MC_A)->sync_cnt, 0);
	driver_filter.sync_error = 0;

	// Unsync without a callback still gives the references back.
	__hw_addr_unsync_dev(&list, dev, nullptr);
	KT_EXPECT_EQ(entry(&list, MC_B)->sync_cnt, 0);
	KT_EXPECT_EQ(entry(&list, MC_B)->refcount, 1);
	__hw_addr_flush(&list);
	KT_EXPECT_EQ(list.count, 0);
	free_device(dev);
}

// The device operations' answers to repeated and missing references.
KTEST(netdev, device_list_operations_answer_as_documented)
{
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	struct {
		int (*op)(struct net_device *, const unsigned char *);
		const unsigned char *addr;
		int result;
	} steps[] = {
		{dev_mc_add_global, MC_A, 0},  {dev_mc_add_global, MC_A, 0}, {dev_mc_del_global, MC_B, -ENOENT},
		{dev_mc_add, MC_A, 0},         {dev_mc_del_global, MC_A, 0}, {dev_mc_del_global, MC_A, -ENOENT},
		{dev_mc_del, MC_A, 0},         {dev_mc_del, MC_A, -ENOENT},  {dev_mc_add_excl, MC_B, 0},
		{dev_mc_add_excl, MC_B, -EEXIST}, {dev_uc_add_excl, UC_A, 0}, {dev_uc_add_excl, UC_A, -EEXIST},
		{dev_uc_del, UC_A, 0},         {dev_uc_del, UC_A, -ENOENT},
	};
	for (const auto &step : steps)
		KT_EXPECT_EQ(step.op(dev, step.addr), step.result);
	KT_EXPECT_EQ(dev->mc.count, 1);
	KT_EXPECT_EQ(__dev_mc_del(dev, MC_B, true), 0);
	KT_EXPECT_EQ(dev->mc.count, 0);

	// Lengths past the entry's room are refused; type 0 deletes any type.
	struct netdev_hw_addr_list list;
	__hw_addr_init(&list);
	KT_EXPECT_EQ(__hw_addr_add_ex(&list, MC_A, MAX_ADDR_LEN + 1, NETDEV_HW_ADDR_T_MULTICAST, false, false, 0),
		     -EINVAL);
	KT_EXPECT_EQ(__hw_addr_add_ex(&list, MC_A, ETH_ALEN, NETDEV_HW_ADDR_T_UNICAST, false, false, 0), 0);
	KT_EXPECT_EQ(__hw_addr_del_ex(&list, MC_A, ETH_ALEN, 0, false, false), 0);
	KT_EXPECT_EQ(list.count, 0);
	free_device(dev);
}
