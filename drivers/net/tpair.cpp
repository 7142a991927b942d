// The test device pair "tpair": a test fixture, not a driver of any real
// hardware. Creating one link of kind "tpair" makes two Ethernet devices;
// a frame sent on one end is received on the other through netif_rx. It
// exists so that tests can carry frames between two endpoints and drive
// the device core's paths (carrier, MTU, a stalled queue, lost, doubled
// and damaged frames) without a network card.
//
// Link data (IFLA_INFO_DATA), at creation and on change:
//   TPAIR_INFO_PEER        string: the other end's name (default "tpair%d")
//   TPAIR_INFO_STALL       u8: 1 stops transmitting (the queue stays
//                          stopped, so the transmit watchdog fires)
//   TPAIR_INFO_DROP_NTH    u32: drop every nth frame sent (0: none)
//   TPAIR_INFO_DUP_NTH     u32: deliver every nth frame twice
//   TPAIR_INFO_CORRUPT_NTH u32: flip the last byte of every nth frame
// Frames shorter than an Ethernet header are dropped and counted as
// receive length errors of the other end.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>

enum : int {
	TPAIR_INFO_UNSPEC = 0,
	TPAIR_INFO_PEER = 1,
	TPAIR_INFO_STALL = 2,
	TPAIR_INFO_DROP_NTH = 3,
	TPAIR_INFO_DUP_NTH = 4,
	TPAIR_INFO_CORRUPT_NTH = 5,
	TPAIR_INFO_MAX = TPAIR_INFO_CORRUPT_NTH,
};

struct tpair_priv {
	struct net_device *peer; // under the RTNL; read by transmit under RCU
	bool stalled;
	u32 drop_nth, dup_nth, corrupt_nth;
	unsigned long sent;      // frames handed to transmit, for the nth counts
};

static struct tpair_priv *tpair_of(const struct net_device *dev)
{
	return static_cast<struct tpair_priv *>(netdev_priv(dev));
}

static void count(unsigned long *counter, unsigned long n = 1)
{
	__atomic_add_fetch(counter, n, __ATOMIC_RELAXED);
}

static bool nth(u32 every, unsigned long frame)
{
	return every && frame % every == 0;
}

// A private linear copy of a frame, for the doubled delivery.
static struct sk_buff *tpair_copy(const struct sk_buff *skb)
{
	struct sk_buff *copy = alloc_skb(skb->len, GFP_ATOMIC);
	if (!copy)
		return nullptr;
	memcpy(skb_put(copy, skb->len), skb->data, skb->len);
	return copy;
}

static void tpair_deliver(struct sk_buff *skb, struct net_device *peer)
{
	const unsigned int len = skb->len;
	skb->protocol = eth_type_trans(skb, peer);
	if (netif_rx(skb) == NET_RX_SUCCESS) {
		count(&peer->stats.rx_packets);
		count(&peer->stats.rx_bytes, len);
	}
}

static netdev_tx_t tpair_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	if (__atomic_load_n(&priv->stalled, __ATOMIC_RELAXED)) {
		netif_stop_queue(dev);
		return NETDEV_TX_BUSY;
	}
	// The receiver must not charge the sender's socket.
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
	}
	skb->sk = nullptr;

	const unsigned long frame = __atomic_add_fetch(&priv->sent, 1, __ATOMIC_RELAXED);
	RcuReadGuard rcu;
	struct net_device *peer = __atomic_load_n(&priv->peer, __ATOMIC_ACQUIRE);
	if (!peer || !(peer->flags & IFF_UP) || nth(priv->drop_nth, frame)) {
		count(&dev->stats.tx_dropped);
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	count(&dev->stats.tx_packets);
	count(&dev->stats.tx_bytes, skb->len);
	if (skb->len < ETH_HLEN) {
		count(&peer->stats.rx_length_errors);
		count(&peer->stats.rx_errors);
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	if (nth(priv->corrupt_nth, frame))
		skb->data[skb->len - 1] ^= 0xff;
	if (nth(priv->dup_nth, frame)) {
		struct sk_buff *copy = tpair_copy(skb);
		if (copy)
			tpair_deliver(copy, peer);
	}
	tpair_deliver(skb, peer);
	return NETDEV_TX_OK;
}

static int tpair_open(struct net_device *dev)
{
	netif_start_queue(dev);
	return 0;
}

static int tpair_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

static constinit const struct net_device_ops tpair_netdev_ops = {
	.ndo_open = tpair_open,
	.ndo_start_xmit = tpair_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_change_carrier = tpair_change_carrier,
};

static void tpair_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tpair_netdev_ops;
	dev->destructor = free_netdev;
	dev->watchdog_timeo = HZ;
	eth_hw_addr_random(dev);
}

