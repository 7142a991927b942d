// Packet buffers, continued: merging received pieces into one buffer,
// splitting and shifting data between buffers, copies to and from I/O
// vectors, and software segmentation of large packets.
#include <trace/events/skb.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/page-flags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/scatterlist.h>
#include <varno/sched.h>
#include <varno/dst.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/textsearch.h>
#include <varno/uio.h>

#include "skbuff_internal.h"

using namespace skbuff_internal;

// ---- merging, splitting, shifting ----

extern "C" void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
				unsigned int truesize)
{
	skb_fill_page_desc(skb, i, page, off, size);
	skb_note_reserve_page(skb, page);
	skb->len += static_cast<unsigned int>(size);
	skb->data_len += static_cast<unsigned int>(size);
	skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_add_rx_frag);

extern "C" void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_shinfo(skb)->frags[i].size += static_cast<u32>(size);
	skb->len += static_cast<unsigned int>(size);
	skb->data_len += static_cast<unsigned int>(size);
	skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_coalesce_rx_frag);

extern "C" int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
				       int (*getfrag)(void *from, char *to, int offset, int len, int odd,
						      struct sk_buff *skb),
				       void *from, int length)
{
	struct page_frag *pfrag = &current->task_frag;
	int copied = 0;
	while (length > 0) {
		const int frg_cnt = skb_shinfo(skb)->nr_frags;
		if (frg_cnt >= static_cast<int>(MAX_SKB_FRAGS))
			return -EMSGSIZE;
		if (!sk_page_frag_refill(sk, pfrag))
			return -ENOMEM;
		const int room = static_cast<int>(pfrag->size - pfrag->offset);
		const int copy = length < room ? length : room;
		char *to = static_cast<char *>(page_address(pfrag->page)) + pfrag->offset;
		if (getfrag(from, to, copied, copy, 0, skb) < 0)
			return -EFAULT;
		// The fragment takes its own reference; the cache keeps one.
		skb_fill_page_desc(skb, frg_cnt, pfrag->page, static_cast<int>(pfrag->offset), copy);
		get_page(pfrag->page);
		pfrag->offset += static_cast<u32>(copy);
		skb->truesize += static_cast<unsigned int>(copy);
		skb->len += static_cast<unsigned int>(copy);
		skb->data_len += static_cast<unsigned int>(copy);
		atomic_add(copy, &sk->sk_wmem_alloc);
		copied += copy;
		length -= copy;
	}
	return 0;
}
EXPORT_SYMBOL(skb_append_datato_frags);

extern "C" bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen,
				 int *delta_truesize)
{
	*fragstolen = false;
	if (skb_cloned(to))
		return false;
	if (static_cast<int>(from->len) <= skb_tailroom(to)) {
		// An empty from fits any buffer, a paged one too, which
		// skb_put refuses: there is nothing to copy.
		if (const unsigned int len = from->len)
			BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), static_cast<int>(len)));
		*delta_truesize = 0;
		return true;
	}
	if (skb_has_frag_list(to) || skb_has_frag_list(from))
		return false;
	int delta;
	if (skb_headlen(from) != 0) {
		if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= static_cast<int>(MAX_SKB_FRAGS))
			return false;
		if (!from->head_frag || skb_cloned(from))
			return false;
		delta = static_cast<int>(from->truesize - RECORD_ROOM);
		struct page *page = compound_head(virt_to_page(from->head));
		const unsigned int offset = static_cast<unsigned int>(from->data - static_cast<u8 *>(page_address(page)));
		// Only the descriptor: the lengths grow by all of from's bytes
		// below, its head included.
		skb_frag_t *frag = &skb_shinfo(to)->frags[skb_shinfo(to)->nr_frags];
		frag->page = page;
		frag->page_offset = offset;
		frag->size = skb_headlen(from);
		skb_shinfo(to)->nr_frags = static_cast<u8>(skb_shinfo(to)->nr_frags + 1);
		if (from->pfmemalloc)
			to->pfmemalloc = 1;
		*fragstolen = true;
	} else {
		if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > static_cast<int>(MAX_SKB_FRAGS))
			return false;
		delta = static_cast<int>(from->truesize - skb_truesize(skb_end_offset(from)));
	}
	WARN_ON_ONCE(delta < static_cast<int>(from->len));
	memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
	       skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
	skb_shinfo(to)->nr_frags = static_cast<u8>(skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags);
	if (!skb_cloned(from))
		skb_shinfo(from)->nr_frags = 0;
	else
		for (int i = 0; i < skb_shinfo(from)->nr_frags; i++)
			skb_frag_ref(from, i);
	to->truesize += static_cast<unsigned int>(delta);
	to->len += from->len;
	to->data_len += from->len;
	*delta_truesize = delta;
	return true;
}
EXPORT_SYMBOL(skb_try_coalesce);

