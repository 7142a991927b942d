// The device layer's offload handlers and its software fallbacks: the list
// of segmentation and aggregation handlers by link-layer type (aggregation
// handlers of encapsulations find their inner protocol's here), preparing
// a received buffer for aggregation, finding the network protocol under
// VLAN tags, segmenting a large buffer through the handler of its
// protocol, finishing a checksum a device was to fill in, and the features
// a device can apply to one buffer.
#include <trace/events/net.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/etherdevice.h>
#include <varno/jiffies.h>
#include <varno/memory.h>
#include <varno/page-flags.h>
#include "dev_internal.h"
#include "skbuff_internal.h"

namespace {

// Offload handlers: read under RCU, changed under offload_lock. Entries
// are linked in by their owners and stay theirs; removal waits for the
// readers before the owner may free one.
DEFINE_SPINLOCK(offload_lock);
LIST_HEAD(offload_base);


// Whether the first len bytes of a clone's data may be written in place.
bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
	return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}

// The device can take this segmentation request whole.
bool skb_gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	const netdev_features_t need = netif_gso_features(skb_shinfo(skb)->gso_type);
	return (features & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

// Intersection in which the generic checksum bit also stands for the two
// protocol-specific ones; a result that keeps the generic bit needs no
// other.
netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
	constexpr netdev_features_t specific = NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	if (f1 & NETIF_F_HW_CSUM)
		f1 |= specific;
	if (f2 & NETIF_F_HW_CSUM)
		f2 |= specific;
	netdev_features_t both = f1 & f2;
	if (both & NETIF_F_HW_CSUM)
		both &= ~specific;
	return both;
}

netdev_features_t harmonize_features(struct sk_buff *skb, netdev_features_t features)
{
	int depth;
	const u16 protocol = skb_network_protocol(skb, &depth);
	if (protocol == htons(ETH_P_MPLS_UC) || protocol == htons(ETH_P_MPLS_MC))
		features &= skb->dev->mpls_features;
	if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, protocol))
		features &= ~NETIF_F_ALL_CSUM;
	return features;
}

} // namespace

extern "C" void dev_add_offload(struct packet_offload *po)
{
	SpinLockGuard guard(offload_lock);
	list_add_rcu(&po->list, &offload_base);
}
EXPORT_SYMBOL(dev_add_offload);

extern "C" void __dev_remove_offload(struct packet_offload *po)
{
	SpinLockGuard guard(offload_lock);
	struct packet_offload *p;
	list_for_each_entry(p, &offload_base, list) {
		if (p == po) {
			list_del_rcu(&po->list);
			return;
		}
	}
	pr_warn("dev_remove_offload: %p not found\n", po);
}

extern "C" void dev_remove_offload(struct packet_offload *po)
{
	__dev_remove_offload(po);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_offload);

namespace {

// The first handler of a link-layer type that has the given callback.
// Callers hold the RCU read lock (aggregation runs in the receive softirq)
// and use the handler only while they do.
template <auto Callback>
struct packet_offload *gro_find_by_type(u16 type)
{
	struct packet_offload *po;
	list_for_each_entry_rcu(po, &offload_base, list) {
		if (po->type == type && po->callbacks.*Callback)
			return po;
	}
	return nullptr;
}

} // namespace

extern "C" struct packet_offload *gro_find_receive_by_type(u16 type)
{
	return gro_find_by_type<&offload_callbacks::gro_receive>(type);
}
EXPORT_SYMBOL(gro_find_receive_by_type);

extern "C" struct packet_offload *gro_find_complete_by_type(u16 type)
{
	return gro_find_by_type<&offload_callbacks::gro_complete>(type);
}
EXPORT_SYMBOL(gro_find_complete_by_type);

extern "C" void skb_gro_reset_offset(struct sk_buff *skb)
{
	struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
	cb->data_offset = 0;
	cb->frag0 = nullptr;
	cb->frag0_len = 0;
	// Only the link header is linear: the network headers start the
	// first fragment and are read there.
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (skb_mac_header(skb) == skb_tail_pointer(skb) && shinfo->nr_frags) {
		const skb_frag_t *frag = &shinfo->frags[0];
		cb->frag0 = static_cast<u8 *>(page_address(frag->page)) + frag->page_offset;
		cb->frag0_len = skb_frag_size(frag);
	}
}
EXPORT_SYMBOL(skb_gro_reset_offset);

