// Packet buffers, in the form the netlink attribute writers need: a linear
// data area with room at its tail.
//
// The packet-buffer layer proper (allocation, cloning, paged data, queues)
// grows this record; the fields here keep their meaning.
#pragma once

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>
#include <varno/ktime.h>
#include <varno/mm_types.h>
#include <varno/types.h>
#include <asm/checksum.h>

struct sock;
struct sec_path;
struct pipe_inode_info;
struct iovec;
struct net_device;

// Offsets from `head`, as on every 64-bit machine.
typedef unsigned int sk_buff_data_t;

// Page fragments a buffer's data may continue in, and the most of them.
constexpr unsigned int MAX_SKB_FRAGS = 17;

struct skb_frag_struct {
	struct page *page;  // holds one page reference (on the compound head)
	u32 page_offset;
	u32 size;
};
typedef struct skb_frag_struct skb_frag_t;

struct skb_shared_hwtstamps {
	ktime_t hwtstamp;
	ktime_t syststamp;
};

// The owner of user-memory fragments (zero-copy transmit): told once
// whether the pages were sent from in place.
struct ubuf_info {
	void (*callback)(struct ubuf_info *uarg, bool zerocopy_success);
	void *ctx;
	unsigned long desc;
};

// Bits of skb_shared_info::tx_flags.
enum : u8 {
	SKBTX_HW_TSTAMP = 1,
	SKBTX_SW_TSTAMP = 2,
	SKBTX_IN_PROGRESS = 4,
	SKBTX_DEV_ZEROCOPY = 8,
	SKBTX_WIFI_STATUS = 16,
	SKBTX_SHARED_FRAG = 32,
};

// Bits of skb_shared_info::gso_type.
enum : u16 {
	SKB_GSO_TCPV4 = 1,
	SKB_GSO_UDP = 2,
	SKB_GSO_DODGY = 4,
	SKB_GSO_TCP_ECN = 8,
	SKB_GSO_TCPV6 = 16,
	SKB_GSO_FCOE = 32,
	SKB_GSO_GRE = 64,
	SKB_GSO_GRE_CSUM = 128,
	SKB_GSO_IPIP = 256,
	SKB_GSO_SIT = 512,
	SKB_GSO_UDP_TUNNEL = 1024,
	SKB_GSO_UDP_TUNNEL_CSUM = 2048,
	SKB_GSO_MPLS = 4096,
};

// What follows the usable data area: the data beyond the linear part,
// shared by every buffer that shares the area.
struct skb_shared_info {
	u8 nr_frags;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;
	struct sk_buff *frag_list;  // further buffers, linked by next
	struct skb_shared_hwtstamps hwtstamps;
	u32 ip6_frag_id;
	// Low 16 bits: holders of the whole area; high 16 bits: holders that
	// touch only the payload (nohdr).
	atomic_t dataref;
	void *destructor_arg;  // the ubuf_info while SKBTX_DEV_ZEROCOPY
	skb_frag_t frags[MAX_SKB_FRAGS];
};
constexpr int SKB_DATAREF_SHIFT = 16;
constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

// Checksum states (sk_buff::ip_summed).
enum : u8 {
	CHECKSUM_NONE = 0,
	CHECKSUM_UNNECESSARY = 1,
	CHECKSUM_COMPLETE = 2,
	CHECKSUM_PARTIAL = 3,
};

// Clone-pair states (sk_buff::fclone).
enum : u8 {
	SKB_FCLONE_UNAVAILABLE = 0,
	SKB_FCLONE_ORIG = 1,
	SKB_FCLONE_CLONE = 2,
};

// Flags of __alloc_skb.
constexpr int SKB_ALLOC_FCLONE = 0x01;
constexpr int SKB_ALLOC_RX = 0x02;

