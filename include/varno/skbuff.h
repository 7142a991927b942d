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