extern "C" struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	int depth = skb->mac_len;
	const u16 type = skb_network_protocol(skb, &depth);
	if (!type || !pskb_may_pull(skb, static_cast<unsigned int>(depth)))
		return ERR_PTR<struct sk_buff>(-EINVAL);
	skb_pull(skb, static_cast<unsigned int>(depth));

	struct sk_buff *segs = ERR_PTR<struct sk_buff>(-EPROTONOSUPPORT);
	{
		RcuReadGuard rcu;
		struct packet_offload *po;
		list_for_each_entry_rcu(po, &offload_base, list) {
			if (po->type != type || !po->callbacks.gso_segment)
				continue;
			if (skb->ip_summed != CHECKSUM_PARTIAL) {
				// Headers from an untrusted source are checked and
				// their checksums prepared first; a device that can
				// segment this kind itself then gets it whole.
				const int err = po->callbacks.gso_send_check ? po->callbacks.gso_send_check(skb) : 0;
				segs = err ? ERR_PTR<struct sk_buff>(err) : nullptr;
				if (err || skb_gso_ok(skb, features))
					break;
				skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
			}
			segs = po->callbacks.gso_segment(skb, features);
			break;
		}
	}
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
	return segs;
}
EXPORT_SYMBOL(skb_mac_gso_segment);

extern "C" struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
	// On transmit the device was to finish a partial checksum; on receive
	// (forwarding) the checksum must at least have been looked at.
	const bool wrong = tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE;
	if (wrong) [[unlikely]] {
		skb_warn_bad_offload(skb);
		if (skb_header_cloned(skb)) {
			if (const int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
				return ERR_PTR<struct sk_buff>(err);
		}
	}
	SKB_GSO_CB(skb)->mac_offset = static_cast<int>(skb_headroom(skb));
	SKB_GSO_CB(skb)->encap_level = 0;
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	return skb_mac_gso_segment(skb, features);
}
EXPORT_SYMBOL(__skb_gso_segment);

extern "C" void skb_warn_bad_offload(const struct sk_buff *skb)
{
	if (!net_ratelimit())
		return;
	const struct net_device *dev = skb->dev;
	const char *driver = "";
	if (dev && dev->dev.parent)
		driver = dev_driver_string(dev->dev.parent);
	const netdev_features_t dev_caps = dev ? dev->features : 0;
	const netdev_features_t sk_caps = skb->sk ? skb->sk->sk_route_caps : 0;
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n", driver,
	     &dev_caps, &sk_caps, skb->len, skb->data_len, shinfo->gso_size, shinfo->gso_type, skb->ip_summed);
}
EXPORT_SYMBOL(skb_warn_bad_offload);

extern "C" int skb_checksum_help(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		skb->ip_summed = CHECKSUM_NONE;
		return 0;
	}
	if (skb_shinfo(skb)->gso_size) [[unlikely]] {
		skb_warn_bad_offload(skb);
		return -EINVAL;
	}
	// Pages others may still write to are copied in before summing, so
	// the sum stays true of the bytes sent.
	if (skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG)) {
		if (skb_linearize(skb))
			return -ENOMEM;
	}
	unsigned int offset = skb->csum_start - skb_headroom(skb);
	BUG_ON(offset >= skb_headlen(skb));
	const __wsum csum = skb_checksum(skb, static_cast<int>(offset), static_cast<int>(skb->len - offset), 0);
	offset += skb->csum_offset;
	BUG_ON(offset + sizeof(__sum16) > skb_headlen(skb));
	if (skb_cloned(skb) && !skb_clone_writable(skb, offset + sizeof(__sum16))) {
		if (const int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return err;
	}
	const __sum16 folded = csum_fold(csum);
	memcpy(skb->data + offset, &folded, sizeof(folded));
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}
EXPORT_SYMBOL(skb_checksum_help);

extern "C" netdev_features_t netif_skb_features(struct sk_buff *skb)
{
	const struct net_device *dev = skb->dev;
	netdev_features_t features = dev->features;
	u16 protocol = skb->protocol;

	if (skb_shinfo(skb)->gso_segs > dev->gso_max_segs)
		features &= ~NETIF_F_GSO_MASK;

	if (is_vlan_protocol(protocol)) {
		// The tag is in the data, after the two addresses.
		u16 inner;
		if (skb_copy_bits(skb, 2 * ETH_ALEN + 2, &inner, sizeof(inner)))
			return harmonize_features(skb, features);
		protocol = inner;
	} else if (!(skb->vlan_tci & VLAN_TAG_PRESENT)) {
		return harmonize_features(skb, features);
	}

	features = netdev_intersect_features(features, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX |
							       NETIF_F_HW_VLAN_STAG_TX);
	if (is_vlan_protocol(protocol))
		features = netdev_intersect_features(features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
								       NETIF_F_HW_CSUM | NETIF_F_HW_VLAN_CTAG_TX |
								       NETIF_F_HW_VLAN_STAG_TX);
	return harmonize_features(skb, features);
}
EXPORT_SYMBOL(netif_skb_features);

