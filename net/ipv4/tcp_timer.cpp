// TCP's three timers per socket: the retransmit timer (retransmission,
// zero-window probes, loss probes; icsk_pending says which), the
// delayed-ACK timer, and the keep-alive timer, which also ends orphans in
// FIN-WAIT-2 and sweeps a listener's SYN queue.
//
// Timer functions run in softirq context under the socket's spin lock and
// never act while a process owns the socket: the write and delayed-ACK
// timers leave a bit in tsq_flags for tcp_release_cb (holding one more
// socket reference until it ran), the keep-alive timer tries again
// shortly. Each armed timer holds one socket reference, dropped at the end
// of its function.
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/printk.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/time.h>

#include "tcp_output_rules.h"

namespace rules = tcp_output_rules;


namespace {

void count(struct sock *sk, int field) { net_stats_inc(sock_net(sk), field); }

u32 now_jiffies() { return tcp_time_stamp(); }

// The socket's cached route is dropped; the next transmission looks the
// route up again.
void drop_route(struct sock *sk) { sk_dst_reset(sk); }

// Negative advice: the route may replace itself (or go) after repeated
// time-outs.
void route_negative_advice(struct sock *sk)
{
	struct dst_entry *dst = sk->sk_dst_cache;
	if (dst && dst->ops->negative_advice) {
		struct dst_entry *ndst = dst->ops->negative_advice(dst);
		if (ndst != dst)
			sk->sk_dst_cache = ndst;
	}
}

// A thin stream: too few segments in flight for fast retransmission.
bool tcp_stream_is_thin(const struct tcp_sock *tp)
{
	return tp->packets_out < 4 && !tcp_in_initial_slowstart(tp);
}

// The RTO the estimator gives, in jiffies.
u32 rto_from_estimate(const struct tcp_sock *tp)
{
	return static_cast<u32>(usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us));
}

// 1 when the socket was killed for lack of resources (too many orphans or
// TCP memory above its hard limit).
int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const int shift = rules::out_of_resources_shift(now_jiffies(), tp->lsndtime, do_reset, sk->sk_err_soft != 0);
	if (!tcp_check_oom(sk, shift))
		return 0;
	// Data sent recently, or a peer that shut its window on nothing in
	// flight: tell the peer too.
	if (static_cast<s32>(now_jiffies() - tp->lsndtime) <= static_cast<s32>(TCP_TIMEWAIT_LEN) ||
	    (!tp->snd_wnd && !tp->packets_out))
		do_reset = true;
	if (do_reset)
		tcp_send_active_reset(sk, GFP_ATOMIC);
	tcp_done(sk);
	count(sk, VARNO_MIB_TCPABORTONMEMORY);
	return 1;
}

int tcp_orphan_retries(struct sock *sk, bool alive)
{
	return rules::orphan_retries(sysctl_tcp_orphan_retries, sk->sk_err_soft != 0, alive);
}

// Black-hole detection: a connection that keeps timing out may be losing
// its large segments, so search for a smaller MTU.
void tcp_mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
	if (!sysctl_tcp_mtu_probing)
		return;
	if (!icsk->icsk_mtup.enabled) {
		icsk->icsk_mtup.enabled = 1;
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		return;
	}
	const struct tcp_sock *tp = tcp_sk(sk);
	int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
	mss = min(sysctl_tcp_base_mss, mss);
	mss = max(mss, 68 - static_cast<int>(tp->tcp_header_len));
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (!icsk->icsk_retransmits)
		return false;
	u32 start = tcp_sk(sk)->retrans_stamp;
	if (unlikely(!start)) {
		const struct sk_buff *head = tcp_write_queue_head(sk);
		if (!head)
			return false;
		start = TCP_SKB_CB(head)->when;
	}
	return rules::retransmits_timed_out(icsk->icsk_retransmits, start, now_jiffies(), boundary, timeout, syn_set);
}

void tcp_write_err(struct sock *sk)
{
	sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
	sk->sk_error_report(sk);
	tcp_done(sk);
	count(sk, VARNO_MIB_TCPABORTONTIMEOUT);
}

// 1 when the connection was ended.
int tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int retry_until;
	bool syn_set = false;

	if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (icsk->icsk_retransmits) {
			route_negative_advice(sk);
			// A SYN with a Fast Open cookie or data that goes
			// unanswered may be dropped for carrying them: the
			// metrics remember the loss, so later connects to this
			// peer can stop trying.
			struct tcp_sock *tp = tcp_sk(sk);
			if (tp->syn_fastopen || tp->syn_data)
				tcp_fastopen_cache_set(sk, 0, nullptr, true);
			if (tp->syn_data)
				count(sk, VARNO_MIB_TCPFASTOPENACTIVEFAIL);
		}
		retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
		syn_set = true;
	} else {
		if (retransmits_timed_out(sk, static_cast<unsigned int>(sysctl_tcp_retries1), 0, false)) {
			tcp_mtu_probing(icsk, sk);
			route_negative_advice(sk);
		}
		retry_until = sysctl_tcp_retries2;
		if (sock_flag(sk, SOCK_DEAD)) {
			const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
			retry_until = tcp_orphan_retries(sk, alive);
			const bool do_reset =
				alive || !retransmits_timed_out(sk, static_cast<unsigned int>(retry_until), 0, false);
			if (tcp_out_of_resources(sk, do_reset))
				return 1;
		}
	}
	if (retransmits_timed_out(sk, static_cast<unsigned int>(retry_until), syn_set ? 0 : icsk->icsk_user_timeout,
	                          syn_set)) {
		tcp_write_err(sk);
		return 1;
	}
	return 0;
}

