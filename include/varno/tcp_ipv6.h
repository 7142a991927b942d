// TCP over IPv6: the socket record with its IPv6 part, the protocol and
// operation tables, and the entry points the IPv6 layer and the family
// call.
#pragma once

#include <varno/ipv6_proto.h>
#include <varno/tcp.h>

struct flowi6;
struct tcp_fastopen_cookie;

// A TCP socket of family AF_INET6: the TCP record, then its IPv6 part
// (pinet6 points there; for a child once syn_recv_sock has set it).
struct tcp6_sock {
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};

extern "C" {
extern struct proto tcpv6_prot;
extern struct request_sock_ops tcp6_request_sock_ops;
extern struct timewait_sock_ops tcp6_timewait_sock_ops;
extern const struct inet_connection_sock_af_ops ipv6_specific;
extern const struct inet_connection_sock_af_ops ipv6_mapped;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_specific;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops;

int tcp_v6_rcv(struct sk_buff *skb);
void tcp_v6_early_demux(struct sk_buff *skb);
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info);
void tcp_v6_mtu_reduced(struct sock *sk);
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb);
int tcp_v6_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi6 *fl6, struct request_sock *req,
		       u16 queue_mapping, struct tcp_fastopen_cookie *foc);
int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr);
void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
int tcp_v6_init_sock(struct sock *sk);
void tcp_v6_destroy_sock(struct sock *sk);
void tcp_v6_hash(struct sock *sk);
int tcpv6_init(void);
void tcpv6_exit(void);

// Segmentation and receive aggregation (tcpv6_offload.cpp): the IPv6
// offload layer registers them for protocol 6 through tcpv6_offload_init.
int tcp_v6_gso_send_check(struct sk_buff *skb);
struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp6_gro_complete(struct sk_buff *skb, int thoff);
int tcpv6_offload_init(void);
}
