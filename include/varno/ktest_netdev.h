// An Ethernet device for the in-kernel tests that drops every packet it is
// given to send.
#pragma once

#include <varno/completion.h>
#include <varno/etherdevice.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <uapi/varno/if_ether.h>

namespace ktest_netdev {

// Readies catcher, a record with a packet_type pt, a completion got and a
// count, to take the frames of type that dev receives (any device's where
// dev is nullptr) through func, counted from zero; dev_remove_pack of
// catcher.pt ends it.
template <typename Catcher>
inline void catch_frames(Catcher &catcher, u16 type, struct net_device *dev, decltype(packet_type::func) func)
{
	init_completion(&catcher.got);
	catcher.count = 0;
	catcher.pt.type = htons(type);
	catcher.pt.dev = dev;
	catcher.pt.func = func;
	dev_add_pack(&catcher.pt);
}

// Whether a frame handed to a test device is one the stack sends of its
// own accord once the device is up (IPv6's solicitations), which a test
// counting its own frames leaves out.
inline bool stack_sent(const struct sk_buff *skb) { return skb->protocol == htons(ETH_P_IPV6); }

inline netdev_tx_t swallow_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// The operations of an Ethernet test device that sends through xmit.
template <decltype(net_device_ops::ndo_start_xmit) xmit>
inline const struct net_device_ops xmit_dev_ops = {
	.ndo_start_xmit = xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = eth_change_mtu,
};

// The set-up to hand alloc_netdev for an Ethernet device that sends
// through xmit.
template <decltype(net_device_ops::ndo_start_xmit) xmit>
inline void xmit_dev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &xmit_dev_ops<xmit>;
}

// The set-up to hand alloc_netdev for a device that drops what it sends.
inline void test_dev_setup(struct net_device *dev) { xmit_dev_setup<swallow_xmit>(dev); }

// Unregisters a test's registered device and frees it.
inline void remove_device(struct net_device *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}

// A device allocated with setup, given what prepare sets before it is
// seen, and registered; nullptr when either step failed (nothing is left
// behind then). The caller removes it with remove_device.
template <typename Prepare>
inline struct net_device *register_device(const char *name, void (*setup)(struct net_device *), Prepare prepare)
{
	struct net_device *dev = alloc_netdev(0, name, setup);
	if (!dev)
		return nullptr;
	prepare(dev);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

// A device allocated with setup (and the MTU asked for, when not 0) and
// registered in net, unregistered and freed at the end. get() is nullptr
// when either step failed: the test asserts on it.
class Registered {
public:
	explicit Registered(const char *name, void (*setup)(struct net_device *) = test_dev_setup,
			    unsigned int mtu = 0, struct net *net = &init_net)
		: dev_(register_device(name, setup, [&](struct net_device *dev) {
			  dev->nd_net = net;
			  if (mtu)
				  dev->mtu = mtu;
		  }))
	{
	}
	~Registered()
	{
		if (dev_)
			remove_device(dev_);
	}
	Registered(const Registered &) = delete;
	Registered &operator=(const Registered &) = delete;
	struct net_device *get() const { return dev_; }

private:
	struct net_device *dev_ = nullptr;
};

} // namespace ktest_netdev
