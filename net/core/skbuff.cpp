// Packet buffers: the data area and its shared information, allocation
// (whole areas from the heap, pieces of a per-processor page for receive
// drivers, clone pairs), release, clones and copies, moving the data window
// and reallocating the head, queues under their own lock, and reading,
// writing and summing the bytes wherever they lie: the linear part, the
// page fragments and the chain of further buffers.
#include <trace/events/skb.h>
#include <varno/xfrm.h>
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
#include <varno/if_vlan.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/textsearch.h>
#include <varno/uio.h>

#include "skbuff_internal.h"

using namespace skbuff_internal;

namespace {

constinit struct kmem_cache *skbuff_head_cache;
constinit struct kmem_cache *skbuff_fclone_cache;

void skb_frag_unref(struct sk_buff *skb, int i)
{
	put_page(compound_head(skb_shinfo(skb)->frags[i].page));
}

const u8 *frag_address(const skb_frag_t *frag)
{
	return static_cast<const u8 *>(page_address(frag->page)) + frag->page_offset;
}

void init_shared_info(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	memset(shinfo, 0, __builtin_offsetof(struct skb_shared_info, dataref));
	atomic_set(&shinfo->dataref, 1);
}

// Steps 4 and 5 of every allocation: the descriptor up to tail cleared,
// the area and its shared information set up.
void init_new_skb(struct sk_buff *skb, u8 *data, unsigned int size)
{
	memset(skb, 0, __builtin_offsetof(struct sk_buff, tail));
	skb->truesize = skb_truesize(size);
	atomic_set(&skb->users, 1);
	skb->head = data;
	skb->data = data;
	skb->tail = 0;
	skb->end = size;
	skb->mac_header = SKB_HEADER_UNSET;
	skb->transport_header = SKB_HEADER_UNSET;
	init_shared_info(skb);
}

} // namespace

// A buffer carrying user-memory fragments gets kernel copies before the
// pages can outlive the sender's promise.
extern "C" int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

// A packet handed from one device's transmit to another's receive starts
// afresh: nothing the sending side stamped, routed or labelled applies on
// the receiving side. Across namespaces the sending socket lets go of it
// too, and the mark, which is per namespace, goes.
extern "C" void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->tstamp = 0;
	skb->pkt_type = PACKET_HOST;
	skb->ignore_df = 0;
	skb->skb_iif = 0;
	skb_dst_drop(skb);
	skb->secmark = 0;
	// What IPsec admitted on this side says nothing of the other: a
	// tunnel's secure path must not reach the next namespace's checks.
	secpath_reset(skb);
	nf_reset(skb);
	if (!xnet)
		return;
	skb_orphan(skb);
	skb->mark = 0;
}
EXPORT_SYMBOL_GPL(skb_scrub_packet);

namespace {

void kfree_skbmem(struct sk_buff *skb)
{
	switch (skb->fclone) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free(skbuff_head_cache, skb);
		return;
	case SKB_FCLONE_ORIG: {
		auto *fclones = container_of(skb, struct sk_buff_fclones, skb1);
		if (atomic_dec_and_test(&fclones->fclone_ref))
			kmem_cache_free(skbuff_fclone_cache, fclones);
		return;
	}
	default: {
		auto *fclones = container_of(skb, struct sk_buff_fclones, skb2);
		// The companion can be used for the next fast clone.
		skb->fclone = SKB_FCLONE_UNAVAILABLE;
		if (atomic_dec_and_test(&fclones->fclone_ref))
			kmem_cache_free(skbuff_fclone_cache, fclones);
		return;
	}
	}
}

void skb_drop_list(struct sk_buff **listp)
{
	kfree_skb_list(*listp);
	*listp = nullptr;
}

} // namespace

namespace skbuff_internal {

void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	n->transport_header = old->transport_header;
	n->network_header = old->network_header;
	n->mac_header = old->mac_header;
	skb_dst_copy(n, old);
	n->sp = secpath_get(old->sp);
	n->inner_protocol = old->inner_protocol;
	n->inner_transport_header = old->inner_transport_header;
	n->inner_network_header = old->inner_network_header;
	n->inner_mac_header = old->inner_mac_header;
	n->hash = old->hash;
	n->l4_hash = old->l4_hash;
	n->ooo_okay = old->ooo_okay;
	n->no_fcs = old->no_fcs;
	n->encapsulation = old->encapsulation;
	n->encap_hdr_csum = old->encap_hdr_csum;
	n->csum_valid = old->csum_valid;
	n->csum_complete_sw = old->csum_complete_sw;
	memcpy(n->cb, old->cb, sizeof(old->cb));
	n->csum = old->csum;
	n->ignore_df = old->ignore_df;
	n->pkt_type = old->pkt_type;
	n->ip_summed = old->ip_summed;
	n->queue_mapping = old->queue_mapping;
	n->priority = old->priority;
	n->pfmemalloc = old->pfmemalloc;
	n->protocol = old->protocol;
	n->mark = old->mark;
	n->skb_iif = old->skb_iif;
	n->tc_index = old->tc_index;
	n->tc_verd = old->tc_verd;
	n->vlan_proto = old->vlan_proto;
	n->vlan_tci = old->vlan_tci;
	n->secmark = old->secmark;
	n->napi_id = old->napi_id;
}

} // namespace skbuff_internal

namespace {

struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	__copy_skb_header(n, skb);
	n->len = skb->len;
	n->data_len = skb->data_len;
	n->mac_len = skb->mac_len;
	n->hdr_len = skb->nohdr ? static_cast<u16>(skb_headroom(skb)) : skb->hdr_len;
	n->cloned = 1;
	n->nohdr = 0;
	n->destructor = nullptr;
	n->tail = skb->tail;
	n->end = skb->end;
	n->head = skb->head;
	n->head_frag = skb->head_frag;
	n->data = skb->data;
	n->truesize = skb->truesize;
	atomic_set(&n->users, 1);
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

// A sub-sum joined at an odd position has its bytes the other way round.
constexpr __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	u32 sum = csum2;
	if (offset & 1)
		sum = ((sum & 0xFF00FF) << 8) + ((sum >> 8) & 0xFF00FF);
	return add32_with_carry(csum, sum);
}

