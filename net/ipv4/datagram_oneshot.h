// One datagram built in one buffer, for the raw and ping sockets: the IP
// header the socket's settings give, then a payload the caller fills in.
// The corking datagram builder takes this over; until it exists a datagram
// is never corked and is split, when above the route's MTU and allowed to
// be, by the output path's fragmentation.
#pragma once

#include <varno/types.h>

struct sock;
struct sk_buff;
struct rtable;
struct flowi4;

namespace datagram_oneshot {

// A buffer charged to sk holding an IPv4 header for fl4 on rt (protocol,
// TTL, TOS and don't-fragment from the socket) and room for len payload
// bytes at its transport header; NULL with *err set. ttl 0 and tos -1
// take the socket's own values.
struct sk_buff *alloc(struct sock *sk, const struct flowi4 *fl4, struct rtable *rt, unsigned int len, int ttl,
		      int tos, unsigned int msg_flags, int *err);

// Sends the buffer: 0, or the negative error. A congestion notification
// counts as sent; the device queue refusing the packet is -ENOBUFS.
int send(struct sk_buff *skb);

} // namespace datagram_oneshot
