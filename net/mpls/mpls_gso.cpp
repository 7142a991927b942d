// Segmentation offload of MPLS packets: the label stack is treated as part
// of the link header, and the packet inside is segmented by the handler of
// its own protocol with what the device can do for MPLS packets.
#include <uapi/varno/if_ether.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>

namespace {

// The inner segmentation kinds an MPLS packet may carry.
constexpr unsigned int MPLS_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
					SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_MPLS;

} // namespace

extern "C" struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	(void)features;
	if (skb_shinfo(skb)->gso_type & ~MPLS_GSO_TYPES)
		return ERR_PTR<struct sk_buff>(-EINVAL);
	// The caller took the link header off; the inner packet is cut as if
	// the labels belonged to it.
	const u16 mpls_protocol = skb->protocol;
	skb->protocol = skb->inner_protocol;
	skb_push(skb, skb->mac_len);
	const netdev_features_t mpls_features = skb->dev->mpls_features & netif_skb_features(skb);
	struct sk_buff *segs = skb_mac_gso_segment(skb, mpls_features);
	skb->protocol = mpls_protocol;
	if (skb->data > skb_mac_header(skb))
		skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
	return segs;
}
EXPORT_SYMBOL(mpls_gso_segment);

extern "C" int mpls_gso_send_check(struct sk_buff *)
{
	return 0;
}
EXPORT_SYMBOL(mpls_gso_send_check);

namespace {

constinit struct packet_offload mpls_mc_offload = {
	.type = htons(ETH_P_MPLS_MC),
	.callbacks = {.gso_segment = mpls_gso_segment, .gso_send_check = mpls_gso_send_check},
	.list = {},
};

constinit struct packet_offload mpls_uc_offload = {
	.type = htons(ETH_P_MPLS_UC),
	.callbacks = {.gso_segment = mpls_gso_segment, .gso_send_check = mpls_gso_send_check},
	.list = {},
};

} // namespace

static int __init mpls_gso_init(void)
{
	pr_info("mpls_gso: MPLS GSO support\n");
	dev_add_offload(&mpls_uc_offload);
	dev_add_offload(&mpls_mc_offload);
	return 0;
}
device_initcall(mpls_gso_init);

extern "C" void mpls_gso_exit(void)
{
	dev_remove_offload(&mpls_mc_offload);
	dev_remove_offload(&mpls_uc_offload);
}