constexpr __wsum csum_sub(__wsum csum, __wsum addend)
{
	return add32_with_carry(csum, ~addend);
}

__wsum csum_partial_ext(const void *buff, int len, __wsum sum)
{
	return csum_partial(buff, len, sum);
}

__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int)
{
	return csum_block_add(csum, csum2, offset);
}

constexpr struct skb_checksum_ops default_csum_ops = {
	.update = csum_partial_ext,
	.combine = csum_block_add_ext,
};

} // namespace

// ---- allocation and release ----

extern "C" void skb_init(void)
{
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	BUG_ON(!skbuff_head_cache || !skbuff_fclone_cache);
}

extern "C" void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	pr_emerg("skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
		 skb->len, sz, skb->head, skb->data, static_cast<unsigned long>(skb->tail),
		 static_cast<unsigned long>(skb->end), skb->dev ? skb->dev->name : "<NULL>");
	BUG();
}
EXPORT_SYMBOL(skb_panic);

extern "C" struct sk_buff *__alloc_skb_head(gfp_t gfp_mask, int node)
{
	auto *skb = static_cast<struct sk_buff *>(
		kmem_cache_alloc_node(skbuff_head_cache, gfp_mask & ~gfp_t{GFP_DMA}, node));
	if (!skb)
		return nullptr;
	memset(skb, 0, __builtin_offsetof(struct sk_buff, tail));
	skb->head = nullptr;
	skb->truesize = sizeof(struct sk_buff);
	atomic_set(&skb->users, 1);
	skb->mac_header = SKB_HEADER_UNSET;
	return skb;
}
EXPORT_SYMBOL(__alloc_skb_head);

// No socket here is given the emergency reserves, so an area never comes
// from them and pfmemalloc stays clear.
extern "C" struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
	struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
	auto *skb = static_cast<struct sk_buff *>(kmem_cache_alloc_node(cache, gfp_mask & ~gfp_t{GFP_DMA}, node));
	if (!skb)
		return nullptr;
	// An area size near the top of the range would wrap when rounded.
	if (size > 0x7fffffffU - SHINFO_ROOM - SMP_CACHE_BYTES) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	const unsigned int want = skb_data_align(size) + SHINFO_ROOM;
	auto *data = static_cast<u8 *>(kmalloc(want, gfp_mask | GFP_NOWARN));
	if (!data) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	init_new_skb(skb, data, static_cast<unsigned int>(ksize(data)) - SHINFO_ROOM);
	if (flags & SKB_ALLOC_FCLONE) {
		auto *fclones = container_of(skb, struct sk_buff_fclones, skb1);
		skb->fclone = SKB_FCLONE_ORIG;
		fclones->skb2.fclone = SKB_FCLONE_UNAVAILABLE;
		fclones->skb2.pfmemalloc = skb->pfmemalloc;
		atomic_set(&fclones->fclone_ref, 1);
	}
	return skb;
}
EXPORT_SYMBOL(__alloc_skb);

extern "C" struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 0, -1);
}
EXPORT_SYMBOL(alloc_skb);

extern "C" struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
EXPORT_SYMBOL(alloc_skb_fclone);

extern "C" struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	auto *skb = static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
	if (!skb)
		return nullptr;
	const unsigned int size = (frag_size ? frag_size : static_cast<unsigned int>(ksize(data))) - SHINFO_ROOM;
	init_new_skb(skb, static_cast<u8 *>(data), size);
	if (frag_size)
		skb->head_frag = 1;
	return skb;
}
EXPORT_SYMBOL(build_skb);

namespace {

DEFINE_PER_CPU(struct netdev_alloc_cache, netdev_alloc_cache);

void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask)
{
	// Receive drivers take fragments from interrupt context too.
	IrqSaveGuard irqs;
	struct netdev_alloc_cache *nc = this_cpu_ptr(&netdev_alloc_cache);
	struct page *page = nc->frag.page;
	bool refill = !page;
	for (;;) {
		if (refill) {
			page = nullptr;
			for (int order = NETDEV_FRAG_PAGE_MAX_ORDER; order >= 0 && !page; order--) {
				gfp_t gfp = gfp_mask;
				if (order)
					gfp |= GFP_COMP | GFP_NOWARN | GFP_NOMEMALLOC;
				page = alloc_pages(gfp, static_cast<unsigned int>(order));
				if (page)
					nc->frag.size = static_cast<u32>(PAGE_SIZE << order);
			}
			if (!page) {
				nc->frag.page = nullptr;
				return nullptr;
			}
			nc->frag.page = page;
			refill = false;
			atomic_set(&page->_count, NETDEV_PAGECNT_MAX_BIAS);
			nc->pagecnt_bias = NETDEV_PAGECNT_MAX_BIAS;
			nc->frag.offset = 0;
		}
		if (nc->frag.offset + fragsz <= nc->frag.size)
			break;
		// The page is used up. When every fragment has come back it
		// is reused in place; otherwise it goes to its fragments'
		// holders and a new page is taken.
		if (atomic_read(&page->_count) == static_cast<int>(nc->pagecnt_bias) ||
		    atomic_sub_and_test(static_cast<int>(nc->pagecnt_bias), &page->_count)) {
			atomic_set(&page->_count, NETDEV_PAGECNT_MAX_BIAS);
			nc->pagecnt_bias = NETDEV_PAGECNT_MAX_BIAS;
			nc->frag.offset = 0;
			if (fragsz > nc->frag.size)
				return nullptr;
			continue;
		}
		refill = true;
	}
	void *data = static_cast<u8 *>(page_address(page)) + nc->frag.offset;
	nc->frag.offset += fragsz;
	nc->pagecnt_bias--;
	return data;
}

} // namespace

