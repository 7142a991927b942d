// Packet-buffer trace events (system "skb"): a buffer freed after normal
// use, a buffer dropped (with the code address that dropped it), and a
// datagram's bytes copied to a reader.
#pragma once

#include <varno/tracepoint.h>

struct sk_buff;

extern "C" {
extern struct tracepoint __tracepoint_consume_skb;
extern struct tracepoint __tracepoint_kfree_skb;
extern struct tracepoint __tracepoint_skb_copy_datagram_iovec;
}

// (buffer): "skbaddr=%p"
inline constexpr tracepoint_event<__tracepoint_consume_skb, struct sk_buff *> trace_consume_skb;
// (buffer, dropping code address): "skbaddr=%p protocol=%u location=%p"
inline constexpr tracepoint_event<__tracepoint_kfree_skb, struct sk_buff *, void *> trace_kfree_skb;
// (buffer, bytes to copy): "skbaddr=%p len=%d"
inline constexpr tracepoint_event<__tracepoint_skb_copy_datagram_iovec, const struct sk_buff *, int>
	trace_skb_copy_datagram_iovec;