// The descriptor of a packet. The data area (head .. head + end) holds the
// headroom, the linear data (data .. head + tail) and the tailroom, and is
// followed by the skb_shared_info. Invariants: len = headlen + data_len;
// data_len = the fragments' sizes + the chained buffers' len; head <= data
// <= head + tail <= head + end. Only a buffer neither shared (users 1) nor
// cloned may be written in place.
struct sk_buff {
	// Queue links, under the queue's lock while queued; first, where a
	// queue head keeps its own (the head is linked into the ring as if it
	// were a buffer). Both null when unlinked.
	struct sk_buff *next;
	struct sk_buff *prev;

	union {
		ktime_t tstamp;
		struct {
			u32 stamp_us;
			u32 stamp_jiffies;
		} skb_mstamp;
	};

	// The socket charged for the buffer (see destructor), or NULL.
	struct sock *sk;
	// The device the buffer arrived on or leaves by; the holder keeps the
	// device alive (receive: the driver until the handler returns).
	struct net_device *dev;
	// Private to the layer that holds the buffer (the protocol's control
	// block); zeroed at allocation.
	alignas(8) char cb[48];
	// The destination entry (struct dst_entry) and, in bit 0, whether its
	// reference is not counted; see skb_dst() in varno/dst.h.
	unsigned long _skb_refdst;
	// The IPsec associations that took the packet in, shared between
	// clones; a counted reference.
	struct sec_path *sp;

	unsigned int len;       // bytes of data: linear, paged and chained
	unsigned int data_len;  // bytes outside the linear part; non-zero: not linear
	u16 mac_len;            // bytes of link header
	u16 hdr_len;            // in a clone: bytes of header it may write
	union {
		__wsum csum;  // CHECKSUM_COMPLETE: the sum of the data
		struct {
			u16 csum_start;   // CHECKSUM_PARTIAL: from head
			u16 csum_offset;  // from csum_start
		};
	};
	u32 priority;  // transmit priority, picks the discipline band

	u8 ignore_df : 1;
	u8 cloned : 1;     // the data area may be shared with other descriptors
	u8 ip_summed : 2;  // CHECKSUM_NONE ... CHECKSUM_PARTIAL
	u8 nohdr : 1;      // this holder touches only the payload
	u8 fclone : 2;     // SKB_FCLONE_UNAVAILABLE ... SKB_FCLONE_CLONE
	u8 peeked : 1;     // already seen by a peeking reader
	u8 pkt_type;       // PACKET_HOST ... PACKET_LOOPBACK
	u16 protocol;      // network order: the link layer's protocol

	// Runs when the head state is released; returns the charge to sk.
	void (*destructor)(struct sk_buff *skb);

	int skb_iif;  // index of the device of the current receive pass
	u32 hash;     // flow hash; 0: not computed
	u16 vlan_proto;
	u16 vlan_tci;  // 0x1000 set: a tag is present
	u16 tc_index;
	u16 tc_verd;
	u16 queue_mapping; // transmit: the queue index; receive: the queue + 1, 0 when not recorded

	u16 ndisc_nodetype : 2;
	u16 pfmemalloc : 1;  // the data came from emergency reserves
	u16 ooo_okay : 1;
	u16 l4_hash : 1;
	u16 wifi_acked_valid : 1;
	u16 wifi_acked : 1;
	u16 no_fcs : 1;
	u16 head_frag : 1;  // the area is part of a page, not a heap object
	u16 encapsulation : 1;
	u16 encap_hdr_csum : 1;
	u16 csum_valid : 1;
	u16 csum_complete_sw : 1;

	union {
		u32 napi_id;
		u32 dma_cookie;
	};
	u32 secmark;
	union {
		u32 mark;
		u32 dropcount;
		u32 reserved_tailroom;
	};

	u16 inner_protocol;
	// Offsets from head; mac_header ~0 while unset.
	u16 inner_transport_header;
	u16 inner_network_header;
	u16 inner_mac_header;
	u16 transport_header;
	u16 network_header;
	u16 mac_header;