extern "C" void *netdev_alloc_frag(unsigned int fragsz)
{
	return __netdev_alloc_frag(fragsz, gfp_t{GFP_ATOMIC} | GFP_COLD);
}
EXPORT_SYMBOL(netdev_alloc_frag);

extern "C" struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask)
{
	if (length > 0x7fffffffU - NET_SKB_PAD - SHINFO_ROOM - SMP_CACHE_BYTES)
		return nullptr;
	const unsigned int fragsz = skb_data_align(length + NET_SKB_PAD) + SHINFO_ROOM;
	struct sk_buff *skb;
	if (fragsz <= PAGE_SIZE && !(gfp_mask & (GFP_WAIT | GFP_DMA))) {
		void *data = __netdev_alloc_frag(fragsz, gfp_mask);
		if (!data)
			return nullptr;
		skb = build_skb(data, fragsz);
		if (!skb) {
			put_page(compound_head(virt_to_page(data)));
			return nullptr;
		}
	} else {
		skb = __alloc_skb(length + NET_SKB_PAD, gfp_mask, SKB_ALLOC_RX, -1);
		if (!skb)
			return nullptr;
	}
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

extern "C" void skb_free_head(struct sk_buff *skb)
{
	if (skb->head_frag)
		put_page(compound_head(virt_to_page(skb->head)));
	else
		kfree(skb->head);
}

extern "C" void skb_release_data(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	const int share = skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
	if (skb->cloned && atomic_sub_return(share, &shinfo->dataref))
		return;
	for (int i = 0; i < shinfo->nr_frags; i++)
		skb_frag_unref(skb, i);
	if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
		auto *uarg = static_cast<struct ubuf_info *>(shinfo->destructor_arg);
		if (uarg && uarg->callback)
			uarg->callback(uarg, true);
	}
	if (shinfo->frag_list)
		skb_drop_list(&shinfo->frag_list);
	skb_free_head(skb);
}

extern "C" void skb_release_head_state(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	secpath_put(skb->sp);
	skb->sp = nullptr;
	if (skb->destructor) {
		WARN_ON(in_irq());
		skb->destructor(skb);
	}
	skb->tc_index = 0;
	skb->tc_verd = 0;
}

extern "C" void skb_release_all(struct sk_buff *skb)
{
	skb_release_head_state(skb);
	if (skb->head)
		skb_release_data(skb);
}

extern "C" void __kfree_skb(struct sk_buff *skb)
{
	skb_release_all(skb);
	kfree_skbmem(skb);
}
EXPORT_SYMBOL(__kfree_skb);

extern "C" void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	trace_kfree_skb(skb, __builtin_return_address(0));
	__kfree_skb(skb);
}
EXPORT_SYMBOL(kfree_skb);

extern "C" {
constinit struct tracepoint __tracepoint_consume_skb = tracepoint_init("consume_skb");
constinit struct tracepoint __tracepoint_kfree_skb = tracepoint_init("kfree_skb");
constinit struct tracepoint __tracepoint_skb_copy_datagram_iovec = tracepoint_init("skb_copy_datagram_iovec");
}
EXPORT_SYMBOL(__tracepoint_kfree_skb);

// Frees like kfree_skb, but the buffer was used, not dropped.
extern "C" void consume_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	trace_consume_skb(skb);
	__kfree_skb(skb);
}
EXPORT_SYMBOL(consume_skb);

extern "C" void kfree_skb_list(struct sk_buff *segs)
{
	while (segs) {
		struct sk_buff *next = segs->next;
		kfree_skb(segs);
		segs = next;
	}
}
EXPORT_SYMBOL(kfree_skb_list);

extern "C" void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
	if (head_stolen) {
		skb_release_head_state(skb);
		kfree_skbmem(skb);
	} else {
		__kfree_skb(skb);
	}
}
EXPORT_SYMBOL(kfree_skb_partial);

// ---- copies and clones ----

extern "C" void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	__copy_skb_header(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}
EXPORT_SYMBOL(copy_skb_header);

extern "C" struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	skb_release_all(dst);
	return __skb_clone(dst, src);
}
EXPORT_SYMBOL(skb_morph);

extern "C" struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (skb_orphan_frags(skb, gfp_mask))
		return nullptr;
	struct sk_buff *n;
	auto *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	if (skb->fclone == SKB_FCLONE_ORIG && fclones->skb2.fclone == SKB_FCLONE_UNAVAILABLE) {
		n = &fclones->skb2;
		memset(n, 0, sizeof(*n));
		n->fclone = SKB_FCLONE_CLONE;
		atomic_inc(&fclones->fclone_ref);
	} else {
		n = static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_head_cache, gfp_mask));
		if (!n)
			return nullptr;
		memset(n, 0, sizeof(*n));
		n->fclone = SKB_FCLONE_UNAVAILABLE;
	}
	return __skb_clone(n, skb);
}
EXPORT_SYMBOL(skb_clone);

extern "C" void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start = static_cast<u16>(skb->csum_start + off);
	skb->transport_header = static_cast<u16>(skb->transport_header + off);
	skb->network_header = static_cast<u16>(skb->network_header + off);
	if (skb_mac_header_was_set(skb))
		skb->mac_header = static_cast<u16>(skb->mac_header + off);
	skb->inner_transport_header = static_cast<u16>(skb->inner_transport_header + off);
	skb->inner_network_header = static_cast<u16>(skb->inner_network_header + off);
	skb->inner_mac_header = static_cast<u16>(skb->inner_mac_header + off);
}

extern "C" void skb_clone_fraglist(struct sk_buff *skb)
{
	for (struct sk_buff *list = skb_shinfo(skb)->frag_list; list; list = list->next)
		skb_get(list);
}