extern "C" void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
	const u32 pos = skb_headlen(skb);
	skb_shinfo(skb1)->tx_flags = skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
	struct skb_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(skb1);
	if (len < pos) {
		// The linear tail and every fragment go over.
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		for (int i = 0; i < from->nr_frags; i++)
			to->frags[i] = from->frags[i];
		to->nr_frags = from->nr_frags;
		from->nr_frags = 0;
		skb1->data_len = skb->data_len;
		skb1->len += skb1->data_len;
		skb->data_len = 0;
		skb->len = len;
		skb_set_tail_pointer(skb, len);
		return;
	}
	const int nfrags = from->nr_frags;
	int k = 0;
	u32 position = pos;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;
	from->nr_frags = 0;
	for (int i = 0; i < nfrags; i++) {
		const u32 size = from->frags[i].size;
		if (position + size > len) {
			to->frags[k] = from->frags[i];
			if (position < len) {
				// The fragment across the cut is shared by both.
				get_page(compound_head(from->frags[i].page));
				to->frags[0].page_offset += len - position;
				to->frags[0].size -= len - position;
				from->frags[i].size = len - position;
				from->nr_frags++;
			}
			k++;
		} else {
			from->nr_frags++;
		}
		position += size;
	}
	to->nr_frags = static_cast<u8>(k);
}
EXPORT_SYMBOL(skb_split);

extern "C" int skb_prepare_for_shift(struct sk_buff *skb)
{
	return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(skb_prepare_for_shift);

extern "C" int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
	BUG_ON(shiftlen < 0 || static_cast<unsigned int>(shiftlen) > skb->len);
	BUG_ON(skb_headlen(skb));
	int todo = shiftlen, from = 0, to = skb_shinfo(tgt)->nr_frags;
	// The fragment of tgt the source's first one continues, or -1.
	int merge = -1;
	if (to && skb_shinfo(skb)->nr_frags) {
		const skb_frag_t *last = &skb_shinfo(tgt)->frags[to - 1];
		const skb_frag_t *first = &skb_shinfo(skb)->frags[0];
		if (last->page == first->page && last->page_offset + last->size == first->page_offset)
			merge = to - 1;
	}
	if (merge >= 0) {
		todo -= static_cast<int>(skb_shinfo(skb)->frags[0].size);
		if (todo < 0) {
			// All of it lies inside the one continued fragment.
			if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
				return 0;
			skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[0];
			skb_shinfo(tgt)->frags[merge].size += static_cast<u32>(shiftlen);
			fragfrom->size -= static_cast<u32>(shiftlen);
			fragfrom->page_offset += static_cast<u32>(shiftlen);
			goto onlymerged;
		}
		from++;
	}
	// The whole source with too few free slots: nothing changes.
	if (static_cast<unsigned int>(shiftlen) == skb->len &&
	    skb_shinfo(skb)->nr_frags - from > static_cast<int>(MAX_SKB_FRAGS) - to)
		return 0;
	if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
		return 0;
	while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
		// Entries written past tgt's count so far are not yet visible.
		if (to == static_cast<int>(MAX_SKB_FRAGS))
			return 0;
		skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[from];
		skb_frag_t *fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= static_cast<int>(fragfrom->size)) {
			*fragto = *fragfrom;
			todo -= static_cast<int>(fragfrom->size);
			from++;
			to++;
		} else {
			get_page(compound_head(fragfrom->page));
			fragto->page = fragfrom->page;
			fragto->page_offset = fragfrom->page_offset;
			fragto->size = static_cast<u32>(todo);
			fragfrom->page_offset += static_cast<u32>(todo);
			fragfrom->size -= static_cast<u32>(todo);
			todo = 0;
			to++;
			break;
		}
	}
	skb_shinfo(tgt)->nr_frags = static_cast<u8>(to);
	if (merge >= 0) {
		skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[0];
		skb_shinfo(tgt)->frags[merge].size += fragfrom->size;
		put_page(compound_head(fragfrom->page));
	}
	{
		int kept = 0;
		while (from < skb_shinfo(skb)->nr_frags)
			skb_shinfo(skb)->frags[kept++] = skb_shinfo(skb)->frags[from++];
		skb_shinfo(skb)->nr_frags = static_cast<u8>(kept);
	}
	BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);
