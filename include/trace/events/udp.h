// The UDP trace event (system "udp"): a datagram its socket could not
// take.
#pragma once

#include <varno/tracepoint.h>

struct sock;

extern "C" {
extern struct tracepoint __tracepoint_udp_fail_queue_rcv_skb;
}

// (the queuing error, socket): "rc=%d port=%hu"
inline constexpr tracepoint_event<__tracepoint_udp_fail_queue_rcv_skb, int, struct sock *>
	trace_udp_fail_queue_rcv_skb;