extern "C" struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	const int headerlen = static_cast<int>(skb_headroom(skb));
	const unsigned int size = skb_end_offset(skb) + skb->data_len;
	struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb), -1);
	if (!n)
		return nullptr;
	skb_reserve(n, static_cast<unsigned int>(headerlen));
	skb_put(n, skb->len);
	BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + static_cast<int>(skb->len)));
	copy_skb_header(n, skb);
	return n;
}
EXPORT_SYMBOL(skb_copy);

extern "C" struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
					   gfp_t gfp_mask)
{
	if (newheadroom < 0 || newtailroom < 0)
		return nullptr;
	struct sk_buff *n = __alloc_skb(static_cast<unsigned int>(newheadroom + newtailroom) + skb->len, gfp_mask,
					skb_alloc_rx_flag(skb), -1);
	if (!n)
		return nullptr;
	const int oldheadroom = static_cast<int>(skb_headroom(skb));
	skb_reserve(n, static_cast<unsigned int>(newheadroom));
	skb_put(n, skb->len);
	int head_copy_len = oldheadroom, head_copy_off = 0;
	if (newheadroom <= head_copy_len)
		head_copy_len = newheadroom;
	else
		head_copy_off = newheadroom - head_copy_len;
	BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off,
			     static_cast<int>(skb->len) + head_copy_len));
	copy_skb_header(n, skb);
	skb_headers_offset_update(n, static_cast<s16>(newheadroom - oldheadroom));
	return n;
}
EXPORT_SYMBOL(skb_copy_expand);

extern "C" struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
	const unsigned int size = skb_headlen(skb) + static_cast<unsigned int>(headroom);
	const int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
	struct sk_buff *n = __alloc_skb(size, gfp_mask, flags, -1);
	if (!n)
		return nullptr;
	skb_reserve(n, static_cast<unsigned int>(headroom));
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, skb_headlen(skb));
	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;
	if (skb_shinfo(skb)->nr_frags) {
		if (skb_orphan_frags(skb, gfp_mask)) {
			kfree_skb(n);
			return nullptr;
		}
		int i = 0;
		for (; i < skb_shinfo(skb)->nr_frags; i++) {
			skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
			skb_frag_ref(skb, i);
		}
		skb_shinfo(n)->nr_frags = static_cast<u8>(i);
	}
	if (skb_has_frag_list(skb)) {
		skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
		skb_clone_fraglist(n);
	}
	copy_skb_header(n, skb);
	return n;
}
EXPORT_SYMBOL(__pskb_copy_fclone);

extern "C" struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	const int delta = static_cast<int>(headroom) - static_cast<int>(skb_headroom(skb));
	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);
	struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2 && pskb_expand_head(skb2, static_cast<int>(skb_data_align(static_cast<unsigned int>(delta))), 0,
				     GFP_ATOMIC)) {
		kfree_skb(skb2);
		skb2 = nullptr;
	}
	return skb2;
}
EXPORT_SYMBOL(skb_realloc_headroom);

extern "C" int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	const int num_frags = shinfo->nr_frags;
	struct page *pages[MAX_SKB_FRAGS];
	for (int i = 0; i < num_frags; i++) {
		pages[i] = alloc_page(gfp_mask);
		if (!pages[i]) {
			// Nothing changes: the user-memory fragments stay.
			while (i--)
				put_page(pages[i]);
			return -ENOMEM;
		}
		memcpy(page_address(pages[i]), frag_address(&shinfo->frags[i]), shinfo->frags[i].size);
	}
	for (int i = 0; i < num_frags; i++)
		skb_frag_unref(skb, i);
	auto *uarg = static_cast<struct ubuf_info *>(shinfo->destructor_arg);
	if (uarg && uarg->callback)
		uarg->callback(uarg, false);
	for (int i = num_frags - 1; i >= 0; i--) {
		shinfo->frags[i].page = pages[i];
		shinfo->frags[i].page_offset = 0;
	}
	shinfo->tx_flags &= static_cast<u8>(~SKBTX_DEV_ZEROCOPY);
	return 0;
}
EXPORT_SYMBOL(skb_copy_ubufs);

extern "C" void skb_tx_error(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (!(shinfo->tx_flags & SKBTX_DEV_ZEROCOPY))
		return;
	auto *uarg = static_cast<struct ubuf_info *>(shinfo->destructor_arg);
	if (uarg && uarg->callback)
		uarg->callback(uarg, false);
	shinfo->tx_flags &= static_cast<u8>(~SKBTX_DEV_ZEROCOPY);
}
EXPORT_SYMBOL(skb_tx_error);

// ---- the data window ----

extern "C" unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
	if (tail != skb) {
		skb->data_len += static_cast<unsigned int>(len);
		skb->len += static_cast<unsigned int>(len);
	}
	return skb_put(tail, static_cast<unsigned int>(len));
}
EXPORT_SYMBOL(pskb_put);

// len must be checked against skb->len by the caller: more stops the
// machine.
extern "C" unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(len > skb->len);
	skb->len -= len;
	BUG_ON(skb->len < skb->data_len);
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb->data, static_cast<int>(len), 0));
	skb->data += len;
	return skb->data;
}
EXPORT_SYMBOL(skb_pull_rcsum);

extern "C" void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	if (WARN_ON(skb->data_len))
		return;
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}
EXPORT_SYMBOL(skb_trim);