	// Everything above tail is cleared at allocation; what follows is set
	// explicitly.
	sk_buff_data_t tail;  // end of the linear data
	sk_buff_data_t end;   // end of the usable area; the shared info follows
	unsigned char *head;  // start of the area
	unsigned char *data;  // start of the data
	// Bytes charged: the area, the record and the shared info.
	unsigned int truesize;
	atomic_t users;  // references to this descriptor
};

// Drops the packet's connection-tracking and bridge references before it
// is handed on as a new packet; no packet carries any in this system.
static inline void nf_reset(struct sk_buff *) {}

// A queue of buffers; the head is linked into the ring as if it were one.
struct sk_buff_head {
	struct sk_buff *next;  // under lock
	struct sk_buff *prev;  // under lock
	u32 qlen;              // under lock; read without it for estimates
	spinlock_t lock;
};
static_assert(__builtin_offsetof(struct sk_buff, next) == __builtin_offsetof(struct sk_buff_head, next));
static_assert(__builtin_offsetof(struct sk_buff, prev) == __builtin_offsetof(struct sk_buff_head, prev));

struct sg_table;
struct scatterlist;
struct ts_config;
struct ts_state;

// Where a sequential read stands (skb_prepare_seq_read, skb_seq_read).
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	u8 *frag_data;  // the fragment page in use, or NULL
};

// How a checksum is summed over a buffer: a run of bytes into a running
// sum, and a sub-sum joined at a position.
struct skb_checksum_ops {
	__wsum (*update)(const void *mem, int len, __wsum wsum);
	__wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

// The per-processor page-fragment cache of receive drivers.
struct netdev_alloc_cache {
	struct page_frag frag;
	// References on the page the cache still owns; each fragment handed
	// out takes one with it.
	unsigned int pagecnt_bias;
};

extern "C" {
// ---- allocation and release ----

// A buffer with at least size bytes of linear room (SKB_ALLOC_FCLONE: one
// of a clone pair), one user; NULL when memory is short.
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
// A linear buffer with room for size bytes, empty, one user; NULL when
// memory is short.
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority);
// A descriptor without a data area.
struct sk_buff *__alloc_skb_head(gfp_t priority, int node);
// Wraps a descriptor around an area the caller allocated (frag_size its
// whole size with the shared-info room; 0: a heap object). NULL when no
// descriptor could be had: the caller keeps the area then.
struct sk_buff *build_skb(void *data, unsigned int frag_size);
// A piece of this processor's fragment page, for build_skb.
void *netdev_alloc_frag(unsigned int fragsz);
// A receive buffer for dev with length bytes of room after 64 of headroom.
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);

// Drops one user; the last one releases the buffer. kfree_skb for a drop,
// consume_skb for the normal end of life. NULL is ignored.
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void skb_release_head_state(struct sk_buff *skb);
void skb_release_data(struct sk_buff *skb);
void skb_free_head(struct sk_buff *skb);
void skb_release_all(struct sk_buff *skb);
void skb_init(void);
[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]);

// ---- copies and clones ----
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
void skb_headers_offset_update(struct sk_buff *skb, int off);
void skb_clone_fraglist(struct sk_buff *skb);
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
// Gives a buffer kernel copies of the user pages it carries, if any.
int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask);
void skb_tx_error(struct sk_buff *skb);

// ---- the data window ----
unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
// Clears what must not follow a packet from one device's transmit into
// another's receive; xnet: the two lie in different namespaces.
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
// Transmit status reports on the sending socket's error queue: a clone
// stamped in software (hwtstamps null) or carrying the device's stamps,
// and the wireless acknowledgement of the buffer itself.
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);
// Partial-checksum state for a TCP or UDP packet over IPv4 or IPv6 from a
// virtual device, with the pseudo-header sum stored when recalculate:
// 0, -EPROTO or -ENOMEM.
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
void skb_trim(struct sk_buff *skb, unsigned int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
int skb_pad(struct sk_buff *skb, int pad);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);

// ---- queues ----
void skb_queue_head_init(struct sk_buff_head *list);
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *__skb_dequeue(struct sk_buff_head *list);
struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list);
void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);