onlymerged:
	tgt->ip_summed = CHECKSUM_PARTIAL;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->len -= static_cast<unsigned int>(shiftlen);
	skb->data_len -= static_cast<unsigned int>(shiftlen);
	skb->truesize -= static_cast<unsigned int>(shiftlen);
	tgt->len += static_cast<unsigned int>(shiftlen);
	tgt->data_len += static_cast<unsigned int>(shiftlen);
	tgt->truesize += static_cast<unsigned int>(shiftlen);
	return shiftlen;
}
EXPORT_SYMBOL(skb_shift);

// ---- copies to and from I/O vectors ----

namespace {

// Walks bytes [offset, offset + len) of a packet in order: its linear part,
// its page fragments, then its chained packets, handing each stretch to
// piece(address, count), which says whether it went well. -EFAULT when a
// piece fails or the packet ends before the range does.
template <typename Piece>
int walk_packet_bytes(const struct sk_buff *skb, int offset, int len, Piece &piece)
{
	int start = static_cast<int>(skb_headlen(skb));
	const auto take = [&](u8 *base, int copy) {
		const int n = min(copy, len);
		if (!piece(base, n))
			return false;
		len -= n;
		offset += n;
		return true;
	};
	if (int copy = start - offset; copy > 0) {
		if (!take(skb->data + offset, copy))
			return -EFAULT;
		if (!len)
			return 0;
	}
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		const skb_frag_t *frag = &shinfo->frags[i];
		const int end = start + static_cast<int>(frag->size);
		if (int copy = end - offset; copy > 0) {
			u8 *base = static_cast<u8 *>(page_address(frag->page)) + frag->page_offset;
			if (!take(base + (offset - start), copy))
				return -EFAULT;
			if (!len)
				return 0;
		}
		start = end;
	}
	for (const struct sk_buff *frag_iter = shinfo->frag_list; frag_iter; frag_iter = frag_iter->next) {
		const int end = start + static_cast<int>(frag_iter->len);
		if (int copy = end - offset; copy > 0) {
			const int n = min(copy, len);
			if (walk_packet_bytes(frag_iter, offset - start, n, piece))
				return -EFAULT;
			len -= n;
			offset += n;
			if (!len)
				return 0;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

} // namespace

// Each piece goes to the user from where the packet holds it: no bounce
// through a kernel buffer, and the walk is made once rather than again
// from the start for every piece.
int skbuff_internal::copy_bits_to_iovec(const struct sk_buff *skb, int offset, const struct iovec *to, int to_offset,
					int len)
{
	auto out = [&](u8 *from, int n) {
		if (memcpy_toiovecend(to, from, to_offset, n))
			return false;
		to_offset += n;
		return true;
	};
	return walk_packet_bytes(skb, offset, len, out);
}

extern "C" int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	if (offset < 0 || len < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(len) > skb->len)
		return -EFAULT;
	if (static_cast<unsigned int>(offset + len) <= skb_headlen(skb))
		return memcpy_toiovec(to, skb->data + offset, len);
	// The vector is consumed only once every piece went over: a caller
	// that meets a fault (a reader's page that cannot be brought in where
	// it copies) takes the data another way, and must find the vector as it
	// was, as after a failed copy of linear data.
	if (copy_bits_to_iovec(skb, offset, to, 0, len))
		return -EFAULT;
	int copied = len;
	for (; copied > 0; to++) {
		const size_t n = min(static_cast<size_t>(copied), to->iov_len);
		to->iov_base = static_cast<char __user *>(to->iov_base) + n;
		to->iov_len -= n;
		copied -= static_cast<int>(n);
	}
	return 0;
}
EXPORT_SYMBOL(skb_copy_datagram_iovec);

// Into bytes the packet already holds (linear part, fragments, chained
// packets), from the vector starting from_offset bytes in; the vector is
// left as it was.
extern "C" int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct iovec *from, int from_offset,
					    int len)
{
	if (offset < 0 || len < 0 || from_offset < 0)
		return -EFAULT;
	auto in = [&](u8 *to, int n) {
		if (memcpy_fromiovecend(to, from, from_offset, n))
			return false;
		from_offset += n;
		return true;
	};
	return walk_packet_bytes(skb, offset, len, in);
}
EXPORT_SYMBOL(skb_copy_datagram_from_iovec);

