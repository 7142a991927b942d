// The dummy network device, a loadable module: Ethernet-like devices that
// take every frame handed to them for transmission, count it and drop it,
// and receive nothing. At load it makes `numdummies` devices "dummy%d" and
// registers the link kind "dummy", so that user space makes and deletes
// more; unloading deletes every one.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>

static int numdummies = 1;
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

// Transmit counters, one record per processor; the device's only state.
struct pcpu_dstats {
	u64 tx_packets;
	u64 tx_bytes;
};

static struct pcpu_dstats *dstats_of(const struct net_device *dev)
{
	return static_cast<struct pcpu_dstats *>(dev->ml_priv);
}

static void set_multicast_list(struct net_device *)
{
}

static struct rtnl_link_stats64 *dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct pcpu_dstats *d = per_cpu_ptr(dstats_of(dev), cpu);
		stats->tx_packets += __atomic_load_n(&d->tx_packets, __ATOMIC_RELAXED);
		stats->tx_bytes += __atomic_load_n(&d->tx_bytes, __ATOMIC_RELAXED);
	}
	return stats;
}

static netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct pcpu_dstats *d = per_cpu_ptr(dstats_of(dev), raw_smp_processor_id());
	__atomic_add_fetch(&d->tx_packets, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&d->tx_bytes, skb->len, __ATOMIC_RELAXED);
	consume_skb(skb);
	return NETDEV_TX_OK;
}

static int dummy_dev_init(struct net_device *dev)
{
	dev->ml_priv = alloc_percpu(struct pcpu_dstats);
	return dev->ml_priv ? 0 : -ENOMEM;
}

static void dummy_dev_uninit(struct net_device *dev)
{
	free_percpu(dev->ml_priv);
	dev->ml_priv = nullptr;
}

static int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

static const struct net_device_ops dummy_netdev_ops = {
	.ndo_init = dummy_dev_init,
	.ndo_uninit = dummy_dev_uninit,
	.ndo_start_xmit = dummy_xmit,
	.ndo_set_rx_mode = set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_get_stats64 = dummy_get_stats64,
	.ndo_change_carrier = dummy_change_carrier,
};

static void dummy_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &dummy_netdev_ops;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 0;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
	dev->features |= NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA |
			 NETIF_F_LLTX;
	eth_hw_addr_random(dev);
}

static int dummy_validate(struct nlattr *tb[], struct nlattr *[])
{
	return eth_link_validate_address(tb);
}

static struct rtnl_link_ops dummy_link_ops = {
	.list = {},
	.kind = "dummy",
	.priv_size = 0,
	.setup = dummy_setup,
	.maxtype = 0,
	.policy = nullptr,
	.validate = dummy_validate,
};

static int dummy_init_one(void)
{
	struct net_device *dev = alloc_netdev(0, "dummy%d", dummy_setup);
	if (!dev)
		return -ENOMEM;
	dev->rtnl_link_ops = &dummy_link_ops;
	const int err = register_netdevice(dev);
	if (err < 0)
		free_netdev(dev);
	return err;
}

static int __init dummy_init_module(void)
{
	int err;
	{
		RtnlGuard rtnl;
		err = __rtnl_link_register(&dummy_link_ops);
		for (int i = 0; i < numdummies && !err; i++) {
			err = dummy_init_one();
			cond_resched();
		}
		// Unregistering the kind deletes the devices already made.
		if (err < 0)
			__rtnl_link_unregister(&dummy_link_ops);
	}
	return err;
}

static void dummy_cleanup_module(void)
{
	rtnl_link_unregister(&dummy_link_ops);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_ALIAS_RTNL_LINK("dummy");