// ---- content access ----
// Bytes [offset, offset + len) of the data, wherever they lie; offset may
// reach back into the headroom. 0 or -EFAULT.
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
// Marks the checksum of the transport header at start (from data) as to be
// completed at offset from there; false, with a rate-limited warning, when
// the field does not lie inside the linear part.
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
// Verifies a transport checksum in software: the folded sum of the whole
// packet and the pseudo-header sum in csum, 0 when good. The packet then
// holds its own sum (ip_summed complete) and csum_valid says the verdict.
__sum16 __skb_checksum_complete(struct sk_buff *skb);
// The same over the first len bytes, leaving csum and ip_summed alone.
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
// Offset of the first match in [from, to), or ~0U.
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config,
			   struct ts_state *state);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);
// Moves up to len bytes from offset into the pipe, fragments by page
// reference and the linear part copied into pages of its own;
// called with the owning socket's lock held, which it lets go while the
// pipe takes the pages. The bytes moved, 0 or a negative error.
int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int len,
		    unsigned int flags);

// ---- merging, splitting, shifting ----
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize);
// Copies length bytes from `from` (through getfrag, which takes the source
// offset and returns a negative number on a fault) into page fragments
// appended to skb, from the current task's send cache; charged to sk's send
// side. 0, -EMSGSIZE (fragments full), -ENOMEM (no page) or -EFAULT.
int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
			    void *from, int length);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
int skb_prepare_for_shift(struct sk_buff *skb);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);

// Copies len bytes from offset of the buffer's data into the iovec,
// consuming the vector as it goes. 0 or -EFAULT.
int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len);
// Copies len bytes into bytes the buffer already holds from offset on
// (linear part, fragments, chained buffers), from the vector starting
// from_offset bytes in; the vector is left as it was. 0 or -EFAULT.
int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct iovec *from, int from_offset,
				 int len);
}

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return reinterpret_cast<struct skb_shared_info *>(skb->head + skb->end);
}

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->end;
}

static inline unsigned int skb_frag_size(const skb_frag_t *frag)
{
	return frag->size;
}

// Sets fragment i to the page range and makes it the last one; the
// caller has taken the page reference and grows the lengths.
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
	frag->page = page;
	frag->page_offset = static_cast<u32>(off);
	frag->size = static_cast<u32>(size);
	skb_shinfo(skb)->nr_frags = static_cast<u8>(i + 1);
}

// Marks skb as holding reserve memory when page came from the emergency
// reserves. The reserve mark shares its word with the index of a page
// that has a mapping, and such a page never came from the reserves: its
// word is not read as the mark.
static inline void skb_note_reserve_page(struct sk_buff *skb, const struct page *page)
{
	if (page->pfmemalloc && !page->mapping)
		skb->pfmemalloc = 1;
}

// Whether a piece of page at off continues the last of the first i
// fragments exactly, so that fragment can grow instead of a new one.
static inline bool skb_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
	if (i == 0)
		return false;
	const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];
	return page == frag->page && static_cast<u32>(off) == frag->page_offset + frag->size;
}

// An aggregate the device (or software segmentation) cuts into packets.
static inline bool skb_is_gso(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size != 0;
}

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	atomic_inc(&skb->users);
	return skb;
}

static inline bool skb_shared(const struct sk_buff *skb)
{
	return atomic_read(&skb->users) != 1;
}

// Makes a buffer private before it is changed: the buffer itself when
// nobody else holds it, else a clone of its own in its place. The shared
// reference is let go either way; NULL when no clone can be had.
static inline struct sk_buff *skb_make_private(struct sk_buff *skb)
{
	if (!skb_shared(skb))
		return skb;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	return clone;
}

// The transmit queue chosen for a buffer.
static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue) { skb->queue_mapping = queue; }
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
// The receive queue a buffer came in on, kept as the index + 1 so that 0
// says none was recorded.
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue)
{
	skb->queue_mapping = static_cast<u16>(rx_queue + 1);
}
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return static_cast<u16>(skb->queue_mapping - 1); }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }

