// Packet buffers, in the form the netlink attribute writers need: a linear
// data area with room at its tail.
//
// The packet-buffer layer proper (allocation, cloning, paged data, queues)
// grows this record; the fields here keep their meaning.
#pragma once

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct sock;
struct iovec;
struct net_device;

// Offsets from `head`, as on every 64-bit machine.
typedef unsigned int sk_buff_data_t;

struct sk_buff {
	// Queue links, under the queue's lock while queued; first, where a
	// queue head keeps its own (the head is linked into the ring as if it
	// were a buffer).
	struct sk_buff *next;
	struct sk_buff *prev;

	unsigned int len;       // bytes of data, linear and paged
	unsigned int data_len;  // bytes of paged data; non-zero: not linear
	sk_buff_data_t tail;    // end of the linear data
	sk_buff_data_t end;     // end of the buffer
	unsigned char *head;    // start of the buffer
	unsigned char *data;    // start of the data

	// The socket charged for the buffer (see destructor), or NULL.
	struct sock *sk;
	// Returns the charge to sk when the buffer is freed.
	void (*destructor)(struct sk_buff *skb);
	// Bytes charged: the buffer and its record.
	unsigned int truesize;
	atomic_t users;

	// The device the buffer arrived on or leaves by; the holder keeps the
	// device alive (receive: the driver until the handler returns).
	struct net_device *dev;
	int skb_iif;             // index of the device of the current receive pass
	u32 priority;            // transmit priority, picks the discipline band
	u16 protocol;            // network order: the link layer's protocol
	u8 pkt_type;             // PACKET_HOST ... PACKET_LOOPBACK
	u16 mac_len;             // bytes of link header
	// Offsets from head; ~0 while unset.
	u16 mac_header;
	u16 network_header;
	u16 transport_header;
	// Private to the layer that holds the buffer (the protocol's control
	// block); zeroed at allocation.
	alignas(8) char cb[48];
};

// A queue of buffers; the head is linked into the ring as if it were one.
struct sk_buff_head {
	struct sk_buff *next;  // under lock
	struct sk_buff *prev;  // under lock
	u32 qlen;              // under lock; read without it for estimates
	spinlock_t lock;
};
static_assert(__builtin_offsetof(struct sk_buff, next) == __builtin_offsetof(struct sk_buff_head, next));
static_assert(__builtin_offsetof(struct sk_buff, prev) == __builtin_offsetof(struct sk_buff_head, prev));

extern "C" {
// A linear buffer with room for size bytes, empty, one user; NULL when
// memory is short.
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
// Drops one user; the last one runs the destructor and frees the buffer.
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
// A receive buffer for dev with NET_SKB_PAD bytes of head room before its
// data; NULL when memory is short.
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);
// Frees a buffer from any context, interrupt handlers included.
void __dev_kfree_skb_any(struct sk_buff *skb);

void skb_queue_head_init(struct sk_buff_head *list);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *__skb_dequeue(struct sk_buff_head *list);
void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);

// Copies len bytes from offset of the buffer's data into the iovec,
// consuming the vector as it goes. 0 or -EFAULT.
int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len);
// Appends len bytes from the vector (consumed) to the buffer's data.
// 0 or -EFAULT.
int skb_copy_datagram_from_iovec(struct sk_buff *skb, struct iovec *from, int len);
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
};

constexpr u16 SKB_HEADER_UNSET = 0xFFFF;

// Head room a receive buffer keeps for headers pushed in front of its data.
constexpr unsigned int NET_SKB_PAD = 32;

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return static_cast<unsigned int>(skb->data - skb->head);
}

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}

// Leaves len bytes of room in front of an empty buffer.
static inline void skb_reserve(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(skb->len || len > skb->end - skb->tail);
	skb->data += len;
	skb->tail += len;
}

// Moves the start of the data back by len bytes; the room must exist.
static inline unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(len > skb_headroom(skb));
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

// Drops len bytes from the front; NULL (nothing changed) when fewer
// linear bytes exist.
static inline unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb_headlen(skb))
		return nullptr;
	skb->len -= len;
	skb->data += len;
	return skb->data;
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

// Extends the linear data by len bytes and returns the first new byte.
// Extending past the buffer's end is a fatal error.
static inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	BUG_ON(skb_is_nonlinear(skb));
	BUG_ON(len > skb->end - skb->tail);
	skb->tail += len;
	skb->len += len;
	return tmp;
}
