// The per-socket error queue: a packet queued there carries, in its
// control block, the error it reports and where its addresses lie.
#pragma once

#include <uapi/varno/in.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct sock_exterr_skb {
	// The network layer's control block, kept whole so that the control
	// messages of the returned packet (its packet info and its options,
	// echoed for IP_RETOPTS) can still be produced when it is read.
	union {
		struct inet_skb_parm h4;
		struct inet6_skb_parm h6;
	} header;
	struct sock_extended_err ee;
	u16 addr_offset; // of the offending address, counted from the network header
	u16 port;        // the remote port concerned, network order
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(static_cast<struct sk_buff *>(nullptr)->cb));
static_assert(__builtin_offsetof(struct sock_exterr_skb, header) == 0);
static_assert(__builtin_offsetof(struct sock_exterr_skb, ee) ==
	      (sizeof(struct inet_skb_parm) > sizeof(struct inet6_skb_parm) ? sizeof(struct inet_skb_parm)
										 : sizeof(struct inet6_skb_parm)));

static inline struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb)
{
	return reinterpret_cast<struct sock_exterr_skb *>(skb->cb);
}
