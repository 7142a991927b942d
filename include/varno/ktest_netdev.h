// An Ethernet device for the in-kernel tests that drops every packet it is
// given to send.
#pragma once

#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>

namespace ktest_netdev {

inline netdev_tx_t swallow_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

inline const struct net_device_ops test_dev_ops = {
	.ndo_start_xmit = swallow_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = eth_change_mtu,
};

// The set-up to hand alloc_netdev.
inline void test_dev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &test_dev_ops;
}

} // namespace ktest_netdev