extern "C" int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));
	if (ntail < 0 && static_cast<unsigned int>(-ntail) > skb->end - skb->tail)
		return -EINVAL;
	const bool cloned = skb_cloned(skb);
	// User-memory fragments are replaced before the shared information is
	// copied, so the copy holds the kernel pages the references go to.
	if (cloned && skb_orphan_frags(skb, gfp_mask))
		return -ENOMEM;
	const unsigned long want =
		skb_data_align(static_cast<unsigned int>(static_cast<long>(nhead) + skb_end_offset(skb) + ntail)) +
		SHINFO_ROOM;
	if (want > 0x7fffffffUL)
		return -ENOMEM;
	auto *data = static_cast<u8 *>(kmalloc(want, gfp_mask | GFP_NOWARN));
	if (!data)
		return -ENOMEM;
	const unsigned int size = static_cast<unsigned int>(ksize(data)) - SHINFO_ROOM;
	memcpy(data + nhead, skb->head, skb->tail);
	memcpy(data + size, skb_shinfo(skb),
	       __builtin_offsetof(struct skb_shared_info, frags) + skb_shinfo(skb)->nr_frags * sizeof(skb_frag_t));
	if (cloned) {
		// The old area stays with its other holders: take our own
		// references on what the copy points to.
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			skb_frag_ref(skb, i);
		if (skb_has_frag_list(skb))
			skb_clone_fraglist(skb);
		skb_release_data(skb);
	} else {
		skb_free_head(skb);
	}
	const long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->head_frag = 0;
	skb->data += off;
	skb->end = size;
	skb->tail += static_cast<unsigned int>(nhead);
	skb_headers_offset_update(skb, nhead);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

extern "C" int skb_pad(struct sk_buff *skb, int pad)
{
	if (pad < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
		return 0;
	}
	const int ntail = static_cast<int>(skb->data_len) + pad - static_cast<int>(skb->end - skb->tail);
	if (skb_cloned(skb) || ntail > 0) {
		if (int err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC)) {
			kfree_skb(skb);
			return err;
		}
	}
	if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, static_cast<int>(skb->data_len))) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
	return 0;
}
EXPORT_SYMBOL(skb_pad);

namespace skbuff_internal {

// Drops eat bytes from the front of skb's page fragments: the fragments
// eaten whole are released, the first one kept starts later. The caller
// moves the buffer's lengths.
void skb_eat_frags(struct sk_buff *skb, int eat)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int k = 0;
	for (int i = 0; i < shinfo->nr_frags; i++) {
		const int size = static_cast<int>(skb_frag_size(&shinfo->frags[i]));
		if (size <= eat) {
			skb_frag_unref(skb, i);
			eat -= size;
		} else {
			shinfo->frags[k] = shinfo->frags[i];
			if (eat) {
				shinfo->frags[k].page_offset += static_cast<u32>(eat);
				shinfo->frags[k].size -= static_cast<u32>(eat);
				eat = 0;
			}
			k++;
		}
	}
	shinfo->nr_frags = static_cast<u8>(k);
}

} // namespace skbuff_internal

extern "C" unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (delta < 0 || static_cast<unsigned int>(delta) > skb->data_len)
		return nullptr;
	const long eat_room = static_cast<long>(skb->tail) + delta - static_cast<long>(skb->end);
	if (eat_room > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat_room > 0 ? static_cast<int>(eat_room) + 128 : 0, GFP_ATOMIC))
			return nullptr;
		shinfo = skb_shinfo(skb);
	}
	BUG_ON(skb_copy_bits(skb, static_cast<int>(skb_headlen(skb)), skb_tail_pointer(skb), delta));

	int eat = delta;
	for (int i = 0; i < shinfo->nr_frags; i++)
		eat -= static_cast<int>(shinfo->frags[i].size);
	if (eat > 0 && shinfo->frag_list) {
		// The rest comes from the chain: whole buffers are eaten, the
		// first longer one is pulled in place (or through a clone when
		// others hold it).
		struct sk_buff *insp = nullptr, *list = shinfo->frag_list, *clone = nullptr;
		do {
			BUG_ON(!list);
			if (list->len <= static_cast<unsigned int>(eat)) {
				eat -= static_cast<int>(list->len);
				list = list->next;
				insp = list;
			} else {
				if (skb_shared(list)) {
					clone = skb_clone(list, GFP_ATOMIC);
					if (!clone)
						return nullptr;
					insp = list->next;
					list = clone;
				} else {
					insp = list;
				}
				if (!pskb_pull(list, static_cast<unsigned int>(eat))) {
					kfree_skb(clone);
					return nullptr;
				}
				break;
			}
		} while (eat);
		while ((list = shinfo->frag_list) != insp) {
			shinfo->frag_list = list->next;
			kfree_skb(list);
		}
		if (clone) {
			clone->next = list;
			shinfo->frag_list = clone;
		}
	}

	skb_eat_frags(skb, delta);
	skb->tail += static_cast<unsigned int>(delta);
	skb->data_len -= static_cast<unsigned int>(delta);
	return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

extern "C" int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb_cloned(skb)) {
		if (int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return err;
	}
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	const int nfrags = shinfo->nr_frags;
	unsigned int offset = skb_headlen(skb);
	// Keeps the first keep fragments and drops the rest and the chain.
	auto drop_pages = [&](int keep) {
		shinfo->nr_frags = static_cast<u8>(keep);
		for (int i = keep; i < nfrags; i++)
			skb_frag_unref(skb, i);
		if (shinfo->frag_list)
			skb_drop_list(&shinfo->frag_list);
	};
	bool done = false;
	if (offset >= len) {
		drop_pages(0);
		done = true;
	}
	for (int i = 0; !done && i < nfrags; i++) {
		const unsigned int end = offset + shinfo->frags[i].size;
		if (end < len) {
			offset = end;
			continue;
		}
		shinfo->frags[i].size = len - offset;
		drop_pages(i + 1);
		done = true;
	}
	for (struct sk_buff **fragp = &shinfo->frag_list; !done && *fragp; fragp = &(*fragp)->next) {
		struct sk_buff *frag = *fragp;
		const unsigned int end = offset + frag->len;
		if (skb_shared(frag)) {
			struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
			if (!nfrag)
				return -ENOMEM;
			nfrag->next = frag->next;
			consume_skb(frag);
			frag = nfrag;
			*fragp = frag;
		}
		if (end < len) {
			offset = end;
			continue;
		}
		if (end > len) {
			if (int err = pskb_trim(frag, len - offset))
				return err;
		}
		if (frag->next)
			skb_drop_list(&frag->next);
		done = true;
	}
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, len);
	}
	return 0;
}
EXPORT_SYMBOL(___pskb_trim);