// Whether the companion of a fast-clone parent was sent by sk and has not
// been freed yet: the earlier transmission still waits in the host.
extern "C" bool skb_fclone_busy(const struct sock *sk, const struct sk_buff *skb)
{
	if (skb->fclone != SKB_FCLONE_ORIG)
		return false;
	const auto *fclones = container_of(const_cast<struct sk_buff *>(skb), struct sk_buff_fclones, skb1);
	return atomic_read(&fclones->fclone_ref) > 1 && fclones->skb2.fclone == SKB_FCLONE_CLONE && fclones->skb2.sk == sk;
}
EXPORT_SYMBOL(skb_fclone_busy);

// Drops len bytes from the front of a buffer without copying: the linear
// part first, then whole or partial page fragments. The header must be
// private (not shared with a clone).
extern "C" void __pskb_trim_head(struct sk_buff *skb, int len)
{
	const int eat_linear = len < static_cast<int>(skb_headlen(skb)) ? len : static_cast<int>(skb_headlen(skb));
	if (eat_linear) {
		skb->data += eat_linear;
		skb->len -= static_cast<unsigned int>(eat_linear);
		len -= eat_linear;
		if (!len)
			return;
	}
	skb_eat_frags(skb, len);
	skb->tail = static_cast<sk_buff_data_t>(skb->data - skb->head);
	skb->data_len -= static_cast<unsigned int>(len);
	skb->len = skb->data_len;
}
EXPORT_SYMBOL(__pskb_trim_head);

// ---------------------------------------------------------------------------
// Software segmentation.

namespace {

// Bytes of one VLAN tag in the data.
constexpr unsigned int VLAN_HLEN = 4;

} // namespace

extern "C" u16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	u16 type = skb->protocol;
	unsigned int vlan_depth = skb->mac_len;

	// An Ethernet frame carried whole: its own header names the protocol.
	if (type == htons(ETH_P_TEB)) {
		if (!pskb_may_pull(skb, ETH_HLEN))
			return 0;
		type = reinterpret_cast<const struct ethhdr *>(skb_mac_header(skb))->h_proto;
	}

	if (is_vlan_protocol(type)) {
		if (vlan_depth) {
			if (vlan_depth < VLAN_HLEN) {
				WARN(1, "skb_network_protocol: link header of %u bytes cannot end in a tag\n", vlan_depth);
				return 0;
			}
			vlan_depth -= VLAN_HLEN;
		} else {
			vlan_depth = ETH_HLEN;
		}
		do {
			if (!pskb_may_pull(skb, vlan_depth + VLAN_HLEN))
				return 0;
			// A tag: the tag control word, then the protocol it carries.
			u16 inner;
			memcpy(&inner, skb->data + vlan_depth + 2, sizeof(inner));
			type = inner;
			vlan_depth += VLAN_HLEN;
		} while (is_vlan_protocol(type));
	}
	*depth = static_cast<int>(vlan_depth);
	return type;
}
EXPORT_SYMBOL(skb_network_protocol);

