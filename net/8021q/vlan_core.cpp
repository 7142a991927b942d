// The VLAN support that is always in the network core: the table of VLAN
// devices of a real device and its lookup, handing a received frame with
// an out-of-band tag to its VLAN device, and the reference-counted VLAN id
// filters of a real device.
//
// Tags come with received frames: a tag protocol the table does not know
// is the sender's business, not a fault here. The lookup and the hand-over
// warn once and answer "none", so such a frame goes on untagged.
#include <uapi/varno/if_ether.h>
#include <varno/bug.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/if_vlan.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// The table index of a tag protocol, or -1 after a warning (once) for one
// the table does not hold.
int vlan_proto_idx_checked(u16 proto)
{
	const int idx = vlan_proto_idx(proto);
	WARN_ONCE(idx < 0, "VLAN: unknown tag protocol 0x%04x\n", ntohs(proto));
	return idx;
}

struct net_device *vlan_group_get_device(const struct vlan_group *grp, int proto_idx, u16 vlan_id)
{
	struct net_device **part =
		rcu_dereference(grp->vlan_devices_arrays[proto_idx][vlan_group_part(vlan_id)]);
	return part ? rcu_dereference(part[vlan_group_slot(vlan_id)]) : nullptr;
}

struct vlan_dev_priv *vlan_priv(const struct net_device *dev)
{
	return static_cast<struct vlan_dev_priv *>(netdev_priv(dev));
}

bool is_vlan_dev(const struct net_device *dev)
{
	return dev->priv_flags & IFF_802_1Q_VLAN;
}

// Whether the device filters this tag protocol's ids in hardware.
bool vlan_hw_filter_capable(const struct net_device *dev, u16 proto)
{
	if (proto == htons(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
		return true;
	return proto == htons(ETH_P_8021AD) && (dev->features & NETIF_F_HW_VLAN_STAG_FILTER);
}

struct vlan_vid_info *vlan_vid_info_get(struct vlan_info *info, u16 proto, u16 vid)
{
	struct vlan_vid_info *entry;
	list_for_each_entry(entry, &info->vid_list, list)
		if (entry->proto == proto && entry->vid == vid)
			return entry;
	return nullptr;
}

// Moves the tag held out of band back into the data, after the two
// addresses, for a VLAN device that wants to see it there.
struct sk_buff *vlan_reorder_header_in(struct sk_buff *skb)
{
	const int data_offset = static_cast<int>(skb->data - skb_mac_header(skb));
	skb_push(skb, static_cast<unsigned int>(data_offset));
	if (skb_headroom(skb) < VLAN_HLEN || skb_header_cloned(skb)) {
		const unsigned int missing = skb_headroom(skb) < VLAN_HLEN ? VLAN_HLEN - skb_headroom(skb) : 0;
		if (pskb_expand_head(skb, static_cast<int>((missing + 63) & ~63u), 0, GFP_ATOMIC)) {
			kfree_skb(skb);
			return nullptr;
		}
	}
	skb_push(skb, VLAN_HLEN);
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	skb->mac_header -= VLAN_HLEN;
	const u16 tag[2] = {skb->vlan_proto, htons(static_cast<u16>(skb->vlan_tci & ~VLAN_TAG_PRESENT))};
	memcpy(skb->data + 2 * ETH_ALEN, tag, sizeof(tag));
	skb_pull(skb, static_cast<unsigned int>(data_offset) + VLAN_HLEN);
	skb_reset_mac_len(skb);
	return skb;
}

} // namespace

extern "C" struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, u16 vlan_proto, u16 vlan_id)
{
	const int idx = vlan_proto_idx_checked(vlan_proto);
	if (idx < 0)
		return nullptr;
	// VLANs configured on a master (a bond) are found from its ports.
	while (dev) {
		if (struct vlan_info *info = rcu_dereference(dev->vlan_info))
			return vlan_group_get_device(&info->grp, idx, vlan_id);
		dev = netdev_master_upper_dev_get_rcu(dev);
	}
	return nullptr;
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);

