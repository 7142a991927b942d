// The IPv6 operations of connection sockets: the bind conflict rule, the
// SYN table by IPv6 address, the routes of requests and sockets, and the
// transmission of every segment of an IPv6 TCP socket.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/types.h>

struct sock;
struct sk_buff;
struct flowi;
struct flowi6;
struct dst_entry;
struct request_sock;
struct inet_bind_bucket;
struct sockaddr;

extern "C" {
int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6, const struct request_sock *req);
struct request_sock *inet6_csk_search_req(const struct sock *sk, struct request_sock ***prevp, u16 rport,
					  const struct in6_addr *raddr, const struct in6_addr *laddr, int iif);
void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
}