// ---- queues ----

static struct sk_buff *queue_head(struct sk_buff_head *list)
{
	return reinterpret_cast<struct sk_buff *>(list);
}

static void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
			 struct sk_buff_head *list)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = newsk;
	prev->next = newsk;
	list->qlen++;
}

extern "C" void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	list->next = list->prev = queue_head(list);
	list->qlen = 0;
}
EXPORT_SYMBOL(skb_queue_head_init);

extern "C" void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_insert(newsk, list->prev, queue_head(list), list);
}
EXPORT_SYMBOL(__skb_queue_tail);

extern "C" void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_insert(newsk, queue_head(list), list->next, list);
}
EXPORT_SYMBOL(__skb_queue_head);

extern "C" void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	list->qlen--;
	struct sk_buff *next = skb->next;
	struct sk_buff *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
EXPORT_SYMBOL(__skb_unlink);

// Takes the buffer at one end of the queue off it, or nullptr when empty.
template <bool Tail> static struct sk_buff *skb_dequeue_end(struct sk_buff_head *list)
{
	struct sk_buff *skb = Tail ? skb_peek_tail(list) : skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}

extern "C" struct sk_buff *__skb_dequeue(struct sk_buff_head *list) { return skb_dequeue_end<false>(list); }
EXPORT_SYMBOL(__skb_dequeue);

extern "C" struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list) { return skb_dequeue_end<true>(list); }
EXPORT_SYMBOL(__skb_dequeue_tail);

// The queue lock is taken with interrupts saved: the lock guards a queue
// any context may append to.
extern "C" void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_queue_tail(list, newsk);
}
EXPORT_SYMBOL(skb_queue_tail);

extern "C" void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_queue_head(list, newsk);
}
EXPORT_SYMBOL(skb_queue_head);

extern "C" struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	return __skb_dequeue(list);
}
EXPORT_SYMBOL(skb_dequeue);

extern "C" struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	return __skb_dequeue_tail(list);
}
EXPORT_SYMBOL(skb_dequeue_tail);

extern "C" void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_unlink(skb, list);
}
EXPORT_SYMBOL(skb_unlink);

extern "C" void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_insert(newsk, old, old->next, list);
}
EXPORT_SYMBOL(skb_append);

extern "C" void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_insert(newsk, old->prev, old, list);
}
EXPORT_SYMBOL(skb_insert);

extern "C" void skb_queue_purge(struct sk_buff_head *list)
{
	while (struct sk_buff *skb = skb_dequeue(list))
		kfree_skb(skb);
}
EXPORT_SYMBOL(skb_queue_purge);

// ---- content access ----

namespace {

// Walks the bytes [offset, offset + len) of a packet in order: the linear
// part, the page fragments, then the chained buffers, each of which the
// visitor takes whole (most walk it in turn). Every step is told its
// position from the start of the walk. Returns the bytes the packet did not
// hold (0 when it held them all), or -1 when the visitor refused a chained
// buffer.
template <typename Skb, typename Visitor>
int walk_segments(Skb *skb, int offset, int len, Visitor &visitor)
{
	int start = static_cast<int>(skb_headlen(skb));
	int copy = start - offset;
	int pos = 0;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		visitor.linear(skb->data + offset, copy, pos);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos = copy;
	}
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		const skb_frag_t *frag = &shinfo->frags[i];
		WARN_ON(start > offset + len);
		const int end = start + static_cast<int>(frag->size);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			visitor.fragment(frag, offset - start, copy, pos);
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (Skb *frag_iter = shinfo->frag_list; frag_iter; frag_iter = frag_iter->next) {
		WARN_ON(start > offset + len);
		const int end = start + static_cast<int>(frag_iter->len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (!visitor.chained(frag_iter, offset - start, copy, pos))
				return -1;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len;
}

// Copy and store share one walk; Store writes into the packet.
template <bool Store>
int copy_or_store_bits(const struct sk_buff *skb, int offset, u8 *buf, int len)
{
	if (len < 0 || offset > static_cast<int>(skb->len) - len)
		return -EFAULT;
	if (offset < -static_cast<int>(skb_headroom(skb)))
		return -EFAULT;
	struct Visitor {
		u8 *buf;
		void bytes(u8 *packet, int copy, int pos) const
		{
			if constexpr (Store)
				memcpy(packet, buf + pos, static_cast<size_t>(copy));
			else
				memcpy(buf + pos, packet, static_cast<size_t>(copy));
		}
		void linear(const unsigned char *data, int copy, int pos) const
		{
			bytes(const_cast<u8 *>(data), copy, pos);
		}
		void fragment(const skb_frag_t *frag, int at, int copy, int pos) const
		{
			bytes(const_cast<u8 *>(frag_address(frag)) + at, copy, pos);
		}
		bool chained(const struct sk_buff *chained_skb, int at, int copy, int pos) const
		{
			return copy_or_store_bits<Store>(chained_skb, at, buf + pos, copy) == 0;
		}
	} visitor{buf};
	return walk_segments(skb, offset, len, visitor) ? -EFAULT : 0;
}

} // namespace

extern "C" int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	return copy_or_store_bits<false>(skb, offset, static_cast<u8 *>(to), len);
}
EXPORT_SYMBOL(skb_copy_bits);

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	const unsigned int head = skb_headlen(skb);
	if (start > head || static_cast<unsigned int>(start) + off + 2 > head) {
		printk_ratelimited(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, head);
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_headroom(skb) + start);
	skb->csum_offset = off;
	skb_set_transport_header(skb, start);
	return true;
}
EXPORT_SYMBOL(skb_partial_csum_set);

extern "C" int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	return copy_or_store_bits<true>(skb, offset, static_cast<u8 *>(const_cast<void *>(from)), len);
}
EXPORT_SYMBOL(skb_store_bits);