// ---------------------------------------------------------------------------
// Receive aggregation: buffers a poll context passes up may be held on its
// gro_list and merged with the following segments of their flow by the
// offload handlers, then passed up as one buffer when the flow ends, the
// list is full, or the poll round ends. The list belongs to the processor
// polling the context and needs no lock.

namespace {

// Passes a held buffer up: with one segment as it came, with more after
// its protocol has fixed up the merged headers. 0 when it was dropped.
int napi_gro_complete(struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
		return netif_receive_skb_internal(skb);
	}
	int err = -ENOENT;
	{
		RcuReadGuard rcu;
		struct packet_offload *po = gro_find_complete_by_type(skb->protocol);
		if (po)
			err = po->callbacks.gro_complete(skb, 0);
		// The protocol that merged the buffer has gone.
		WARN_ON(!po);
	}
	if (err) {
		kfree_skb(skb);
		return 0;
	}
	return netif_receive_skb_internal(skb);
}

// The first 14 bytes of two link headers differ; read as two overlapping
// 8-byte words (the headers lie in buffers with room behind them).
bool ether_header_differs(const u8 *a, const u8 *b)
{
	u64 a0, a1, b0, b1;
	memcpy(&a0, a, 8);
	memcpy(&a1, a + 6, 8);
	memcpy(&b0, b, 8);
	memcpy(&b1, b + 6, 8);
	return ((a0 ^ b0) | (a1 ^ b1)) != 0;
}

// Marks which held buffers may belong to the new buffer's flow: same hash,
// device, tag and link header. The protocols narrow it down further.
void gro_list_prepare(struct napi_struct *napi, struct sk_buff *skb)
{
	const unsigned int maclen = skb->dev->hard_header_len;
	for (struct sk_buff *p = napi->gro_list; p; p = p->next) {
		NAPI_GRO_CB(p)->flush = 0;
		if (p->hash != skb->hash) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		bool differs = p->dev != skb->dev || p->vlan_tci != skb->vlan_tci;
		if (maclen == ETH_HLEN)
			differs |= ether_header_differs(skb_mac_header(p), skb_mac_header(skb));
		else if (!differs)
			differs = memcmp(skb_mac_header(p), skb_mac_header(skb), maclen) != 0;
		NAPI_GRO_CB(p)->same_flow = !differs;
	}
}

// The headers parsed from the first fragment move into the linear area,
// so that the buffer passed up starts with them.
void gro_pull_from_frag0(struct sk_buff *skb, unsigned int grow)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	BUG_ON(skb->end - skb->tail < grow);
	memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
	skb->data_len -= grow;
	skb->tail += grow;
	skb_frag_t *frag = &shinfo->frags[0];
	frag->page_offset += grow;
	frag->size -= grow;
	if (!frag->size) {
		put_page(compound_head(frag->page));
		shinfo->nr_frags--;
		memmove(shinfo->frags, shinfo->frags + 1, shinfo->nr_frags * sizeof(shinfo->frags[0]));
	}
}

// The oldest held buffer leaves the list.
struct sk_buff *gro_unlink_oldest(struct napi_struct *napi)
{
	struct sk_buff **pp = &napi->gro_list;
	while ((*pp)->next)
		pp = &(*pp)->next;
	struct sk_buff *oldest = *pp;
	*pp = nullptr;
	return oldest;
}

gro_result_t dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	gro_result_t ret = GRO_NORMAL;
	auto pull = [&] {
		const unsigned int offset = skb_gro_offset(skb);
		if (offset > skb_headlen(skb))
			gro_pull_from_frag0(skb, offset - skb_headlen(skb));
		return ret;
	};
	if (!(skb->dev->features & NETIF_F_GRO) || skb_is_gso(skb) || skb_has_frag_list(skb))
		return pull();

	gro_list_prepare(napi, skb);
	NAPI_GRO_CB(skb)->csum = skb->csum;

	struct sk_buff **pp;
	{
		RcuReadGuard rcu;
		struct packet_offload *po = gro_find_receive_by_type(skb->protocol);
		if (!po)
			return pull();
		skb_set_network_header(skb, static_cast<int>(skb_gro_offset(skb)));
		skb_reset_mac_len(skb);
		NAPI_GRO_CB(skb)->same_flow = 0;
		NAPI_GRO_CB(skb)->flush = 0;
		NAPI_GRO_CB(skb)->free = 0;
		NAPI_GRO_CB(skb)->udp_mark = 0;
		pp = po->callbacks.gro_receive(&napi->gro_list, skb);
	}

	ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
	if (pp) {
		struct sk_buff *done = *pp;
		*pp = done->next;
		done->next = nullptr;
		napi->gro_count--;
		napi_gro_complete(done);
	}
	if (NAPI_GRO_CB(skb)->same_flow)
		return ret;
	if (NAPI_GRO_CB(skb)->flush) {
		ret = GRO_NORMAL;
		return pull();
	}

	if (napi->gro_count >= MAX_GRO_SKBS)
		napi_gro_complete(gro_unlink_oldest(napi));
	else
		napi->gro_count++;
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->age = jiffies;
	NAPI_GRO_CB(skb)->last = skb;
	skb_shinfo(skb)->gso_size = static_cast<u16>(skb_gro_len(skb));
	skb->next = napi->gro_list;
	napi->gro_list = skb;
	ret = GRO_HELD;
	return pull();
}