void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->icsk_probes_out = 0;
		return;
	}
	// A peer that answers probes with a closed window keeps the connection
	// alive (any ACK resets icsk_probes_out); one that does not answer
	// loses it after retries2 + 1 probes.
	int max_probes = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		const bool alive =
			rules::rto_backoff(icsk->icsk_rto, icsk->icsk_backoff, ~0u) < TCP_RTO_MAX;
		max_probes = tcp_orphan_retries(sk, alive);
		if (tcp_out_of_resources(sk, alive || icsk->icsk_probes_out <= max_probes))
			return;
	}
	if (icsk->icsk_probes_out > max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

// The SYN-ACK of a passive Fast Open child: nothing of this system creates
// such children yet, so this only runs the give-up rule.
void tcp_fastopen_synack_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
	const int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries + 1;
	req->rsk_ops->syn_ack_timeout(sk, req);
	if (req->num_timeout >= max_retries) {
		tcp_write_err(sk);
		return;
	}
	inet_rtx_syn_ack(sk, req);
	req->num_timeout++;
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, rules::rto_backoff(TCP_TIMEOUT_INIT, req->num_timeout,
	                                                                    TCP_RTO_MAX),
	                          TCP_RTO_MAX);
}

} // namespace

extern "C" {

void tcp_retransmit_timer(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (tp->fastopen_rsk) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		tcp_fastopen_synack_timer(sk);
		return;
	}
	if (!tp->packets_out)
		return;
	WARN_ON(!tcp_write_queue_head(sk));
	tp->tlp_high_seq = 0;

	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		// The peer shrank its window to zero under data already sent.
		if (net_msg_warn && net_ratelimit()) {
			if (sk->sk_family == AF_INET6)
				pr_debug("Peer %pI6:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
				         &sk->skc_v6_daddr, ntohs(sk->skc_dport), sk->skc_num, tp->snd_una,
				         tp->snd_nxt);
			else
				pr_debug("Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
				         &sk->skc_daddr, ntohs(sk->skc_dport), sk->skc_num, tp->snd_una,
				         tp->snd_nxt);
		}
		if (now_jiffies() - tp->rcv_tstamp > TCP_RTO_MAX) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk, 0);
		tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
		drop_route(sk);
		goto out_reset_timer;
	}

	if (tcp_write_timeout(sk))
		return;

	if (icsk->icsk_retransmits == 0) {
		int mib_idx;
		if (icsk->icsk_ca_state == TCP_CA_Recovery) {
			mib_idx = tcp_is_sack(tp) ? VARNO_MIB_TCPSACKFAILURES : VARNO_MIB_TCPRENOFAILURES;
		} else if (icsk->icsk_ca_state == TCP_CA_Loss) {
			mib_idx = VARNO_MIB_TCPLOSSFAILURES;
		} else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out) {
			mib_idx = tcp_is_sack(tp) ? VARNO_MIB_TCPSACKFAILURES : VARNO_MIB_TCPRENOFAILURES;
		} else {
			mib_idx = VARNO_MIB_TCPTIMEOUTS;
		}
		count(sk, mib_idx);
	}

	tcp_enter_loss(sk, 0);
	if (tcp_retransmit_skb(sk, tcp_write_queue_head(sk)) > 0) {
		// Local congestion: retry soon, without backing off.
		if (!icsk->icsk_retransmits)
			icsk->icsk_retransmits = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS,
		                          min(icsk->icsk_rto, TCP_RESOURCE_PROBE_INTERVAL),
		                          TCP_RTO_MAX);
		return;
	}
	icsk->icsk_backoff++;
	icsk->icsk_retransmits++;

out_reset_timer:
	if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
	    tcp_stream_is_thin(tp) && icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
		icsk->icsk_backoff = 0;
		icsk->icsk_rto = min(rto_from_estimate(tp), TCP_RTO_MAX);
	} else {
		icsk->icsk_rto = min(icsk->icsk_rto << 1, TCP_RTO_MAX);
	}
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	if (retransmits_timed_out(sk, static_cast<unsigned int>(sysctl_tcp_retries1) + 1, 0, false))
		drop_route(sk);
}

void tcp_write_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
		goto out;
	if (time_after(icsk->icsk_timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		goto out;
	}
	switch (icsk->icsk_pending) {
	case ICSK_PENDING_EARLY_RETRANS:
		tcp_resume_early_retransmit(sk);
		break;
	case ICSK_PENDING_LOSS_PROBE:
		tcp_send_loss_probe(sk);
		break;
	case ICSK_PENDING_RETRANS:
		icsk->icsk_pending = 0;
		tcp_retransmit_timer(sk);
		break;
	case ICSK_PENDING_PROBE0:
		icsk->icsk_pending = 0;
		tcp_probe_timer(sk);
		break;
	}
out:
	sk_mem_reclaim(sk);
}