// The area is shared with another descriptor: writes need a private copy.
static inline bool skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}

static inline bool skb_has_frag_list(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->frag_list != nullptr;
}

static inline struct sk_buff *alloc_skb_head(gfp_t priority)
{
	return __alloc_skb_head(priority, -1);
}

static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, static_cast<int>(skb->data - skb->head), gfp_mask, false);
}

static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == reinterpret_cast<const struct sk_buff *>(list);
}

static inline u32 skb_queue_len(const struct sk_buff_head *list)
{
	return list->qlen;
}

// First buffer of the queue or NULL; queue lock held.
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}

static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}

// The buffer after skb in the queue, or NULL; queue lock held.
static inline struct sk_buff *skb_peek_next(const struct sk_buff *skb, const struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next;
	return next == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : next;
}

// Moves every buffer of list to the tail of head and empties list; both
// locks held by the caller.
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (skb_queue_empty(list))
		return;
	struct sk_buff *first = list->next, *last = list->prev;
	struct sk_buff *tail = head->prev;
	first->prev = tail;
	tail->next = first;
	last->next = reinterpret_cast<struct sk_buff *>(head);
	head->prev = last;
	head->qlen += list->qlen;
	list->next = list->prev = reinterpret_cast<struct sk_buff *>(list);
	list->qlen = 0;
}

static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len;
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->tail;
}

// Room after the linear data; none when the data is not linear.
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

// Packet classes (sk_buff::pkt_type).
enum : u8 {
	PACKET_HOST = 0,
	PACKET_BROADCAST = 1,
	PACKET_MULTICAST = 2,
	PACKET_OTHERHOST = 3,
	PACKET_OUTGOING = 4,
	PACKET_LOOPBACK = 5,
	PACKET_USER = 6,   // a netlink message to a user socket, on a monitoring tap
	PACKET_KERNEL = 7, // a netlink message to a kernel socket, on a monitoring tap
};

constexpr u16 SKB_HEADER_UNSET = 0xFFFF;

// Head room a receive buffer keeps for headers pushed in front of its data:
// a cache line.
constexpr unsigned int NET_SKB_PAD = 64;

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return static_cast<unsigned int>(skb->data - skb->head);
}

// vlan_tci: a tag is held out of the data.
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
static inline bool skb_has_vlan_tag(const struct sk_buff *skb) { return skb->vlan_tci & VLAN_TAG_PRESENT; }
// The held tag without its present bit.
static inline u16 skb_vlan_tag(const struct sk_buff *skb) { return skb->vlan_tci & ~VLAN_TAG_PRESENT; }

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}

// The buffer's bytes without its chained buffers: the linear part and the
// pages.
static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);
	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}

// Leaves len bytes of room in front of an empty buffer.
static inline void skb_reserve(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(skb->len || len > skb->end - skb->tail);
	skb->data += len;
	skb->tail += len;
}

// Moves the start of the data back by len bytes; running into the head is
// a caller's error that stops the machine.
static inline unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	if (len > skb_headroom(skb)) [[unlikely]]
		skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

// Drops len bytes from the front; NULL (nothing changed) when the buffer
// holds fewer. Pulling into the paged part is a caller's error (use
// pskb_may_pull first).
static inline unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	skb->len -= len;
	BUG_ON(skb->len < skb->data_len);
	skb->data += len;
	return skb->data;
}

// Makes len bytes at data linear, pulling them from the pages and the
// chain when needed; false when the buffer is shorter or memory is short.
// Whether a received packet's checksum needs no software check: the device
// vouched for it, software verified it already, or it never left this host
// (loopback hands packets over with the checksum still left to a device,
// "partial", and such a packet cannot have been corrupted on a wire).
static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid;
}

static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (len <= skb_headlen(skb)) [[likely]]
		return true;
	if (len > skb->len)
		return false;
	return __pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))) != nullptr;
}