gro_result_t napi_skb_finish(gro_result_t ret, struct sk_buff *skb)
{
	switch (ret) {
	case GRO_NORMAL:
		if (netif_receive_skb_internal(skb))
			ret = GRO_DROP;
		break;
	case GRO_DROP:
		kfree_skb(skb);
		break;
	case GRO_MERGED_FREE:
		// The held buffer took the data, or all but the descriptor.
		kfree_skb_partial(skb, NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD);
		break;
	case GRO_HELD:
	case GRO_MERGED:
		break;
	}
	return ret;
}

// Makes a spare buffer that was not passed up the context's spare again,
// empty, as napi_get_frags gave it. Fragments still attached (a frame
// whose link header could not be read) are let go with it, so the next
// frame starts from none.
void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
	skb_pull(skb, skb_headlen(skb));
	if (skb->data_len)
		pskb_trim(skb, 0);
	skb->data = skb->head + NET_SKB_PAD;
	skb->tail = NET_SKB_PAD;
	skb->vlan_tci = 0;
	skb->dev = napi->dev;
	skb->skb_iif = 0;
	skb->encapsulation = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb->truesize = skbuff_internal::skb_truesize(skb->end);
	napi->skb = skb;
}

// Takes the spare buffer from the context and reads its link header: from
// the first fragment when it holds all of it (copied into the linear
// area), else through a pull. None when the header cannot be read; the
// buffer is then the context's spare again.
struct sk_buff *napi_frags_skb(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;
	napi->skb = nullptr;
	skb_reset_mac_header(skb);
	skb_gro_reset_offset(skb);
	if (skb_gro_header_hard(skb, ETH_HLEN)) {
		if (!skb_gro_header_slow(skb, ETH_HLEN, 0)) {
			napi_reuse_skb(napi, skb);
			return nullptr;
		}
	} else {
		gro_pull_from_frag0(skb, ETH_HLEN);
		NAPI_GRO_CB(skb)->frag0 = static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) + ETH_HLEN;
		NAPI_GRO_CB(skb)->frag0_len -= ETH_HLEN;
	}
	const auto *eth = reinterpret_cast<const struct ethhdr *>(skb->data);
	skb_pull(skb, ETH_HLEN);
	// The header stays where it is, ahead of data, for the comparisons
	// and for eth_type_trans when the buffer is passed up.
	skb->protocol = eth->h_proto;
	return skb;
}

gro_result_t napi_frags_finish(struct napi_struct *napi, struct sk_buff *skb, gro_result_t ret)
{
	switch (ret) {
	case GRO_NORMAL:
	case GRO_HELD:
		skb_push(skb, ETH_HLEN);
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL && netif_receive_skb_internal(skb))
			ret = GRO_DROP;
		break;
	case GRO_DROP:
	case GRO_MERGED_FREE:
		napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED:
		break;
	}
	return ret;
}

} // namespace

extern "C" void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
	while (napi->gro_list) {
		struct sk_buff **pp = &napi->gro_list;
		while ((*pp)->next)
			pp = &(*pp)->next;
		struct sk_buff *oldest = *pp;
		// Oldest first: what was held in this tick stays with the rest.
		if (flush_old && NAPI_GRO_CB(oldest)->age == jiffies)
			return;
		*pp = nullptr;
		napi->gro_count--;
		napi_gro_complete(oldest);
	}
	napi->gro_count = 0;
}
EXPORT_SYMBOL(napi_gro_flush);

extern "C" gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	trace_napi_gro_receive_entry(skb);
	skb_gro_reset_offset(skb);
	return napi_skb_finish(dev_gro_receive(napi, skb), skb);
}
EXPORT_SYMBOL(napi_gro_receive);

extern "C" struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	if (!napi->skb)
		napi->skb = __netdev_alloc_skb(napi->dev, GRO_MAX_HEAD, GFP_ATOMIC);
	return napi->skb;
}
EXPORT_SYMBOL(napi_get_frags);

extern "C" gro_result_t napi_gro_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi_frags_skb(napi);
	if (!skb)
		return GRO_DROP;
	trace_napi_gro_frags_entry(skb);
	return napi_frags_finish(napi, skb, dev_gro_receive(napi, skb));
}
EXPORT_SYMBOL(napi_gro_frags);
