// Offload feature negotiation: a device's active features are worked out
// from what it may change (hw_features), what was asked for
// (wanted_features) and the driver's own view, made consistent by the
// dependency rules, and announced on the notifier chain when they change.
// Everything here runs under the routing-netlink lock.
#include <varno/dynamic_debug.h>
#include <varno/export.h>
#include <varno/netdev_features.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>

extern "C" netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
	const bool busy_polls = dev->netdev_ops && dev->netdev_ops->ndo_busy_poll;
	const netdev_features_rules::Fixed fixed = netdev_features_rules::fix_features(features, busy_polls);
	using namespace netdev_features_rules;
	if (fixed.dropped & mixed_checksums)
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
	if (fixed.dropped & tso_without_sg)
		dynamic_netdev_dbg(dev, "Dropping TSO features since no SG feature.\n");
	if (fixed.dropped & tso_without_csum)
		dynamic_netdev_dbg(dev, "Dropping TSO features since no CSUM feature.\n");
	if (fixed.dropped & tso6_without_csum)
		dynamic_netdev_dbg(dev, "Dropping TSO6 features since no CSUM feature.\n");
	if (fixed.dropped & gso_without_sg)
		dynamic_netdev_dbg(dev, "Dropping NETIF_F_GSO since no SG feature.\n");
	if (fixed.dropped & ufo_without_csum)
		dynamic_netdev_dbg(dev, "Dropping NETIF_F_UFO since no checksum offload features.\n");
	if (fixed.dropped & ufo_without_sg)
		dynamic_netdev_dbg(dev, "Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n");
	return fixed.features;
}
EXPORT_SYMBOL(netdev_fix_features);

// 0: nothing changed; 1: the features changed; -1: the driver refused
// the new set and the old one stays.
extern "C" int __netdev_update_features(struct net_device *dev)
{
	ASSERT_RTNL();
	const struct net_device_ops *ops = dev->netdev_ops;
	// Bits the user may not change keep their current value.
	netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
	if (ops && ops->ndo_fix_features)
		features = ops->ndo_fix_features(dev, features);
	features = netdev_fix_features(dev, features);
	if (dev->features == features)
		return 0;
	dynamic_netdev_dbg(dev, "Features changed: %pNF -> %pNF\n", &dev->features, &features);
	const int err = ops && ops->ndo_set_features ? ops->ndo_set_features(dev, features) : 0;
	if (err < 0) {
		netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
		return -1;
	}
	if (err == 0)
		dev->features = features;
	return 1;
}
EXPORT_SYMBOL(__netdev_update_features);

extern "C" void netdev_update_features(struct net_device *dev)
{
	if (__netdev_update_features(dev))
		netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_update_features);

// For a device whose features depend on others' (a master): the event is
// raised even when its own set stayed, so that devices above it look again.
extern "C" void netdev_change_features(struct net_device *dev)
{
	__netdev_update_features(dev);
	netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_change_features);

extern "C" netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
						       netdev_features_t mask)
{
	return netdev_features_rules::increment_features(all, one, mask);
}
EXPORT_SYMBOL(netdev_increment_features);

// Large receive offload merges frames a router must forward as they came.
// A VLAN or macvlan device receives through the device below it, so that
// device's offload is the one to switch off.
extern "C" void dev_disable_lro(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->priv_flags & (IFF_802_1Q_VLAN | IFF_MACVLAN)) {
		struct list_head *iter = &dev->adj_list.lower;
		if (struct net_device *lower = netdev_lower_get_next(dev, &iter))
			dev = lower;
	}
	dev->wanted_features &= ~NETIF_F_LRO;
	netdev_update_features(dev);
	if (dev->features & NETIF_F_LRO)
		WARN(1, "netdevice: %s\nfailed to disable LRO!\n", dev->name);
}
EXPORT_SYMBOL(dev_disable_lro);