// Drops len bytes off the front, pulling them into the linear part first:
// the new data start, or nullptr, with nothing dropped, when the buffer
// holds fewer.
static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (!pskb_may_pull(skb, len))
		return nullptr;
	return skb_pull(skb, len);
}

// Shortens the buffer to len bytes (longer: no change); 0 or -ENOMEM.
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	skb->len = len;
	skb->tail = static_cast<sk_buff_data_t>(skb->data - skb->head) + len;
	return 0;
}

// A pointer to len bytes at offset: into the linear data when they lie
// there, else a copy in buffer; NULL when the packet is shorter.
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	const int hlen = static_cast<int>(skb_headlen(skb));
	if (offset >= 0 && len >= 0 && hlen - offset >= len)
		return skb->data + offset;
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	return buffer;
}

static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	skb->mac_header = static_cast<u16>(skb->data - skb->head);
}
static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = static_cast<u16>(skb->data - skb->head);
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}

static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
// Where the network header lies relative to the data (negative when the
// data starts behind it).
static inline int skb_network_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_network_header(skb) - skb->data);
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
static inline bool skb_mac_header_was_set(const struct sk_buff *skb)
{
	return skb->mac_header != SKB_HEADER_UNSET;
}

// Extends the linear data by len bytes and returns the first new byte.
// Extending a paged buffer, or past the area's end, stops the machine.
static inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	BUG_ON(skb_is_nonlinear(skb));
	if (len > skb->end - skb->tail) [[unlikely]]
		skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
	skb->tail += len;
	skb->len += len;
	return tmp;
}

static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = static_cast<u16>(skb->data - skb->head);
}
static inline void skb_reset_tail_pointer(struct sk_buff *skb)
{
	skb->tail = static_cast<sk_buff_data_t>(skb->data - skb->head);
}

// Linear room a sender may still fill: the tail room less what is kept in
// reserve at the end.
static inline int skb_availroom(const struct sk_buff *skb)
{
	if (skb_is_nonlinear(skb))
		return 0;
	return static_cast<int>(skb->end - skb->tail) - static_cast<int>(skb->reserved_tailroom);
}

static inline void skb_copy_from_linear_data(const struct sk_buff *skb, void *to, unsigned int len)
{
	__builtin_memcpy(to, skb->data, len);
}

// This holder touches only the payload from now on: the header in front
// of the data may be rewritten by whoever holds the area next.
static inline void skb_header_release(struct sk_buff *skb)
{
	BUG_ON(skb->nohdr);
	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}

// The header in front of data is shared with another holder that may
// touch it (holders that released the header do not count): writing it
// needs a private copy first.
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	if (!skb->cloned)
		return false;
	const int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}

// Gives a cloned buffer a private copy of its head; 0 or -ENOMEM.
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
	if (skb_cloned(skb))
		return pskb_expand_head(skb, 0, 0, pri);
	return 0;
}

// Makes the head private and writable with headroom bytes in front of the
// data, for a header rewritten or pushed in place (forwarding): copied only
// when it is shared or the room too small, growing by what is missing
// rounded up to NET_SKB_PAD. 0 or -ENOMEM.
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	const unsigned int have = skb_headroom(skb);
	const unsigned int missing = headroom > have ? headroom - have : 0;
	if (!missing && !skb_cloned(skb))
		return 0;
	const unsigned int grow = (missing + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1);
	return pskb_expand_head(skb, static_cast<int>(grow), 0, GFP_ATOMIC);
}

// Bytes of one segment of an aggregate from the network header on: the
// headers plus one transport segment (a TCP segment carries its header;
// the UDP fragmentation size already counts the UDP header).
static inline unsigned int gso_network_segment_length(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	const unsigned int headers = static_cast<unsigned int>(skb->transport_header - skb->network_header);
	unsigned int transport = shinfo->gso_size;
	if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
		transport += (skb_transport_header(skb)[12] >> 4) * 4U;
	return headers + transport;
}

static inline struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, headroom, gfp_mask, false);
}

