// Upper and lower device links: which device is stacked on which.
//
// Each device keeps four lists of link records: its direct upper and lower
// neighbours, and every upper and lower device reachable through them. A
// link that several paths produce is one record with a count. Every record
// holds a reference on the device it names, so a device that another still
// links to cannot finish unregistering.
//
// The lists change under the routing-netlink lock and are read under it or
// under RCU; a record is freed a grace period after it leaves its list.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

struct netdev_adjacent {
	struct net_device *dev; // counted reference while the record exists
	bool master;            // this upper link is the device's master
	u16 ref_nr;             // paths that produced this link
	void *priv;             // the stacked driver's data (neighbour links only)
	struct list_head list;  // in the owning device's list, RCU
	struct rcu_head rcu;
};

// "upper_" or "lower_" and a device name with its terminator.
constexpr size_t ADJ_LINK_NAME_LEN = 7 + IFNAMSIZ;
static_assert(ADJ_LINK_NAME_LEN == 23);

namespace {

enum class Side { upper, lower };

struct LinkName {
	char text[ADJ_LINK_NAME_LEN];
	LinkName(Side side, const char *name)
	{
		snprintf(text, sizeof(text), side == Side::upper ? "upper_%s" : "lower_%s", name);
	}
};

} // namespace

static struct netdev_adjacent *adj_find(struct net_device *adj_dev, struct list_head *adj_list)
{
	struct netdev_adjacent *adj;
	list_for_each_entry(adj, adj_list, list)
		if (adj->dev == adj_dev)
			return adj;
	return nullptr;
}

// Sysfs shows a link only between two devices of one namespace that both
// have a directory (devices of other namespaces have none).
static bool adj_links_shown(const struct net_device *dev, const struct net_device *adj_dev)
{
	return net_eq(dev_net(dev), dev_net(adj_dev)) && dev->dev.kobj.state_in_sysfs &&
	       adj_dev->dev.kobj.state_in_sysfs;
}

static int adj_sysfs_link(struct net_device *dev, struct net_device *adj_dev, Side side)
{
	const LinkName name(side, adj_dev->name);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, name.text);
}

static void adj_sysfs_unlink(struct net_device *dev, const char *adj_name, Side side)
{
	const LinkName name(side, adj_name);
	sysfs_remove_link(&dev->dev.kobj, name.text);
}

static bool is_neighbour_list(struct net_device *dev, struct list_head *dev_list, Side *side)
{
	if (dev_list == &dev->adj_list.upper) {
		*side = Side::upper;
		return true;
	}
	if (dev_list == &dev->adj_list.lower) {
		*side = Side::lower;
		return true;
	}
	return false;
}

static int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev,
					struct list_head *dev_list, void *priv, bool master)
{
	if (struct netdev_adjacent *adj = adj_find(adj_dev, dev_list)) {
		adj->ref_nr++;
		return 0;
	}
	auto *adj = static_cast<struct netdev_adjacent *>(kmalloc(sizeof(struct netdev_adjacent), GFP_KERNEL));
	if (!adj)
		return -ENOMEM;
	adj->dev = adj_dev;
	adj->master = master;
	adj->ref_nr = 1;
	adj->priv = priv;
	dev_hold(adj_dev);
	pr_debug("dev_hold for %s, because of link added from %s to %s\n", adj_dev->name, dev->name, adj_dev->name);

	Side side;
	const bool neighbour_link = is_neighbour_list(dev, dev_list, &side) && adj_links_shown(dev, adj_dev);
	if (neighbour_link) {
		if (const int err = adj_sysfs_link(dev, adj_dev, side)) {
			dev_put(adj_dev);
			kfree(adj);
			return err;
		}
	}
	if (master) {
		if (dev->dev.kobj.state_in_sysfs && adj_dev->dev.kobj.state_in_sysfs &&
		    net_eq(dev_net(dev), dev_net(adj_dev))) {
			if (const int err = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master")) {
				if (neighbour_link)
					adj_sysfs_unlink(dev, adj_dev->name, side);
				dev_put(adj_dev);
				kfree(adj);
				return err;
			}
		}
		list_add_rcu(&adj->list, dev_list);
	} else {
		list_add_tail_rcu(&adj->list, dev_list);
	}
	return 0;
}

static void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev,
					 struct list_head *dev_list)
{
	struct netdev_adjacent *adj = adj_find(adj_dev, dev_list);
	if (!adj) {
		pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
		BUG();
	}
	if (adj->ref_nr > 1) {
		adj->ref_nr--;
		pr_debug("%s to %s ref_nr-- = %d\n", dev->name, adj_dev->name, adj->ref_nr);
		return;
	}
	if (adj->master)
		sysfs_remove_link(&dev->dev.kobj, "master");
	Side side;
	if (is_neighbour_list(dev, dev_list, &side) && adj_links_shown(dev, adj_dev))
		adj_sysfs_unlink(dev, adj_dev->name, side);
	list_del_rcu(&adj->list);
	pr_debug("dev_put for %s, because link removed from %s to %s\n", adj_dev->name, dev->name, adj_dev->name);
	dev_put(adj_dev);
	kfree_rcu(adj, rcu);
}

