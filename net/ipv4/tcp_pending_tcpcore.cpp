// Temporary weak stand-ins for TCP functions that neighbouring work
// provides; each entry goes when the real definition arrives.
#include <varno/errno.h>
#include <varno/tcp.h>

#define PENDING __attribute__((weak))

extern "C" {

// Sending side.
PENDING void tcp_init_xmit_timers(struct sock *) {}
PENDING unsigned int tcp_sync_mss(struct sock *sk, u32) { return tcp_sk(sk)->mss_cache; }
PENDING struct tcp_congestion_ops tcp_init_congestion_ops;
PENDING struct tcp_congestion_ops tcp_reno;
PENDING int tcp_register_congestion_control(struct tcp_congestion_ops *) { return 0; }
PENDING void tcp_cleanup_congestion_control(struct sock *) {}
PENDING void tcp_tasklet_init(void) {}
PENDING void tcp_close(struct sock *sk, long) { sk_common_release(sk); }
PENDING int tcp_disconnect(struct sock *, int) { return -EOPNOTSUPP; }
PENDING void tcp_shutdown(struct sock *, int) {}
PENDING int tcp_sendmsg(struct sock *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
PENDING int tcp_connect(struct sock *) { return -EOPNOTSUPP; }
PENDING struct sk_buff *tcp_make_synack(struct sock *, struct dst_entry *, struct request_sock *,
					struct tcp_fastopen_cookie *)
{
	return nullptr;
}
PENDING void tcp_release_cb(struct sock *) {}
PENDING void tcp_enter_memory_pressure(struct sock *) {}
PENDING void tcp_retransmit_timer(struct sock *) {}
PENDING void tcp_syn_ack_timeout(struct sock *, struct request_sock *) {}
PENDING void tcp_simple_retransmit(struct sock *) {}

// Receiving side.
PENDING void tcp_rcv_established(struct sock *, struct sk_buff *skb, const struct tcphdr *, unsigned int)
{
	kfree_skb(skb);
}
PENDING int tcp_rcv_state_process(struct sock *, struct sk_buff *skb, const struct tcphdr *, unsigned int)
{
	kfree_skb(skb);
	return 0;
}
PENDING struct sock *tcp_check_req(struct sock *, struct sk_buff *, struct request_sock *, struct request_sock **,
				   bool)
{
	return nullptr;
}
PENDING int tcp_child_process(struct sock *, struct sock *child, struct sk_buff *skb)
{
	bh_unlock_sock(child);
	sock_put(child);
	kfree_skb(skb);
	return 0;
}
PENDING enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *,
						      const struct tcphdr *)
{
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}
PENDING struct sock *tcp_create_openreq_child(struct sock *, struct request_sock *, struct sk_buff *)
{
	return nullptr;
}
PENDING void tcp_parse_options(const struct sk_buff *, struct tcp_options_received *, int,
			       struct tcp_fastopen_cookie *)
{
}
PENDING void tcp_openreq_init_rwin(struct request_sock *, struct sock *, struct dst_entry *) {}
PENDING void tcp_initialize_rcv_mss(struct sock *) {}
PENDING int tcp_recvmsg(struct sock *, struct msghdr *, size_t, int, int, int *) { return -EOPNOTSUPP; }
PENDING unsigned int tcp_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
PENDING int tcp_ioctl(struct sock *, int, unsigned long) { return -ENOIOCTLCMD; }
PENDING void tcp_twsk_destructor(struct sock *) {}

// TIME-WAIT sockets.
PENDING struct inet_timewait_death_row tcp_death_row;
PENDING int inet_twsk_unhash(struct inet_timewait_sock *) { return 0; }
PENDING void inet_twsk_put(struct inet_timewait_sock *) {}
PENDING void inet_twsk_free(struct inet_timewait_sock *) {}
PENDING void inet_twsk_deschedule(struct inet_timewait_sock *, struct inet_timewait_death_row *) {}
PENDING int inet_twsk_bind_unhash(struct inet_timewait_sock *, struct inet_hashinfo *) { return 0; }

// IP-level socket options.
PENDING int ip_setsockopt(struct sock *, int, int, char __user *, unsigned int) { return -ENOPROTOOPT; }
PENDING int ip_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

} // extern "C"
