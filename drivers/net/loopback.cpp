// The loopback device "lo": everything sent on it is received on it,
// counted once each way in per-processor records.
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/ethtool.h>
#include <varno/export.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>

struct pcpu_lstats {
	u64 packets;
	u64 bytes;
};

static netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// The receiver must not charge the sender's socket.
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
	}
	skb->sk = nullptr;
	// The route may be the sender's unreferenced one, good only inside its
	// read section; the packet is received later, from the backlog.
	skb_dst_force(skb);
	skb->protocol = eth_type_trans(skb, dev);
	const unsigned int len = skb->len;
	if (netif_rx(skb) == NET_RX_SUCCESS) {
		struct pcpu_lstats *lb = per_cpu_ptr(dev->lstats, raw_smp_processor_id());
		__atomic_add_fetch(&lb->packets, 1, __ATOMIC_RELAXED);
		__atomic_add_fetch(&lb->bytes, len, __ATOMIC_RELAXED);
	}
	return NETDEV_TX_OK;
}

static struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 packets = 0, bytes = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct pcpu_lstats *lb = per_cpu_ptr(dev->lstats, cpu);
		packets += __atomic_load_n(&lb->packets, __ATOMIC_RELAXED);
		bytes += __atomic_load_n(&lb->bytes, __ATOMIC_RELAXED);
	}
	stats->rx_packets = stats->tx_packets = packets;
	stats->rx_bytes = stats->tx_bytes = bytes;
	return stats;
}

static int loopback_dev_init(struct net_device *dev)
{
	dev->lstats = alloc_percpu(struct pcpu_lstats);
	return dev->lstats ? 0 : -ENOMEM;
}

static void loopback_dev_free(struct net_device *dev)
{
	dev_net(dev)->loopback_dev = nullptr;
	free_percpu(dev->lstats);
	free_netdev(dev);
}

// The loopback link is always up.
static u32 always_on(struct net_device *)
{
	return 1;
}

static constinit const struct ethtool_ops loopback_ethtool_ops = {
	.get_settings = nullptr,
	.set_settings = nullptr,
	.get_drvinfo = nullptr,
	.get_regs_len = nullptr,
	.get_regs = nullptr,
	.get_wol = nullptr,
	.set_wol = nullptr,
	.get_msglevel = nullptr,
	.set_msglevel = nullptr,
	.nway_reset = nullptr,
	.get_link = always_on,
};

static constinit const struct net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = loopback_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = loopback_get_stats64,
};

static void loopback_setup(struct net_device *dev)
{
	dev->mtu = 64 * 1024;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 0;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
	dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
	dev->hw_features = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_UFO;
	dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_UFO |
			NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_SCTP_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX |
			NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
	dev->header_ops = &eth_header_ops;
	dev->netdev_ops = &loopback_ops;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->destructor = loopback_dev_free;
}

static int loopback_net_init(struct net *net)
{
	struct net_device *dev = alloc_netdev(0, "lo", loopback_setup);
	if (!dev)
		return -ENOMEM;
	dev->nd_net = net;
	const int err = register_netdev(dev);
	if (err) {
		free_netdev(dev);
		if (net_eq(net, &init_net))
			panic("loopback: Failed to register netdevice: %d\n", err);
		return err;
	}
	BUG_ON(dev->ifindex != 1);
	net->loopback_dev = dev;
	return 0;
}

// No exit: lo stays to the end of its namespace and goes with the
// namespace's other devices.
static constinit struct pernet_operations loopback_net_ops = {
	.list = {nullptr, nullptr},
	.init = loopback_net_init,
	.exit = nullptr,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// The device core calls this before any other device record registers, so
// lo is the first device of every namespace.
extern "C" void loopback_net_init_initial(void)
{
	if (register_pernet_device(&loopback_net_ops))
		panic("loopback: Failed to register the per-namespace records\n");
}