// Releases the buffer's owner (its destructor runs now).
static inline void skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		BUG_ON(skb->sk);
	}
}

extern "C" {
// Whether the fast-clone companion of skb was sent by sk and is still
// alive (its transmission has not completed).
bool skb_fclone_busy(const struct sock *sk, const struct sk_buff *skb);
// Drops len bytes from the front without copying; the header must be
// private.
void __pskb_trim_head(struct sk_buff *skb, int len);
}

// ---- segmentation ----

// What the segmentation path keeps in cb while it cuts a buffer: where the
// outermost link header began (tunnels push outer headers in front of the
// inner link header), how many bytes of outer headers the network layers
// have stripped so far, and where the software checksum of a produced
// segment starts (from head). It sits behind the first 32 bytes of cb,
// which the transmit path keeps for itself (a segmented buffer's saved
// destructor).
struct skb_gso_cb {
	int mac_offset;
	int encap_level;
	u16 csum_start;
};
constexpr unsigned int SKB_GSO_CB_OFFSET = 32;
static_assert(SKB_GSO_CB_OFFSET + sizeof(struct skb_gso_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct skb_gso_cb *SKB_GSO_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct skb_gso_cb *>(skb->cb + SKB_GSO_CB_OFFSET);
}

static inline int skb_mac_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_mac_header(skb) - skb->data);
}
static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return static_cast<int>(skb_transport_header(skb) - skb->data);
}
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
	skb->mac_header = static_cast<u16>(skb->data - skb->head + offset);
}
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb->network_header = static_cast<u16>(skb->data - skb->head + offset);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb->transport_header = static_cast<u16>(skb->data - skb->head + offset);
}
static inline void skb_set_inner_mac_header(struct sk_buff *skb, int offset)
{
	skb->inner_mac_header = static_cast<u16>(skb->data - skb->head + offset);
}
static inline void skb_set_inner_network_header(struct sk_buff *skb, int offset)
{
	skb->inner_network_header = static_cast<u16>(skb->data - skb->head + offset);
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
}
// Bytes of outer headers in front of the link header being segmented.
static inline int skb_tnl_header_len(struct sk_buff *skb)
{
	return static_cast<int>(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset;
}
// Makes the whole buffer linear; 0 or -ENOMEM.
static inline int skb_linearize(struct sk_buff *skb)
{
	if (!skb_is_nonlinear(skb))
		return 0;
	return __pskb_pull_tail(skb, static_cast<int>(skb->data_len)) ? 0 : -ENOMEM;
}

extern "C" {
// Cuts a buffer that asks for segmentation into a next-linked list of
// buffers of at most gso_size payload bytes each, every one with a copy of
// the headers in front of data; an error pointer (-EINVAL, -ENOMEM) when
// that cannot be done. features: what the device can do with the segments.
struct sk_buff *skb_segment(struct sk_buff *head_skb, u64 features);
// Bytes of transport header plus payload in each segment produced.
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb);
// Merges a received packet's payload into the held packet at *head (which
// may be replaced by a new head of the chain): 0 when merged, -E2BIG when
// the two cannot be one packet, -ENOMEM when no head could be had.
int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb);
}

// The finished checksum of a produced segment from its transport header:
// the headers up to where skb_segment began summing, plus the sum it left
// in csum. The segment then carries res, and its checksum start moves back
// to the transport header, so an outer header's checksum can include it.
static inline __sum16 gso_make_checksum(struct sk_buff *skb, __wsum res)
{
	const int plen = static_cast<int>(SKB_GSO_CB(skb)->csum_start) - static_cast<int>(skb_headroom(skb)) -
			 skb_transport_offset(skb);
	const __sum16 csum = csum_fold(csum_partial(skb_transport_header(skb), plen, skb->csum));
	skb->csum = res;
	SKB_GSO_CB(skb)->csum_start = static_cast<u16>(SKB_GSO_CB(skb)->csum_start - plen);
	return csum;
}
