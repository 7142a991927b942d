// What the packet-buffer files share: skbuff.cpp (allocation, release,
// clones and copies, the data window, queues, content access) and
// skbuff_segment.cpp (merging, splitting, shifting, I/O vector copies and
// software segmentation).
#pragma once

#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/skbuff.h>

namespace skbuff_internal {

// The cache line every area size is rounded to.
inline constexpr unsigned int SMP_CACHE_BYTES = 64;
constexpr unsigned int skb_data_align(unsigned int x)
{
	return (x + SMP_CACHE_BYTES - 1) & ~(SMP_CACHE_BYTES - 1);
}
// S: the shared information's room after the usable area.
inline constexpr unsigned int SHINFO_ROOM = skb_data_align(sizeof(struct skb_shared_info));
// R: the record's rounded size.
inline constexpr unsigned int RECORD_ROOM = skb_data_align(sizeof(struct sk_buff));
// The charge of a buffer whose usable area is end bytes.
constexpr unsigned int skb_truesize(unsigned int end)
{
	return end + RECORD_ROOM + SHINFO_ROOM;
}
// The reference count preset on a fragment page, handed out one by one.
inline constexpr int NETDEV_PAGECNT_MAX_BIAS = 32768;
inline constexpr unsigned int NETDEV_FRAG_PAGE_MAX_ORDER = 3;

// A clone pair: the parent, its companion and how many of the two live.
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	atomic_t fclone_ref;
};

inline void skb_frag_ref(struct sk_buff *skb, int i)
{
	get_page(compound_head(skb_shinfo(skb)->frags[i].page));
}

inline unsigned int skb_end_offset(const struct sk_buff *skb)
{
	return skb->end;
}

inline int skb_alloc_rx_flag(const struct sk_buff *skb)
{
	return skb->pfmemalloc ? SKB_ALLOC_RX : 0;
}

inline void skb_set_tail_pointer(struct sk_buff *skb, unsigned int offset)
{
	skb->tail = static_cast<sk_buff_data_t>(skb->data - skb->head) + offset;
}

// The header fields a copy or clone takes from old.
void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
// Drops eat bytes from the front of skb's page fragments.
void skb_eat_frags(struct sk_buff *skb, int eat);
// Copies the bytes [offset, offset + len) of skb, which holds them all,
// straight from its linear part, page fragments and chained buffers into
// the vector from to_offset bytes into it, leaving the vector as it is: 0
// or -EFAULT at the first failed user copy.
int copy_bits_to_iovec(const struct sk_buff *skb, int offset, const struct iovec *to, int to_offset, int len);

} // namespace skbuff_internal