// The range must lie inside the data: a caller's error stops the machine.
extern "C" __wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
				 const struct skb_checksum_ops *ops)
{
	BUG_ON(offset < 0 || len < 0 || offset > static_cast<int>(skb->len) - len);
	struct Visitor {
		__wsum csum;
		const struct skb_checksum_ops *ops;
		void linear(const unsigned char *data, int copy, int) { csum = ops->update(data, copy, csum); }
		void fragment(const skb_frag_t *frag, int at, int copy, int pos)
		{
			csum = ops->combine(csum, ops->update(frag_address(frag) + at, copy, 0), pos, copy);
		}
		bool chained(const struct sk_buff *chained_skb, int at, int copy, int pos)
		{
			csum = ops->combine(csum, __skb_checksum(chained_skb, at, copy, 0, ops), pos, copy);
			return true;
		}
	} visitor{csum, ops};
	const int unwalked = walk_segments(skb, offset, len, visitor);
	BUG_ON(unwalked);
	return visitor.csum;
}
EXPORT_SYMBOL(__skb_checksum);

extern "C" __wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}
EXPORT_SYMBOL(skb_checksum);

// Running out of bytes is a caller's error that stops the machine.
extern "C" __wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum)
{
	BUG_ON(offset < 0 || len < 0 || offset > static_cast<int>(skb->len) - len);
	struct Visitor {
		u8 *to;
		__wsum csum;
		void linear(const unsigned char *data, int copy, int pos)
		{
			csum = csum_partial_copy_nocheck(data, to + pos, copy, csum);
		}
		void fragment(const skb_frag_t *frag, int at, int copy, int pos)
		{
			const __wsum csum2 = csum_partial_copy_nocheck(frag_address(frag) + at, to + pos, copy, 0);
			csum = csum_block_add(csum, csum2, pos);
		}
		bool chained(const struct sk_buff *chained_skb, int at, int copy, int pos)
		{
			csum = csum_block_add(csum, skb_copy_and_csum_bits(chained_skb, at, to + pos, copy, 0), pos);
			return true;
		}
	} visitor{to, csum};
	const int unwalked = walk_segments(skb, offset, len, visitor);
	BUG_ON(unwalked);
	return visitor.csum;
}
EXPORT_SYMBOL(skb_copy_and_csum_bits);

extern "C" void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	unsigned int csstart;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		csstart = skb->csum_start - skb_headroom(skb);
		BUG_ON(csstart > skb_headlen(skb));
	} else {
		csstart = skb_headlen(skb);
	}
	memcpy(to, skb->data, csstart);
	__wsum csum = 0;
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, static_cast<int>(csstart), to + csstart,
					      static_cast<int>(skb->len - csstart), 0);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		const __sum16 folded = csum_fold(csum);
		memcpy(to + csstart + skb->csum_offset, &folded, sizeof(folded));
	}
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);

extern "C" void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to,
				     struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

// Pages have a permanent kernel mapping here, so "mapping" a fragment is
// only remembering which one is in use.
extern "C" unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	const unsigned int abs_offset = consumed + st->lower_offset;
	if (abs_offset >= st->upper_offset) {
		st->frag_data = nullptr;
		return 0;
	}
	for (;;) {
		unsigned int block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
		if (abs_offset < block_limit && !st->frag_data) {
			*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		if (st->frag_idx == 0 && !st->frag_data)
			st->stepped_offset += skb_headlen(st->cur_skb);
		const struct skb_shared_info *shinfo = skb_shinfo(st->cur_skb);
		while (st->frag_idx < shinfo->nr_frags) {
			const skb_frag_t *frag = &shinfo->frags[st->frag_idx];
			block_limit = frag->size + st->stepped_offset;
			if (abs_offset < block_limit) {
				if (!st->frag_data)
					st->frag_data = static_cast<u8 *>(page_address(frag->page));
				*data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
				return block_limit - abs_offset;
			}
			st->frag_data = nullptr;
			st->frag_idx++;
			st->stepped_offset += frag->size;
		}
		st->frag_data = nullptr;
		if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
			st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
			st->frag_idx = 0;
		} else if (st->cur_skb->next) {
			st->cur_skb = st->cur_skb->next;
			st->frag_idx = 0;
		} else {
			return 0;
		}
	}
}
EXPORT_SYMBOL(skb_seq_read);

extern "C" void skb_abort_seq_read(struct skb_seq_state *st)
{
	st->frag_data = nullptr;
}
EXPORT_SYMBOL(skb_abort_seq_read);

namespace {

int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	struct Visitor {
		struct scatterlist *sg;
		int elt;
		void linear(unsigned char *data, int copy, int)
		{
			sg_set_buf(&sg[elt++], data, static_cast<unsigned int>(copy));
		}
		void fragment(const skb_frag_t *frag, int at, int copy, int)
		{
			sg_set_page(&sg[elt++], frag->page, static_cast<unsigned int>(copy),
				    frag->page_offset + static_cast<unsigned int>(at));
		}
		bool chained(struct sk_buff *chained_skb, int at, int copy, int)
		{
			elt += __skb_to_sgvec(chained_skb, sg + elt, at, copy);
			return true;
		}
	} visitor{sg, 0};
	const int unwalked = walk_segments(skb, offset, len, visitor);
	BUG_ON(unwalked);
	return visitor.elt;
}

} // namespace

extern "C" int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len);
}
EXPORT_SYMBOL(skb_to_sgvec_nomark);

extern "C" int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	const int nsg = __skb_to_sgvec(skb, sg, offset, len);
	if (nsg)
		sg_mark_end(&sg[nsg - 1]);
	return nsg;
}
EXPORT_SYMBOL(skb_to_sgvec);