namespace {

// Gives a segment made from a clone of a chained buffer doffset + headroom
// bytes of room in front of its data that no other holder reads, so the
// copied headers can be written there. A chained buffer whose holder
// released its header leaves that room to the clone.
int segment_make_head_room(struct sk_buff *nskb, unsigned int room)
{
	const unsigned int have = skb_headroom(nskb);
	const unsigned int missing = room > have ? room - have : 0;
	if (!missing && !skb_header_cloned(nskb))
		return 0;
	return pskb_expand_head(nskb, static_cast<int>((missing + SMP_CACHE_BYTES - 1) & ~(SMP_CACHE_BYTES - 1)), 0,
				GFP_ATOMIC);
}

} // namespace

extern "C" struct sk_buff *skb_segment(struct sk_buff *head_skb, u64 features)
{
	struct skb_shared_info *head_info = skb_shinfo(head_skb);
	struct sk_buff *segs = nullptr, *tail = nullptr;
	struct sk_buff *list_skb = head_info->frag_list;
	struct sk_buff *frag_skb = head_skb;
	skb_frag_t *frag = head_info->frags;
	const unsigned int mss = head_info->gso_size;
	const unsigned int doffset = static_cast<unsigned int>(head_skb->data - skb_mac_header(head_skb));
	const int tnl_hlen = skb_tnl_header_len(head_skb);
	const bool sg = (features & NETIF_F_SG) != 0;
	unsigned int nfrags = head_info->nr_frags;
	unsigned int i = 0;
	unsigned int offset = doffset;

	if (!mss)
		return ERR_PTR<struct sk_buff>(-EINVAL);
	skb_push(head_skb, doffset);
	int depth;
	const u16 proto = skb_network_protocol(head_skb, &depth);
	if (!proto)
		return ERR_PTR<struct sk_buff>(-EINVAL);
	const bool csum = !head_skb->encap_hdr_csum && can_checksum_protocol(features, proto);
	const unsigned int headroom = skb_headroom(head_skb);
	unsigned int pos = skb_headlen(head_skb);

	auto fail = [&]() {
		kfree_skb_list(segs);
		return ERR_PTR<struct sk_buff>(-ENOMEM);
	};

	do {
		struct sk_buff *nskb;
		const unsigned int len = min(head_skb->len - offset, mss);
		unsigned int hsize = skb_headlen(head_skb) > offset ? skb_headlen(head_skb) - offset : 0;
		if (hsize > len || !sg)
			hsize = len;

		if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
		    (skb_headlen(list_skb) == len || sg)) {
			// The chained buffer holds this segment's data: clone it
			// rather than copy it.
			BUG_ON(skb_headlen(list_skb) > len);
			i = 0;
			nfrags = skb_shinfo(list_skb)->nr_frags;
			frag = skb_shinfo(list_skb)->frags;
			frag_skb = list_skb;
			pos += skb_headlen(list_skb);
			while (pos < offset + len) {
				BUG_ON(i >= nfrags);
				const unsigned int size = skb_frag_size(frag);
				if (pos + size > offset + len)
					break;
				i++;
				pos += size;
				frag++;
			}
			nskb = skb_clone(list_skb, GFP_ATOMIC);
			list_skb = list_skb->next;
			if (!nskb)
				return fail();
			const unsigned int old_end = skb_end_offset(nskb);
			if (pskb_trim(nskb, len) || segment_make_head_room(nskb, doffset + headroom)) {
				kfree_skb(nskb);
				return fail();
			}
			nskb->truesize += skb_end_offset(nskb) - old_end;
			skb_release_head_state(nskb);
			skb_push(nskb, doffset);
		} else {
			nskb = __alloc_skb(hsize + doffset + headroom, GFP_ATOMIC, skb_alloc_rx_flag(head_skb), -1);
			if (!nskb)
				return fail();
			skb_reserve(nskb, headroom);
			skb_put(nskb, doffset);
		}
		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		__copy_skb_header(nskb, head_skb);
		skb_headers_offset_update(nskb, static_cast<int>(skb_headroom(nskb)) - static_cast<int>(headroom));
		skb_reset_mac_len(nskb);
		memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

		if (nskb->len != len + doffset) {
			if (!sg) {
				nskb->ip_summed = CHECKSUM_NONE;
				nskb->csum = skb_copy_and_csum_bits(head_skb, static_cast<int>(offset), skb_put(nskb, len),
								    static_cast<int>(len), 0);
				SKB_GSO_CB(nskb)->csum_start = static_cast<u16>(skb_headroom(nskb) + doffset);
				continue;
			}
			memcpy(skb_put(nskb, hsize), head_skb->data + offset, hsize);
			skb_shinfo(nskb)->tx_flags = skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;
			struct skb_shared_info *ninfo = skb_shinfo(nskb);
			while (pos < offset + len) {
				if (i >= nfrags) {
					BUG_ON(!list_skb || skb_headlen(list_skb));
					i = 0;
					nfrags = skb_shinfo(list_skb)->nr_frags;
					frag = skb_shinfo(list_skb)->frags;
					frag_skb = list_skb;
					BUG_ON(!nfrags);
					list_skb = list_skb->next;
				}
				if (ninfo->nr_frags >= MAX_SKB_FRAGS) [[unlikely]] {
					pr_warn_ratelimited("skb_segment: too many frags: %u %u\n", pos, mss);
					return fail();
				}
				if (skb_orphan_frags(frag_skb, GFP_ATOMIC)) [[unlikely]]
					return fail();
				skb_frag_t *nfrag = &ninfo->frags[ninfo->nr_frags];
				*nfrag = *frag;
				get_page(compound_head(nfrag->page));
				const unsigned int size = nfrag->size;
				if (pos < offset) {
					nfrag->page_offset += offset - pos;
					nfrag->size -= offset - pos;
				}
				ninfo->nr_frags++;
				if (pos + size > offset + len) {
					nfrag->size -= pos + size - (offset + len);
					break;
				}
				i++;
				frag++;
				pos += size;
			}
			nskb->data_len = len - hsize;
			nskb->len += nskb->data_len;
			nskb->truesize += nskb->data_len;
		}
		if (!csum) {
			nskb->csum = skb_checksum(nskb, static_cast<int>(doffset), static_cast<int>(nskb->len - doffset), 0);
			nskb->ip_summed = CHECKSUM_NONE;
			SKB_GSO_CB(nskb)->csum_start = static_cast<u16>(skb_headroom(nskb) + doffset);
		}
	} while ((offset += (tail->len - doffset)) < head_skb->len);
	return segs;
}
EXPORT_SYMBOL(skb_segment);