extern "C" bool vlan_do_receive(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	const u16 vlan_tci = skb->vlan_tci;
	struct vlan_info *info = rcu_dereference(skb->dev->vlan_info);
	if (!info)
		return false;
	const int idx = vlan_proto_idx_checked(skb->vlan_proto);
	if (idx < 0)
		return false;
	struct net_device *vlan_dev = vlan_group_get_device(&info->grp, idx, vlan_tci & VLAN_VID_MASK);
	if (!vlan_dev)
		return false;

	skb = skb_make_private(skb);
	*pskb = skb;
	if (!skb)
		return false;
	skb->dev = vlan_dev;
	if (skb->pkt_type == PACKET_OTHERHOST && ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
		skb->pkt_type = PACKET_HOST;

	struct vlan_dev_priv *priv = vlan_priv(vlan_dev);
	if (!(priv->flags & VLAN_FLAG_REORDER_HDR)) {
		skb = vlan_reorder_header_in(skb);
		*pskb = skb;
		if (!skb)
			return false;
	}
	skb->priority = priv->ingress_priority_map[vlan_tci >> VLAN_PRIO_SHIFT];
	skb->vlan_tci = 0;

	if (priv->vlan_pcpu_stats) {
		struct vlan_pcpu_stats *stats = this_cpu_ptr(priv->vlan_pcpu_stats);
		stats->rx_packets++;
		stats->rx_bytes += skb->len;
		if (skb->pkt_type == PACKET_MULTICAST)
			stats->rx_multicast++;
	}
	return true;
}

extern "C" void vlan_info_rcu_free(struct rcu_head *rcu)
{
	struct vlan_info *info = container_of(rcu, struct vlan_info, rcu);
	for (auto &proto : info->grp.vlan_devices_arrays)
		for (struct net_device **part : proto)
			kfree(part);
	kfree(info);
}

extern "C" int vlan_vid_add(struct net_device *dev, u16 proto, u16 vid)
{
	ASSERT_RTNL();
	struct vlan_info *info = dev->vlan_info;
	bool made = false;
	if (!info) {
		info = static_cast<struct vlan_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
		if (!info)
			return -ENOMEM;
		info->real_dev = dev;
		INIT_LIST_HEAD(&info->vid_list);
		made = true;
	}
	struct vlan_vid_info *entry = vlan_vid_info_get(info, proto, vid);
	if (!entry) {
		entry = static_cast<struct vlan_vid_info *>(kzalloc(sizeof(*entry), GFP_KERNEL));
		int err = entry ? 0 : -ENOMEM;
		if (entry && vlan_hw_filter_capable(dev, proto) && dev->netdev_ops->ndo_vlan_rx_add_vid)
			err = dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid);
		if (err) {
			kfree(entry);
			if (made)
				kfree(info);
			return err;
		}
		entry->proto = proto;
		entry->vid = vid;
		list_add(&entry->list, &info->vid_list);
		info->nr_vids++;
	}
	entry->refcount++;
	if (made)
		rcu_assign_pointer(dev->vlan_info, info);
	return 0;
}
EXPORT_SYMBOL(vlan_vid_add);

extern "C" void vlan_vid_del(struct net_device *dev, u16 proto, u16 vid)
{
	ASSERT_RTNL();
	struct vlan_info *info = dev->vlan_info;
	if (!info)
		return;
	struct vlan_vid_info *entry = vlan_vid_info_get(info, proto, vid);
	if (!entry || --entry->refcount > 0)
		return;
	if (vlan_hw_filter_capable(dev, proto) && dev->netdev_ops->ndo_vlan_rx_kill_vid) {
		if (dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid))
			pr_warn("failed to kill vid %04x/%d for device %s\n", proto, vid, dev->name);
	}
	list_del(&entry->list);
	kfree(entry);
	if (--info->nr_vids == 0) {
		RCU_INIT_POINTER(dev->vlan_info, nullptr);
		call_rcu(&info->rcu, vlan_info_rcu_free);
	}
}
EXPORT_SYMBOL(vlan_vid_del);

extern "C" int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	ASSERT_RTNL();
	struct vlan_info *info = by_dev->vlan_info;
	if (!info)
		return 0;
	struct vlan_vid_info *entry;
	list_for_each_entry(entry, &info->vid_list, list) {
		const int err = vlan_vid_add(dev, entry->proto, entry->vid);
		if (!err)
			continue;
		// Undo the ones added, newest first.
		list_for_each_entry_continue_reverse(entry, &info->vid_list, list)
			vlan_vid_del(dev, entry->proto, entry->vid);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

extern "C" void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	ASSERT_RTNL();
	struct vlan_info *info = by_dev->vlan_info;
	if (!info)
		return;
	struct vlan_vid_info *entry;
	list_for_each_entry(entry, &info->vid_list, list)
		vlan_vid_del(dev, entry->proto, entry->vid);
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);

extern "C" bool vlan_uses_dev(const struct net_device *dev)
{
	ASSERT_RTNL();
	struct vlan_info *info = dev->vlan_info;
	return info && info->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

extern "C" struct net_device *vlan_dev_real_dev(const struct net_device *dev)
{
	struct net_device *real = vlan_priv(dev)->real_dev;
	while (is_vlan_dev(real))
		real = vlan_priv(real)->real_dev;
	return real;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

extern "C" u16 vlan_dev_vlan_id(const struct net_device *dev)
{
	return vlan_priv(dev)->vlan_id;
}
EXPORT_SYMBOL(vlan_dev_vlan_id);

extern "C" u16 vlan_dev_vlan_proto(const struct net_device *dev)
{
	return vlan_priv(dev)->vlan_proto;
}
EXPORT_SYMBOL(vlan_dev_vlan_proto);