extern "C" int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	if (skb_cloned(skb) || skb_shinfo(skb)->nr_frags) {
		int pagelen = 0;
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			pagelen += static_cast<int>(skb_shinfo(skb)->frags[i].size);
		if (!__pskb_pull_tail(skb, pagelen))
			return -ENOMEM;
	}
	if (!skb_has_frag_list(skb)) {
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}
	int elt = 1;
	bool copyflag = false;
	struct sk_buff **lp = &skb_shinfo(skb)->frag_list;
	struct sk_buff *skb1;
	while ((skb1 = *lp) != nullptr) {
		if (skb_shared(skb1))
			copyflag = true;
		int ntail = 0;
		if (tailbits > 0 && !skb1->next &&
		    (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
			ntail = tailbits + 128;
		if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
			struct sk_buff *skb2 =
				ntail ? skb_copy_expand(skb1, static_cast<int>(skb_headroom(skb1)), ntail, GFP_ATOMIC)
				      : skb_copy(skb1, GFP_ATOMIC);
			if (!skb2)
				return -ENOMEM;
			if (skb1->sk)
				skb_set_owner_w(skb2, skb1->sk);
			skb2->next = skb1->next;
			*lp = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		lp = &skb1->next;
	}
	return elt;
}
EXPORT_SYMBOL(skb_cow_data);

namespace {

struct skb_seq_state *ts_skb_cb(struct ts_state *state)
{
	static_assert(sizeof(struct skb_seq_state) <= sizeof(state->cb));
	return reinterpret_cast<struct skb_seq_state *>(state->cb);
}

unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *,
				   struct ts_state *state)
{
	return skb_seq_read(offset, text, ts_skb_cb(state));
}

void skb_ts_finish(struct ts_config *, struct ts_state *state)
{
	skb_abort_seq_read(ts_skb_cb(state));
}

} // namespace

extern "C" unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to,
				      struct ts_config *config, struct ts_state *state)
{
	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, ts_skb_cb(state));
	const unsigned int ret = textsearch_find(config, state);
	return ret <= to - from ? ret : ~0U;
}
EXPORT_SYMBOL(skb_find_text);

extern "C" unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
	unsigned int hlen = 0;
	if (!from->head_frag || skb_headlen(from) < SMP_CACHE_BYTES ||
	    skb_shinfo(from)->nr_frags >= static_cast<int>(MAX_SKB_FRAGS))
		hlen = skb_headlen(from);
	if (skb_has_frag_list(from))
		hlen = from->len;
	return hlen;
}
EXPORT_SYMBOL(skb_zerocopy_headlen);

// len must not exceed from->len: the caller measures it against the
// source (skb_zerocopy_headlen gives hlen).
extern "C" int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
	BUG_ON(!from->head_frag && !hlen);
	if (len <= skb_tailroom(to))
		return skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(len)), len);
	int plen = 0, j = 0;
	if (hlen) {
		if (int ret = skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(hlen)), hlen))
			return ret;
		len -= hlen;
	} else {
		plen = static_cast<int>(skb_headlen(from)) < len ? static_cast<int>(skb_headlen(from)) : len;
		if (plen) {
			// The source's head is shared as the first fragment.
			struct page *page = compound_head(virt_to_page(from->head));
			skb_frag_t *frag = &skb_shinfo(to)->frags[0];
			frag->page = page;
			frag->page_offset = static_cast<u32>(from->data - static_cast<u8 *>(page_address(page)));
			frag->size = static_cast<u32>(plen);
			get_page(page);
			j = 1;
			len -= plen;
		}
	}
	to->truesize += static_cast<unsigned int>(len + plen);
	to->len += static_cast<unsigned int>(len + plen);
	to->data_len += static_cast<unsigned int>(len + plen);
	if (skb_orphan_frags(from, GFP_ATOMIC)) {
		skb_tx_error(from);
		return -ENOMEM;
	}
	for (int i = 0; i < skb_shinfo(from)->nr_frags && len; i++) {
		skb_frag_t *frag = &skb_shinfo(to)->frags[j];
		*frag = skb_shinfo(from)->frags[i];
		if (static_cast<int>(frag->size) > len)
			frag->size = static_cast<u32>(len);
		len -= static_cast<int>(frag->size);
		get_page(compound_head(frag->page));
		j++;
	}
	skb_shinfo(to)->nr_frags = static_cast<u8>(j);
	return 0;
}
EXPORT_SYMBOL(skb_zerocopy);

extern "C" void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
	printk_ratelimited(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
			   skb->dev ? skb->dev->name : "");
}
EXPORT_SYMBOL(__skb_warn_lro_forwarding);

extern "C" struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	if (skb_has_vlan_tag(skb))
		return skb;
	skb = skb_make_private(skb);
	if (!skb)
		return nullptr;
	if (!pskb_may_pull(skb, VLAN_HLEN)) {
		kfree_skb(skb);
		return nullptr;
	}
	// The tag: control field, then the type it encloses.
	u16 tag[2];
	memcpy(tag, skb->data, sizeof(tag));
	skb->vlan_proto = skb->protocol;
	skb->vlan_tci = static_cast<u16>(ntohs(tag[0]) | VLAN_TAG_PRESENT);
	skb_pull_rcsum(skb, VLAN_HLEN);
	if (ntohs(tag[1]) >= ETH_P_802_3_MIN) {
		skb->protocol = tag[1];
	} else {
		// A length field: raw 802.3 (IPX) starts with 0xFFFF, else 802.2.
		u16 next = 0;
		const bool raw = skb->len >= 2 && !skb_copy_bits(skb, 0, &next, sizeof(next)) && next == 0xFFFF;
		skb->protocol = htons(raw ? ETH_P_802_3 : ETH_P_802_2);
	}
	// The addresses move up over the tag's old place.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		kfree_skb(skb);
		return nullptr;
	}
	memmove(skb->data - ETH_HLEN, skb->data - ETH_HLEN - VLAN_HLEN, 2 * ETH_ALEN);
	skb->mac_header += VLAN_HLEN;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;
}
EXPORT_SYMBOL(skb_vlan_untag);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_consume_skb,
	&__tracepoint_kfree_skb,
	&__tracepoint_skb_copy_datagram_iovec,
};