static constinit const struct nla_policy tpair_policy[TPAIR_INFO_MAX + 1] = {
	{},
	{NLA_STRING, IFNAMSIZ - 1}, // TPAIR_INFO_PEER
	{NLA_U8, 0},                // TPAIR_INFO_STALL
	{NLA_U32, 0},               // TPAIR_INFO_DROP_NTH
	{NLA_U32, 0},               // TPAIR_INFO_DUP_NTH
	{NLA_U32, 0},               // TPAIR_INFO_CORRUPT_NTH
};

static void tpair_apply(struct net_device *dev, struct nlattr *data[])
{
	if (!data)
		return;
	struct tpair_priv *priv = tpair_of(dev);
	if (data[TPAIR_INFO_STALL]) {
		const bool stall = nla_get_u8(data[TPAIR_INFO_STALL]) != 0;
		__atomic_store_n(&priv->stalled, stall, __ATOMIC_RELAXED);
		if (!stall && netif_running(dev))
			netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
	}
	if (data[TPAIR_INFO_DROP_NTH])
		priv->drop_nth = nla_get_u32(data[TPAIR_INFO_DROP_NTH]);
	if (data[TPAIR_INFO_DUP_NTH])
		priv->dup_nth = nla_get_u32(data[TPAIR_INFO_DUP_NTH]);
	if (data[TPAIR_INFO_CORRUPT_NTH])
		priv->corrupt_nth = nla_get_u32(data[TPAIR_INFO_CORRUPT_NTH]);
}

static int tpair_validate(struct nlattr *tb[], struct nlattr *[])
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

extern struct rtnl_link_ops tpair_link_ops;

static int tpair_newlink(struct net *, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[])
{
	char peer_name[IFNAMSIZ] = "tpair%d";
	if (data && data[TPAIR_INFO_PEER])
		nla_strlcpy(peer_name, data[TPAIR_INFO_PEER], sizeof(peer_name));

	// The other end takes only its name from the request; the request's
	// settings (address, MTU, queues) belong to the first end.
	struct nlattr *peer_tb[IFLA_MAX + 1] = {};
	(void)tb;
	struct net_device *peer = rtnl_create_link(dev_net(dev), peer_name, &tpair_link_ops, peer_tb);
	if (IS_ERR(peer))
		return static_cast<int>(PTR_ERR(peer));
	int err = register_netdevice(peer);
	if (err < 0) {
		free_netdev(peer);
		return err;
	}
	err = rtnl_configure_link(peer, nullptr);
	if (err >= 0)
		err = register_netdevice(dev);
	if (err < 0) {
		unregister_netdevice_queue(peer, nullptr);
		return err;
	}
	tpair_apply(dev, data);
	__atomic_store_n(&tpair_of(dev)->peer, peer, __ATOMIC_RELEASE);
	__atomic_store_n(&tpair_of(peer)->peer, dev, __ATOMIC_RELEASE);
	return 0;
}

static int tpair_changelink(struct net_device *dev, struct nlattr *[], struct nlattr *data[])
{
	tpair_apply(dev, data);
	return 0;
}

// Deleting either end deletes both.
static void tpair_dellink(struct net_device *dev, struct list_head *head)
{
	struct net_device *peer = tpair_of(dev)->peer;
	__atomic_store_n(&tpair_of(dev)->peer, nullptr, __ATOMIC_RELEASE);
	unregister_netdevice_queue(dev, head);
	if (peer) {
		__atomic_store_n(&tpair_of(peer)->peer, nullptr, __ATOMIC_RELEASE);
		unregister_netdevice_queue(peer, head);
	}
}

constinit struct rtnl_link_ops tpair_link_ops = {
	.list = {},
	.kind = "tpair",
	.priv_size = sizeof(struct tpair_priv),
	.setup = tpair_setup,
	.maxtype = TPAIR_INFO_MAX,
	.policy = tpair_policy,
	.validate = tpair_validate,
	.newlink = tpair_newlink,
	.changelink = tpair_changelink,
	.dellink = tpair_dellink,
};

static int __init tpair_init(void)
{
	return rtnl_link_register(&tpair_link_ops);
}
device_initcall(tpair_init);
