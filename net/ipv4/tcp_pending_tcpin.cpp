// Weak stand-ins for the TCP functions and tunables the receiving side
// calls that the sending side and the connection core define in their own
// files. Each goes as soon as its real definition is in the tree; none of
// them does anything a test could rely on.
#include <varno/tcp.h>


// The tunables of the connection core.
[[gnu::weak]] int sysctl_tcp_timestamps = 1;
[[gnu::weak]] int sysctl_tcp_window_scaling = 1;
[[gnu::weak]] int sysctl_tcp_sack = 1;
[[gnu::weak]] int sysctl_tcp_fack = 1;
[[gnu::weak]] int sysctl_tcp_dsack = 1;
[[gnu::weak]] int sysctl_tcp_reordering = 3;
[[gnu::weak]] int sysctl_tcp_early_retrans = 3;
[[gnu::weak]] int sysctl_tcp_thin_dupack = 0;
[[gnu::weak]] int sysctl_tcp_stdurg = 0;
[[gnu::weak]] int sysctl_tcp_rfc1337 = 0;
[[gnu::weak]] int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
[[gnu::weak]] int sysctl_tcp_keepalive_time = 7200 * 250;
[[gnu::weak]] int sysctl_tcp_adv_win_scale = 1;
[[gnu::weak]] int sysctl_tcp_app_win = 31;
[[gnu::weak]] int sysctl_tcp_moderate_rcvbuf = 1;
[[gnu::weak]] int sysctl_tcp_low_latency = 0;
[[gnu::weak]] int sysctl_tcp_abort_on_overflow = 0;
[[gnu::weak]] int sysctl_tcp_challenge_ack_limit = 100;
[[gnu::weak]] long sysctl_tcp_mem[3];
[[gnu::weak]] int sysctl_tcp_wmem[3];
[[gnu::weak]] int sysctl_tcp_rmem[3];
[[gnu::weak]] atomic_long_t tcp_memory_allocated;
[[gnu::weak]] int tcp_memory_pressure;
[[gnu::weak]] struct inet_hashinfo tcp_hashinfo;
[[gnu::weak]] struct tcp_congestion_ops tcp_init_congestion_ops;

extern "C" {
// The connection core.
[[gnu::weak]] void tcp_set_state(struct sock *, int) {}
[[gnu::weak]] void tcp_done(struct sock *) {}
[[gnu::weak]] void inet_csk_reset_keepalive_timer(struct sock *, unsigned long) {}
[[gnu::weak]] struct sock *inet_csk_clone_lock(const struct sock *, const struct request_sock *, const gfp_t)
{
	return nullptr;
}
[[gnu::weak]] int inet_rtx_syn_ack(struct sock *, struct request_sock *) { return -1; }

// The sending side.
[[gnu::weak]] void tcp_send_ack(struct sock *) {}
[[gnu::weak]] void tcp_send_delayed_ack(struct sock *) {}
[[gnu::weak]] u32 __tcp_select_window(struct sock *) { return 0; }
[[gnu::weak]] void __tcp_push_pending_frames(struct sock *, unsigned int, int) {}
[[gnu::weak]] unsigned int tcp_current_mss(struct sock *) { return TCP_MSS_DEFAULT; }
[[gnu::weak]] unsigned int tcp_sync_mss(struct sock *, u32) { return TCP_MSS_DEFAULT; }
[[gnu::weak]] void tcp_mtup_init(struct sock *) {}
[[gnu::weak]] int tcp_send_synack(struct sock *) { return 0; }
[[gnu::weak]] bool tcp_schedule_loss_probe(struct sock *) { return false; }
[[gnu::weak]] int tcp_trim_head(struct sock *, struct sk_buff *, u32) { return -1; }
[[gnu::weak]] void tcp_xmit_retransmit_queue(struct sock *) {}
[[gnu::weak]] void tcp_select_initial_window(int, u32, u32 *, u32 *, int, u8 *, u32) {}
[[gnu::weak]] void tcp_init_congestion_control(struct sock *) {}
[[gnu::weak]] void tcp_init_xmit_timers(struct sock *) {}
[[gnu::weak]] u32 tcp_init_cwnd(const struct tcp_sock *, const struct dst_entry *) { return TCP_INIT_CWND; }
[[gnu::weak]] u32 tcp_default_init_rwnd(u32) { return TCP_INIT_CWND; }
}