// One link in the lists of both devices: upper_dev above dev.
static int __netdev_adjacent_dev_link_lists(struct net_device *dev, struct net_device *upper_dev,
					    struct list_head *up_list, struct list_head *down_list, void *priv,
					    bool master)
{
	if (const int err = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, priv, master))
		return err;
	if (const int err = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, priv, false)) {
		__netdev_adjacent_dev_remove(dev, upper_dev, up_list);
		return err;
	}
	return 0;
}

static int __netdev_adjacent_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->all_adj_list.upper,
						&upper_dev->all_adj_list.lower, nullptr, false);
}

static void __netdev_adjacent_dev_unlink_lists(struct net_device *dev, struct net_device *upper_dev,
					       struct list_head *up_list, struct list_head *down_list)
{
	__netdev_adjacent_dev_remove(dev, upper_dev, up_list);
	__netdev_adjacent_dev_remove(upper_dev, dev, down_list);
}

static void __netdev_adjacent_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->all_adj_list.upper, &upper_dev->all_adj_list.lower);
}

static int __netdev_adjacent_dev_link_neighbour(struct net_device *dev, struct net_device *upper_dev, void *priv,
						bool master)
{
	if (const int err = __netdev_adjacent_dev_link(dev, upper_dev))
		return err;
	if (const int err = __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->adj_list.upper,
							     &upper_dev->adj_list.lower, priv, master)) {
		__netdev_adjacent_dev_unlink(dev, upper_dev);
		return err;
	}
	return 0;
}

static void __netdev_adjacent_dev_unlink_neighbour(struct net_device *dev, struct net_device *upper_dev)
{
	__netdev_adjacent_dev_unlink(dev, upper_dev);
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->adj_list.upper, &upper_dev->adj_list.lower);
}

// Calls fn(lower, upper) for every transitive link that linking dev below
// upper_dev implies, in a fixed order: each of dev's lower devices with each
// of upper_dev's upper devices, dev with each upper device, each lower
// device with upper_dev. Stops at the first error. None of these links
// changes the lists being walked: a loop was refused before.
template <typename Fn>
static int for_each_implied_link(struct net_device *dev, struct net_device *upper_dev, Fn fn)
{
	struct netdev_adjacent *lower, *upper;
	list_for_each_entry(lower, &dev->all_adj_list.lower, list)
		list_for_each_entry(upper, &upper_dev->all_adj_list.upper, list)
			if (const int err = fn(lower->dev, upper->dev))
				return err;
	list_for_each_entry(upper, &upper_dev->all_adj_list.upper, list)
		if (const int err = fn(dev, upper->dev))
			return err;
	list_for_each_entry(lower, &dev->all_adj_list.lower, list)
		if (const int err = fn(lower->dev, upper_dev))
			return err;
	return 0;
}

static int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master, void *priv)
{
	ASSERT_RTNL();
	if (dev == upper_dev)
		return -EBUSY;
	// A device above upper_dev cannot also go below it.
	if (adj_find(dev, &upper_dev->all_adj_list.upper))
		return -EBUSY;
	if (adj_find(upper_dev, &dev->all_adj_list.upper))
		return -EEXIST;
	if (master && netdev_master_upper_dev_get(dev))
		return -EBUSY;

	if (const int err = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, priv, master))
		return err;

	unsigned int linked = 0;
	const int err = for_each_implied_link(dev, upper_dev, [&](struct net_device *l, struct net_device *u) {
		if (const int e = __netdev_adjacent_dev_link(l, u))
			return e;
		linked++;
		return 0;
	});
	if (err) {
		// Undo exactly the links made, walking the same order.
		for_each_implied_link(dev, upper_dev, [&](struct net_device *l, struct net_device *u) {
			if (!linked)
				return 1;
			__netdev_adjacent_dev_unlink(l, u);
			linked--;
			return 0;
		});
		__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
		return err;
	}
	call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
	return 0;
}

extern "C" int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_upper_dev_link(dev, upper_dev, false, nullptr);
}
EXPORT_SYMBOL(netdev_upper_dev_link);

extern "C" int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, nullptr);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link);

extern "C" int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev, void *priv)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, priv);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link_private);

extern "C" void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
	for_each_implied_link(dev, upper_dev, [](struct net_device *l, struct net_device *u) {
		__netdev_adjacent_dev_unlink(l, u);
		return 0;
	});
	call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
}
EXPORT_SYMBOL(netdev_upper_dev_unlink);

