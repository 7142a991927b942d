// Weak stand-ins for functions of the neighbouring TCP files that this
// branch calls before their real definitions arrive; each entry goes when
// the real one is merged. None of them runs in a test of this branch.
#include <varno/bug.h>
#include <varno/inet_connection_sock.h>
#include <varno/tcp.h>

#define PENDING __attribute__((weak))

extern "C" {

PENDING int sysctl_tcp_timestamps = 1;
PENDING int sysctl_tcp_window_scaling = 1;
PENDING int sysctl_tcp_early_retrans = 3;
PENDING int sysctl_tcp_adv_win_scale = 1;
PENDING int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
PENDING int sysctl_tcp_rmem[3] = {4096, 87380, 6291456};
PENDING int sysctl_tcp_retrans_collapse = 1;
PENDING int sysctl_tcp_workaround_signed_windows = 0;
PENDING int sysctl_tcp_tso_win_divisor = 3;
PENDING int sysctl_tcp_mtu_probing = 0;
PENDING int sysctl_tcp_base_mss = 512;
PENDING int sysctl_tcp_slow_start_after_idle = 1;
PENDING int sysctl_tcp_autocorking = 1;
PENDING int sysctl_tcp_min_tso_segs = 2;
PENDING int sysctl_tcp_limit_output_bytes = 131072;
PENDING int sysctl_tcp_syn_retries = 6;
PENDING int sysctl_tcp_synack_retries = 5;
PENDING int sysctl_tcp_keepalive_time = 7200 * HZ;
PENDING int sysctl_tcp_keepalive_probes = 9;
PENDING int sysctl_tcp_keepalive_intvl = 75 * HZ;
PENDING int sysctl_tcp_retries1 = 3;
PENDING int sysctl_tcp_retries2 = 15;
PENDING int sysctl_tcp_orphan_retries = 0;
PENDING int sysctl_tcp_thin_linear_timeouts = 0;

PENDING void inet_csk_init_xmit_timers(struct sock *, void (*)(unsigned long), void (*)(unsigned long),
                                       void (*)(unsigned long)) { WARN_ON(1); }
PENDING void inet_csk_reset_keepalive_timer(struct sock *, unsigned long) { WARN_ON(1); }
PENDING void inet_csk_delete_keepalive_timer(struct sock *) { WARN_ON(1); }
PENDING void inet_csk_reqsk_queue_prune(struct sock *, const unsigned long, const unsigned long, const unsigned long)
{
	WARN_ON(1);
}
PENDING int inet_rtx_syn_ack(struct sock *, struct request_sock *) { WARN_ON(1); return -1; }
PENDING void tcp_done(struct sock *) { WARN_ON(1); }
PENDING bool tcp_check_oom(struct sock *, int) { WARN_ON(1); return false; }
PENDING struct sk_buff *sk_stream_alloc_skb(struct sock *, int, gfp_t) { WARN_ON(1); return nullptr; }
PENDING void tcp_finish_connect(struct sock *, struct sk_buff *) { WARN_ON(1); }
PENDING void tcp_clear_retrans(struct tcp_sock *) { WARN_ON(1); }
PENDING void tcp_enter_loss(struct sock *, int) { WARN_ON(1); }
PENDING void tcp_enter_cwr(struct sock *, const int) { WARN_ON(1); }
// The retransmission timer follows what is in flight.
PENDING void tcp_rearm_rto(struct sock *sk)
{
	if (!tcp_sk(sk)->packets_out)
		inet_csk_clear_xmit_timer(sk, ICSK_PENDING_RETRANS);
	else
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}
PENDING void tcp_resume_early_retransmit(struct sock *) { WARN_ON(1); }
PENDING void tcp_time_wait(struct sock *, int, int) { WARN_ON(1); }
PENDING void tcp_initialize_rcv_mss(struct sock *) { WARN_ON(1); }

} // extern "C"
