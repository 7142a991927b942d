// VLAN devices as the rest of the network core sees them: the table of
// VLAN devices a real device carries, the VLAN id filters programmed into
// it with their reference counts, the hand-over of a received tagged frame
// to its VLAN device, and the lookup of the VLAN device with a given tag.
// Making VLAN devices and filling the table belong to a VLAN driver; the
// core only reads the table.
#pragma once

#include <uapi/varno/if_ether.h>
#include <varno/byteorder.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct net_device;
struct sk_buff;

constexpr unsigned int VLAN_HLEN = 4;
constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr u16 VLAN_PRIO_SHIFT = 13;
constexpr unsigned int VLAN_N_VID = 4096;

// The table: per tag protocol, 8 parts of 512 device pointers, a part
// allocated when its first VLAN device comes.
constexpr unsigned int VLAN_PROTO_NUM = 2;
constexpr unsigned int VLAN_GROUP_ARRAY_SPLIT_PARTS = 8;
constexpr unsigned int VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;

constexpr unsigned int vlan_group_part(u16 vlan_id)
{
	return (vlan_id & VLAN_VID_MASK) / VLAN_GROUP_ARRAY_PART_LEN;
}
constexpr unsigned int vlan_group_slot(u16 vlan_id)
{
	return (vlan_id & VLAN_VID_MASK) % VLAN_GROUP_ARRAY_PART_LEN;
}
static_assert(vlan_group_part(700) == 1 && vlan_group_slot(700) == 188);
static_assert(vlan_group_part(4095) == 7 && vlan_group_slot(4095) == 511);

// The table's index of a tag protocol (network order), or -1 for one that
// is neither 802.1Q nor 802.1ad.
constexpr int vlan_proto_idx(u16 proto)
{
	if (proto == htons(ETH_P_8021Q))
		return 0;
	if (proto == htons(ETH_P_8021AD))
		return 1;
	return -1;
}

struct vlan_group {
	unsigned int nr_vlan_devs;
	struct hlist_node hlist;
	struct net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

// A VLAN id filter of a real device: how many users asked for it.
struct vlan_vid_info {
	struct list_head list; // on vlan_info::vid_list, under RTNL
	u16 proto;             // network order
	u16 vid;
	int refcount;
};

// Hangs from a real device while it has VLAN ids or VLAN devices; read
// under RCU, changed under RTNL, freed after a grace period.
struct vlan_info {
	struct net_device *real_dev;
	struct vlan_group grp;
	struct list_head vid_list;
	unsigned int nr_vids;
	struct rcu_head rcu;
};

// A VLAN device's counters, one set per processor, added to by that
// processor's receive softirq (64-bit words: a reader sees each whole).
struct vlan_pcpu_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_multicast;
	u64 tx_packets;
	u64 tx_bytes;
	u32 rx_errors;
	u32 tx_dropped;
};

// vlan_dev_priv::flags: the tag is kept out of the data.
constexpr u32 VLAN_FLAG_REORDER_HDR = 0x1;

// The private area of a VLAN device (a device with IFF_802_1Q_VLAN).
struct vlan_dev_priv {
	u32 ingress_priority_map[8]; // packet priority by the tag's priority bits
	u16 vlan_proto;              // network order
	u16 vlan_id;
	u32 flags;
	struct net_device *real_dev;
	struct vlan_pcpu_stats *vlan_pcpu_stats;
};

extern "C" {

// The VLAN device of protocol vlan_proto (network order: 802.1Q or
// 802.1ad) and id vlan_id above dev, or above the device dev is enslaved
// to; null when there is none. Called in an RCU read section.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, u16 vlan_proto, u16 vlan_id);
// Hands a frame with an out-of-band tag to its VLAN device: true when it
// now belongs to one (*pskb may be a new buffer); false when there is
// none, with *pskb null when the buffer was freed. Receive softirq.
bool vlan_do_receive(struct sk_buff **pskb);
// VLAN id filters, under RTNL.
int vlan_vid_add(struct net_device *dev, u16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, u16 proto, u16 vid);
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
bool vlan_uses_dev(const struct net_device *dev);
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
u16 vlan_dev_vlan_proto(const struct net_device *dev);
void vlan_info_rcu_free(struct rcu_head *rcu);
// Moves an in-band tag at data into vlan_proto/vlan_tci: the same or a
// replacement buffer, or null after freeing it.
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);

}