extern "C" bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	return adj_find(upper_dev, &dev->all_adj_list.upper) != nullptr;
}
EXPORT_SYMBOL(netdev_has_upper_dev);

extern "C" struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
	ASSERT_RTNL();
	if (list_empty(&dev->adj_list.upper))
		return nullptr;
	auto *upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get);

extern "C" struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	struct list_head *first = rcu_dereference(dev->adj_list.upper.next);
	if (first == &dev->adj_list.upper)
		return nullptr;
	auto *upper = list_entry(first, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get_rcu);

extern "C" void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
	if (!lower_dev)
		return nullptr;
	struct netdev_adjacent *lower = adj_find(lower_dev, &dev->adj_list.lower);
	return lower ? lower->priv : nullptr;
}
EXPORT_SYMBOL(netdev_lower_dev_get_private);

extern "C" void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
	struct list_head *first = rcu_dereference(dev->adj_list.lower.next);
	if (first == &dev->adj_list.lower)
		return nullptr;
	return list_entry(first, struct netdev_adjacent, list)->priv;
}
EXPORT_SYMBOL(netdev_lower_get_first_private_rcu);

extern "C" void *netdev_adjacent_get_private(struct list_head *adj_list)
{
	return list_entry(adj_list, struct netdev_adjacent, list)->priv;
}
EXPORT_SYMBOL(netdev_adjacent_get_private);

// Advances *iter past the last visited position of list: the record there,
// or none at the end.
static struct netdev_adjacent *adj_next_rcu(struct list_head *list, struct list_head **iter)
{
	struct list_head *next = rcu_dereference((*iter)->next);
	if (next == list)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list);
}

extern "C" struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *upper = adj_next_rcu(&dev->adj_list.upper, iter);
	return upper ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_upper_get_next_dev_rcu);

extern "C" struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *upper = adj_next_rcu(&dev->all_adj_list.upper, iter);
	return upper ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_all_upper_get_next_dev_rcu);

extern "C" void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *lower = adj_next_rcu(&dev->adj_list.lower, iter);
	return lower ? lower->priv : nullptr;
}
EXPORT_SYMBOL(netdev_lower_get_next_private_rcu);

extern "C" struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = (*iter)->next;
	if (next == &dev->adj_list.lower)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->dev;
}
EXPORT_SYMBOL(netdev_lower_get_next);

// Unlike the others, the cursor names the position to read: the end test is
// made on it before it moves on.
extern "C" void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
	if (*iter == &dev->adj_list.lower)
		return nullptr;
	struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower->priv;
}
EXPORT_SYMBOL(netdev_lower_get_next_private);

// The sysfs links of every neighbour in both directions, around a move
// between namespaces.
template <typename Fn>
static void for_each_shown_neighbour(struct net_device *dev, Fn fn)
{
	struct netdev_adjacent *adj;
	list_for_each_entry(adj, &dev->adj_list.upper, list)
		if (adj_links_shown(dev, adj->dev))
			fn(adj->dev, Side::upper);
	list_for_each_entry(adj, &dev->adj_list.lower, list)
		if (adj_links_shown(dev, adj->dev))
			fn(adj->dev, Side::lower);
}

static constexpr Side opposite(Side side) { return side == Side::upper ? Side::lower : Side::upper; }

extern "C" void netdev_adjacent_add_links(struct net_device *dev)
{
	for_each_shown_neighbour(dev, [dev](struct net_device *adj_dev, Side side) {
		adj_sysfs_link(dev, adj_dev, side);
		adj_sysfs_link(adj_dev, dev, opposite(side));
	});
}

extern "C" void netdev_adjacent_del_links(struct net_device *dev)
{
	for_each_shown_neighbour(dev, [dev](struct net_device *adj_dev, Side side) {
		adj_sysfs_unlink(dev, adj_dev->name, side);
		adj_sysfs_unlink(adj_dev, dev->name, opposite(side));
	});
}

extern "C" void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
	for_each_shown_neighbour(dev, [dev, oldname](struct net_device *adj_dev, Side side) {
		adj_sysfs_unlink(adj_dev, oldname, opposite(side));
		adj_sysfs_link(adj_dev, dev, opposite(side));
	});
}

// How deep dev sits in a stack of devices of one kind: the deepest of its
// lower neighbours (-1 without any), plus one if dev itself is of the kind.
extern "C" int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev))
{
	ASSERT_RTNL();
	int max_nest = -1;
	struct netdev_adjacent *lower;
	list_for_each_entry(lower, &dev->adj_list.lower, list) {
		const int nest = dev_get_nest_level(lower->dev, type_check);
		if (nest > max_nest)
			max_nest = nest;
	}
	if (type_check(dev))
		max_nest++;
	return max_nest;
}
EXPORT_SYMBOL(dev_get_nest_level);
