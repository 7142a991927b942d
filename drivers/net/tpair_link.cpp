// The test pair's other link layers: a test fixture standing in for the
// Fibre Channel, FDDI and HIPPI adapters no emulated machine has. An end
// made with one of them takes that medium's set-up (type, header length,
// MTU, flags, header operations), so frames sent on it are built by that
// medium's header routine and the other end takes them apart with the
// medium's receive routine.
#include <uapi/varno/if_ether.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/hippidevice.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>

#include "tpair_internal.h"

namespace {

// Fibre Channel has no receive routine of its own: frames of IPv4 and ARP
// carry their type in the SNAP part; others cannot be told apart.
int fc_receive_type(struct sk_buff *skb, u16 *type)
{
	if (skb->len < FC_HLEN)
		return -EINVAL;
	const auto *llc = reinterpret_cast<const struct fcllc *>(skb->data + sizeof(struct fch_hdr));
	if (llc->dsap != 0xaa || llc->ssap != 0xaa)
		return -EINVAL;
	*type = llc->ethertype;
	skb_reset_mac_header(skb);
	skb_pull(skb, FC_HLEN);
	return 0;
}

} // namespace

static unsigned int shortest_frame(const struct net_device *dev, const struct sk_buff *skb);

int tpair_set_link_type(struct net_device *dev, u32 type)
{
	void (*setup)(struct net_device *) = nullptr;
	switch (type) {
	case ARPHRD_ETHER:
		return 0;
	case ARPHRD_IEEE802:
		setup = fc_setup;
		break;
	case ARPHRD_FDDI:
		setup = fddi_setup;
		break;
	case ARPHRD_HIPPI:
		setup = hippi_setup;
		break;
	default:
		return -EINVAL;
	}
	// The medium's defaults replace Ethernet's; the pair's own operations
	// and address stay.
	setup(dev);
	return 0;
}

// The shortest frame the medium's receive routine may read.
static unsigned int shortest_frame(const struct net_device *dev, const struct sk_buff *skb)
{
	switch (dev->type) {
	case ARPHRD_FDDI:
		return skb->len > __builtin_offsetof(struct fddihdr, hdr) && skb->data[13] == 0xe0
			       ? __builtin_offsetof(struct fddihdr, hdr) + 1
			       : FDDI_K_SNAP_HLEN;
	case ARPHRD_HIPPI:
		return HIPPI_HLEN;
	default:
		return FC_HLEN;
	}
}

int tpair_link_receive(struct net_device *peer, struct sk_buff *skb)
{
	if (!is_skb_forwardable(peer, skb) || skb->len < shortest_frame(peer, skb)) {
		atomic_long_inc(&peer->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(peer)));
	u16 type = 0;
	switch (peer->type) {
	case ARPHRD_IEEE802:
		skb->dev = peer;
		if (fc_receive_type(skb, &type)) {
			atomic_long_inc(&peer->rx_dropped);
			kfree_skb(skb);
			return NET_RX_DROP;
		}
		break;
	case ARPHRD_FDDI:
		type = fddi_type_trans(skb, peer);
		break;
	default:
		type = hippi_type_trans(skb, peer);
		break;
	}
	skb->protocol = type;
	return netif_rx(skb);
}