void tcp_delack_timer_handler(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	sk_mem_reclaim_partial(sk);
	if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
		goto out;
	if (time_after(icsk->icsk_ack.timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		goto out;
	}
	icsk->icsk_ack.pending &= static_cast<u8>(~ICSK_ACK_TIMER);

	if (!skb_queue_empty(&tp->ucopy.prequeue)) {
		// A reader went away without processing what it queued.
		count(sk, VARNO_MIB_TCPSCHEDULERFAILED);
		struct sk_buff *skb;
		while ((skb = __skb_dequeue(&tp->ucopy.prequeue)))
			sk_backlog_rcv(sk, skb);
		tp->ucopy.memory = 0;
	}

	if (inet_csk_ack_scheduled(sk)) {
		if (!icsk->icsk_ack.pingpong) {
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
		} else {
			// Delayed ACKs keep missing: leave interactive mode.
			icsk->icsk_ack.pingpong = 0;
			icsk->icsk_ack.ato = TCP_DELACK_MIN;
		}
		tcp_send_ack(sk);
		count(sk, VARNO_MIB_DELAYEDACKS);
	}
out:
	if (sk_under_memory_pressure(sk))
		sk_mem_reclaim(sk);
}

} // extern "C"

namespace {

void tcp_write_timer(unsigned long data)
{
	struct sock *sk = reinterpret_cast<struct sock *>(data);
	{
		BhSockLockGuard guard(sk);
		if (!sock_owned_by_user(sk)) {
			tcp_write_timer_handler(sk);
		} else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags)) {
			sock_hold(sk); // dropped by tcp_release_cb
		}
	}
	sock_put(sk);
}

void tcp_delack_timer(unsigned long data)
{
	struct sock *sk = reinterpret_cast<struct sock *>(data);
	{
		BhSockLockGuard guard(sk);
		if (!sock_owned_by_user(sk)) {
			tcp_delack_timer_handler(sk);
		} else {
			// The owner's next read acknowledges at once.
			inet_csk(sk)->icsk_ack.blocked = 1;
			count(sk, VARNO_MIB_DELAYEDACKLOCKED);
			if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
				sock_hold(sk); // dropped by tcp_release_cb
		}
	}
	sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data)
{
	struct sock *sk = reinterpret_cast<struct sock *>(data);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	{
		BhSockLockGuard guard(sk);
		do {
			if (sock_owned_by_user(sk)) {
				// Try again shortly.
				inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_RETRY);
				break;
			}
			if (sk->sk_state == TCP_LISTEN) {
				inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT,
				                           TCP_RTO_MAX);
				break;
			}
			if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
				if (tp->linger2 >= 0) {
					const int tmo = rules::fin_time(tp->linger2, sysctl_tcp_fin_timeout, icsk->icsk_rto) -
					                static_cast<int>(TCP_TIMEWAIT_LEN);
					if (tmo > 0) {
						tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
						break;
					}
				}
				tcp_send_active_reset(sk, GFP_ATOMIC);
				tcp_done(sk);
				break;
			}
			if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
				break;

			u32 elapsed = keepalive_time_when(tp);
			// Something in flight or waiting: the retransmit timer watches.
			if (tp->packets_out || tcp_send_head(sk)) {
				inet_csk_reset_keepalive_timer(sk, elapsed);
				break;
			}
			const u32 idle = keepalive_time_elapsed(tp);
			if (idle >= keepalive_time_when(tp)) {
				if ((icsk->icsk_user_timeout != 0 && idle >= icsk->icsk_user_timeout && icsk->icsk_probes_out > 0) ||
				    (icsk->icsk_user_timeout == 0 && icsk->icsk_probes_out >= keepalive_probes(tp))) {
					tcp_send_active_reset(sk, GFP_ATOMIC);
					tcp_write_err(sk);
					break;
				}
				if (tcp_write_wakeup(sk) <= 0) {
					icsk->icsk_probes_out++;
					elapsed = keepalive_intvl_when(tp);
				} else {
					// Not sent for local reasons: try again soon.
					elapsed = TCP_RESOURCE_PROBE_INTERVAL;
				}
			} else {
				elapsed = keepalive_time_when(tp) - idle;
			}
			sk_mem_reclaim(sk);
			inet_csk_reset_keepalive_timer(sk, elapsed);
		} while (false);
	}
	sock_put(sk);
}

} // namespace

extern "C" {

void tcp_init_xmit_timers(struct sock *sk)
{
	inet_csk_init_xmit_timers(sk, &tcp_write_timer, &tcp_delack_timer, &tcp_keepalive_timer);
}

void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}

void tcp_syn_ack_timeout(struct sock *sk, struct request_sock *)
{
	count(sk, VARNO_MIB_TCPTIMEOUTS);
}

} // extern "C"
