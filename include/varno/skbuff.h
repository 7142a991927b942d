// Packet buffers, in the form the netlink attribute writers need: a linear
// data area with room at its tail.
//
// The packet-buffer layer proper (allocation, cloning, paged data, queues)
// grows this record; the fields here keep their meaning.
#pragma once

#include <varno/bug.h>
#include <varno/types.h>

// Offsets from `head`, as on every 64-bit machine.
typedef unsigned int sk_buff_data_t;

struct sk_buff {
	unsigned int len;       // bytes of data, linear and paged
	unsigned int data_len;  // bytes of paged data; non-zero: not linear
	sk_buff_data_t tail;    // end of the linear data
	sk_buff_data_t end;     // end of the buffer
	unsigned char *head;    // start of the buffer
	unsigned char *data;    // start of the data
};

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