extern "C" unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
		// The data-offset nibble of the TCP header, in 32-bit words.
		const unsigned int doff = skb_transport_header(skb)[12] >> 4;
		return doff * 4 + shinfo->gso_size;
	}
	return shinfo->gso_size;
}
EXPORT_SYMBOL(skb_gso_transport_seglen);

// ---- receive aggregation ----

// Appends skb's payload (what lies past its aggregation offset) to the
// held packet at *head. The payload goes, in this order of preference,
// into the page fragments of the chain's last buffer, as the page holding
// skb's own area, or as skb itself chained on the held packet's fragment
// list; a held packet without a list first gets a new head of headers
// only, so that the list carries the whole payload. Every refusal is
// decided before anything changes.
extern "C" int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct sk_buff *p = *head;
	struct skb_shared_info *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	const unsigned int headlen = skb_headlen(skb);
	const unsigned int len = skb_gro_len(skb);
	struct sk_buff *lp = NAPI_GRO_CB(p)->last;
	struct skb_shared_info *pinfo = skb_shinfo(lp);
	unsigned int delta_truesize;

	// A merged packet's IPv4 total length must still fit.
	if (p->len + len >= 65536)
		return -E2BIG;

	if (headlen <= offset) {
		// All of the payload lies in fragments: move their
		// descriptors, skb keeps its (now empty) record and area.
		const unsigned int moved = skbinfo->nr_frags;
		if (pinfo->nr_frags + moved > MAX_SKB_FRAGS)
			goto merge;
		offset -= headlen;
		skb_frag_t *first = pinfo->frags + pinfo->nr_frags;
		memcpy(first, skbinfo->frags, moved * sizeof(skb_frag_t));
		pinfo->nr_frags = static_cast<u8>(pinfo->nr_frags + moved);
		skbinfo->nr_frags = 0;
		first->page_offset += offset;
		first->size -= offset;
		delta_truesize = skb->truesize - skb_truesize(skb_end_offset(skb));
		skb->truesize -= skb->data_len;
		skb->len -= skb->data_len;
		skb->data_len = 0;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		goto done;
	}
	if (skb->head_frag) {
		// The area is part of a page: it becomes one more fragment,
		// and only skb's record is left to free.
		if (pinfo->nr_frags + 1u + skbinfo->nr_frags > MAX_SKB_FRAGS)
			goto merge;
		struct page *page = compound_head(virt_to_page(skb->head));
		skb_frag_t *frag = pinfo->frags + pinfo->nr_frags;
		frag->page = page;
		frag->page_offset = static_cast<u32>(skb->data - static_cast<u8 *>(page_address(page)) + offset);
		frag->size = headlen - offset;
		memcpy(frag + 1, skbinfo->frags, skbinfo->nr_frags * sizeof(skb_frag_t));
		pinfo->nr_frags = static_cast<u8>(pinfo->nr_frags + 1 + skbinfo->nr_frags);
		delta_truesize = skb->truesize - RECORD_ROOM;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
		goto done;
	}
	if (!skb_shinfo(p)->frag_list) {
		// Only a packet of exactly one segment's payload may become
		// the first of a chain: the chain is cut at its members.
		if (skb_gro_len(p) != skb_shinfo(p)->gso_size)
			return -E2BIG;
		const unsigned int headroom = skb_headroom(p);
		const unsigned int hdrs = skb_gro_offset(p);
		struct sk_buff *nskb = alloc_skb(headroom + hdrs, GFP_ATOMIC);
		if (!nskb)
			return -ENOMEM;
		__copy_skb_header(nskb, p);
		nskb->mac_len = p->mac_len;
		skb_reserve(nskb, headroom);
		skb_put(nskb, hdrs);
		skb_set_mac_header(nskb, static_cast<int>(skb_mac_header(p) - p->data));
		skb_set_network_header(nskb, skb_network_offset(p));
		skb_set_transport_header(nskb, skb_transport_offset(p));
		skb_pull(p, hdrs);
		memcpy(skb_mac_header(nskb), skb_mac_header(p), static_cast<size_t>(p->data - skb_mac_header(p)));
		skb_shinfo(nskb)->frag_list = p;
		skb_shinfo(nskb)->gso_size = skb_shinfo(p)->gso_size;
		skb_shinfo(p)->gso_size = 0;
		skb_header_release(p);
		NAPI_GRO_CB(nskb)->last = p;
		nskb->data_len += p->len;
		nskb->truesize += p->truesize;
		nskb->len += p->len;
		*head = nskb;
		nskb->next = p->next;
		p->next = nullptr;
		p = nskb;
	}

merge:
	// skb itself joins the chain, its headers pulled off.
	delta_truesize = skb->truesize;
	if (offset > headlen) {
		const unsigned int eat = offset - headlen;
		skbinfo->frags[0].page_offset += eat;
		skbinfo->frags[0].size -= eat;
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	skb_pull(skb, offset);
	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	NAPI_GRO_CB(p)->last = skb;
	skb_header_release(skb);
	lp = p;

done:
	NAPI_GRO_CB(p)->count++;
	p->data_len += len;
	p->truesize += delta_truesize;
	p->len += len;
	if (lp != p) {
		lp->data_len += len;
		lp->truesize += delta_truesize;
		lp->len += len;
	}
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_gro_receive);
