// Socket trace events (system "sock"): a packet refused because its
// socket's receive memory is full, and the hook the memory accounting
// calls when a protocol's hard limit refuses a charge.
#pragma once

#include <varno/tracepoint.h>

struct sock;
struct proto;
struct sk_buff;

extern "C" {
extern struct tracepoint __tracepoint_sock_exceed_buf_limit;
extern struct tracepoint __tracepoint_sock_rcvqueue_full;
}

// sock_rcvqueue_full: "rmem_alloc=%d truesize=%u sk_rcvbuf=%d" (socket,
// the refused packet).
inline constexpr tracepoint_event<__tracepoint_sock_rcvqueue_full, struct sock *, struct sk_buff *>
	trace_sock_rcvqueue_full;

// sock_exceed_buf_limit: "proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld
// sysctl_rmem=%d rmem_alloc=%d" (the protocol's name and limits, the
// pages it holds, and the socket's receive minimum and receive memory).
inline constexpr tracepoint_event<__tracepoint_sock_exceed_buf_limit, struct sock *, struct proto *, long>
	trace_sock_exceed_buf_limit;
