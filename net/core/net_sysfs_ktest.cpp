// /sys/class/net: a driver's own attribute group beside the core's, and
// queue directories that follow a change of the queue counts without
// losing the settings of the queues that stay.
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_sysfs.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/sysfs.h>

namespace {

using ktest_netdev::remove_device;
using ktest_netdev::test_dev_setup;

bool child_shown(struct kernfs_node *parent, const char *name) { return ktest_sysfs_has(parent, name); }

struct attribute *driver_attrs[] = {nullptr};
const struct attribute_group driver_group = {"ktdriver", nullptr, driver_attrs, nullptr};

} // namespace

KTEST(netdev_sysfs, driver_group_is_kept_beside_the_statistics)
{
	struct net_device *dev = alloc_netdev(0, "ktsg%d", test_dev_setup);
	KT_ASSERT(dev);
	dev->sysfs_groups[0] = &driver_group;
	KT_ASSERT_EQ(register_netdev(dev), 0);
	struct kernfs_node *dir = dev->dev.kobj.sd;
	KT_EXPECT(child_shown(dir, "ktdriver"));
	KT_EXPECT(child_shown(dir, "statistics"));
	KT_EXPECT(!child_shown(dir, "wireless"));
	KT_EXPECT(dev->sysfs_groups[3] == nullptr);
	remove_device(dev);
}

KTEST(netdev_sysfs, driver_receive_queue_group_is_in_every_rx_directory)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktrg%d", test_dev_setup, 1, 3);
	KT_ASSERT(dev);
	dev->sysfs_rx_queue_group = &driver_group;
	KT_ASSERT_EQ(register_netdev(dev), 0);
	KT_EXPECT(child_shown(dev->_rx[0].kobj.sd, "ktdriver"));
	KT_EXPECT(child_shown(dev->_rx[2].kobj.sd, "ktdriver"));
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 2), 0);
	}
	KT_EXPECT(child_shown(dev->_rx[1].kobj.sd, "ktdriver"));
	remove_device(dev);
}

KTEST(netdev_sysfs, registered_device_allocates_without_io_until_it_goes)
{
	struct net_device *dev = alloc_netdev(0, "ktio%d", test_dev_setup);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	KT_EXPECT(dev->dev.power.memalloc_noio);
	unregister_netdev(dev);
	KT_EXPECT(!dev->dev.power.memalloc_noio);
	free_netdev(dev);
}

namespace {

ssize_t class_file_show(struct class_ *, struct class_attribute *, char *buf)
{
	return sprintf(buf, "1\n");
}

struct class_attribute class_file = {{"ktest_class_file", 0444}, class_file_show, nullptr};

} // namespace

// A file of /sys/class/net belongs to one namespace: the same name may be
// added for two namespaces at once, and again once removed.
KTEST(netdev_sysfs, class_files_are_kept_per_namespace)
{
	static int other_ns; // a tag no namespace has
	KT_ASSERT_EQ(netdev_class_create_file_ns(&class_file, &init_net), 0);
	KT_EXPECT_EQ(netdev_class_create_file_ns(&class_file, &other_ns), 0);
	netdev_class_remove_file_ns(&class_file, &other_ns);
	netdev_class_remove_file_ns(&class_file, &init_net);
	KT_EXPECT_EQ(netdev_class_create_file_ns(&class_file, &init_net), 0);
	netdev_class_remove_file_ns(&class_file, &init_net);
}

KTEST(netdev_sysfs, fewer_receive_queues_keep_the_steering_of_those_left)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktrq%d", test_dev_setup, 1, 4);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	auto shown = [dev](const char *name) { return dev->queues_kset && child_shown(dev->queues_kset->kobj.sd, name); };
	KT_EXPECT(shown("rx-0") && shown("rx-3") && shown("tx-0"));

	// A steering map on rx-0, as its rps_cpus file would install it.
	auto *map = static_cast<struct rps_map *>(kzalloc(sizeof(struct rps_map) + sizeof(u16), GFP_KERNEL));
	KT_ASSERT(map);
	map->len = 1;
	map->cpus[0] = 0;
	atomic_inc(&rps_needed);
	rcu_assign_pointer(dev->_rx[0].rps_map, map);

	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 2), 0);
	}
	KT_EXPECT(shown("rx-0") && shown("rx-1") && !shown("rx-2") && !shown("rx-3"));
	KT_EXPECT(shown("tx-0"));
	KT_EXPECT(rcu_dereference_raw(dev->_rx[0].rps_map) == map);

	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 3), 0);
	}
	KT_EXPECT(shown("rx-2") && !shown("rx-3"));
	KT_EXPECT(rcu_dereference_raw(dev->_rx[0].rps_map) == map);
	remove_device(dev);
}

