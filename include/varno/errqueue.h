// The per-socket error queue: a packet queued there carries, in its
// control block, the error it reports and where its addresses lie.
#pragma once

#include <uapi/varno/in.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct sock_exterr_skb {
	// The start of the network layer's control block, kept so that control
	// messages (the packet info) can still be produced for the packet.
	u8 header[16];
	struct sock_extended_err ee;
	u16 addr_offset; // of the offending address, counted from the network header
	u16 port;        // the remote port concerned, network order
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(static_cast<struct sk_buff *>(nullptr)->cb));

static inline struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb)
{
	return reinterpret_cast<struct sock_exterr_skb *>(skb->cb);
}