KTEST(netdev_sysfs, fewer_transmit_queues_remove_the_highest_directories)
{
	struct net_device *dev = alloc_netdev_mqs(0, "kttq%d", test_dev_setup, 4, 1);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	auto shown = [dev](const char *name) { return dev->queues_kset && child_shown(dev->queues_kset->kobj.sd, name); };
	struct kernfs_node *tx0 = dev->_tx[0].kobj.sd;
	KT_ASSERT(tx0);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
	}
	KT_EXPECT(shown("tx-0") && !shown("tx-1") && !shown("tx-3"));
	// The directory that stays is the one that was there.
	KT_EXPECT(dev->_tx[0].kobj.sd == tx0);
	KT_EXPECT(child_shown(dev->_tx[0].kobj.sd, "byte_queue_limits"));
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
	}
	KT_EXPECT(shown("tx-3") && child_shown(dev->_tx[3].kobj.sd, "byte_queue_limits"));
	remove_device(dev);
}

// A queue directory added or removed on a shown device is announced: the
// queues belong to the device's "queues" set, whose events are not the
// device set's to filter away.
KTEST(netdev_sysfs, queue_directories_announce_their_add_and_remove)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktqe%d", test_dev_setup, 2, 2);
	KT_ASSERT(dev);
	KT_ASSERT_EQ(register_netdev(dev), 0);
	KT_EXPECT(dev->_rx[0].kobj.state_add_uevent_sent && dev->_tx[1].kobj.state_add_uevent_sent);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
	}
	u64 seqnum = READ_ONCE(uevent_seqnum);
	struct Case {
		bool tx;
		unsigned int count;
	};
	static const Case cases[] = {{false, 2}, {false, 1}, {true, 1}, {true, 2}};
	for (const Case &c : cases) {
		{
			RtnlGuard rtnl;
			KT_EXPECT_EQ(c.tx ? netif_set_real_num_tx_queues(dev, c.count)
					  : netif_set_real_num_rx_queues(dev, c.count),
				     0);
		}
		// One queue came or went: one event, sent before the call returned.
		KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);
		seqnum = READ_ONCE(uevent_seqnum);
	}
	KT_EXPECT(dev->_tx[1].kobj.state_add_uevent_sent);
	remove_device(dev);
}

namespace {

// The in-use receive queue count as a new rx-N directory is being filled.
unsigned int count_while_added;

u16 note_count_while_added(struct kobject *kobj, struct attribute *attr, int)
{
	count_while_added = container_of(kobj, struct netdev_rx_queue, kobj)->dev->real_num_rx_queues;
	return attr->mode;
}

struct attribute count_attr = {"ktcount", 0444};
struct attribute *count_attrs[] = {&count_attr, nullptr};
const struct attribute_group count_group = {nullptr, note_count_while_added, count_attrs, nullptr};

} // namespace

// A grown receive queue count is published only once its directories
// exist: while rx-N is being made, the device still has its old count.
KTEST(netdev_sysfs, a_grown_queue_count_is_published_after_its_directories)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktqc%d", test_dev_setup, 1, 3);
	KT_ASSERT(dev);
	dev->sysfs_rx_queue_group = &count_group;
	KT_ASSERT_EQ(register_netdev(dev), 0);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
		count_while_added = 0;
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 3), 0);
	}
	KT_EXPECT_EQ(count_while_added, 1U);
	KT_EXPECT_EQ(dev->real_num_rx_queues, 3U);
	KT_EXPECT(child_shown(dev->_rx[2].kobj.sd, "ktcount"));
	remove_device(dev);
}
