// The small records at the two edges of a connection's life: request
// sockets of a listener's SYN table, validated by tcp_check_req until the
// handshake completes and the child is built, and TIME-WAIT sockets, made
// by tcp_time_wait and answering late segments in
// tcp_timewait_state_process (RFC 793, RFC 1122, RFC 1337).
#include <varno/ipv6_proto.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>

#include <varno/bug.h>
#include <varno/dst.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/snmp.h>
#include <varno/timekeeping.h>

#include "tcp_input_rules.h"

namespace rules = tcp_input_rules;

namespace {

long now_seconds() { return static_cast<long>(get_seconds()); }

} // namespace

// ---------------------------------------------------------------------------
// TIME-WAIT.

extern "C" enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
							 const struct tcphdr *th)
{
	struct tcp_options_received tmp_opt = {};
	struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));
	bool paws_reject = false;

	if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
		tcp_parse_options(skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.rcv_tsecr = rules::echo_less_offset(tmp_opt.rcv_tsecr, tcptw->tw_ts_offset);
			tmp_opt.ts_recent = tcptw->tw_ts_recent;
			tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	const u32 seq = TCP_SKB_CB(skb)->seq;
	const u32 end_seq = TCP_SKB_CB(skb)->end_seq;

	if (tw->tw_substate == TCP_FIN_WAIT2) {
		// Our FIN is acknowledged; the peer's has not come yet.
		if (paws_reject ||
		    !rules::in_window(seq, end_seq, tcptw->tw_rcv_nxt, tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
			return TCP_TW_ACK;
		if (th->rst)
			goto kill;
		if (th->syn && !before(seq, tcptw->tw_rcv_nxt))
			goto kill_with_rst;
		if (!th->ack || !after(end_seq, tcptw->tw_rcv_nxt) || end_seq == seq) {
			// A duplicate.
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		// New data after the half close, or anything but the FIN.
		if (!th->fin || end_seq != tcptw->tw_rcv_nxt + 1)
			goto kill_with_rst;

		tw->tw_substate = TCP_TIME_WAIT;
		tcptw->tw_rcv_nxt = end_seq;
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent_stamp = now_seconds();
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
		}
		if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp && tcp_tw_remember_stamp(tw))
			inet_twsk_schedule(tw, &tcp_death_row, tw->tw_timeout, TCP_TIMEWAIT_LEN);
		else
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	// Substate TIME-WAIT.
	if (!paws_reject && seq == tcptw->tw_rcv_nxt && (seq == end_seq || th->rst)) {
		if (th->rst) {
			// Assassination is allowed unless RFC 1337 protection
			// is on.
			if (sysctl_tcp_rfc1337 == 0) {
kill:
				inet_twsk_deschedule(tw, &tcp_death_row);
				inet_twsk_put(tw);
				return TCP_TW_SUCCESS;
			}
		}
		inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
			tcptw->tw_ts_recent_stamp = now_seconds();
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}

	// RFC 1122 4.2.2.13: a new SYN above the old connection may reopen it.
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (after(seq, tcptw->tw_rcv_nxt) ||
	     (tmp_opt.saw_tstamp && static_cast<s32>(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
		TCP_SKB_CB(skb)->when = rules::timewait_reopen_isn(tcptw->tw_snd_nxt);
		return TCP_TW_SYN;
	}

	if (paws_reject)
		net_stats_inc(twsk_net(tw), VARNO_MIB_PAWSESTABREJECTED);

	if (!th->rst) {
		// An ACK-less SYN below tw_rcv_nxt may belong to a new
		// connection: it does not extend the wait.
		if (paws_reject || th->ack)
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;

kill_with_rst:
	inet_twsk_deschedule(tw, &tcp_death_row);
	inet_twsk_put(tw);
	return TCP_TW_RST;
}

extern "C" void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	struct inet_timewait_sock *tw = nullptr;
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	// A recycled TIME-WAIT socket lives only 3.5 RTO: the metrics cache
	// keeps the peer's last timestamp, which guards the next connection.
	bool recycle_ok = false;
	if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
		recycle_ok = tcp_remember_stamp(sk);

	if (tcp_death_row.tw_count < tcp_death_row.sysctl_max_tw_buckets)
		tw = inet_twsk_alloc(sk, state);

	if (tw) {
		struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));
		const int rto = static_cast<int>((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));

		tw->tw_transparent = inet_sk(sk)->transparent;
		tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
		tcptw->tw_rcv_nxt = tp->rcv_nxt;
		tcptw->tw_snd_nxt = tp->snd_nxt;
		tcptw->tw_rcv_wnd = rules::receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt);
		tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
		tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
		tcptw->tw_ts_offset = tp->tsoffset;
		tcptw->tw_md5_key = nullptr;
		if (sk->sk_family == AF_INET6) {
			// Replies of an IPv6 TIME-WAIT socket carry the
			// connection's traffic class and flow label.
			const struct ipv6_pinfo *np = inet6_sk(sk);
			tw->tw_tos = np->tclass;
			tw->tw_flowlabel = ntohl(np->flow_label & htonl(0x000FFFFF));
		}
		// The TIME-WAIT socket signs its ACKs with a private copy of the
		// key; the pool exists since the key does. No copy: unsigned.
		const struct tcp_md5sig_key *key =
			tp->af_specific && tp->md5sig_info ? tp->af_specific->md5_lookup(sk, sk) : nullptr;
		if (key) {
			tcptw->tw_md5_key = static_cast<struct tcp_md5sig_key *>(kmalloc(sizeof(*key), GFP_ATOMIC));
			if (tcptw->tw_md5_key)
				memcpy(tcptw->tw_md5_key, key, sizeof(*key));
		}

		// From here lookups find the TIME-WAIT socket.
		__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);

		if (timeo < rto)
			timeo = rto;
		if (recycle_ok) {
			tw->tw_timeout = rto;
		} else {
			tw->tw_timeout = TCP_TIMEWAIT_LEN;
			if (state == TCP_TIME_WAIT)
				timeo = TCP_TIMEWAIT_LEN;
		}
		inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
		inet_twsk_put(tw);
	} else {
		// Out of TIME-WAIT buckets or memory: close without the wait.
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPTIMEWAITOVERFLOW);
	}

	tcp_update_metrics(sk);
	tcp_done(sk);
}

extern "C" void tcp_twsk_destructor(struct sock *sk)
{
	struct tcp_timewait_sock *twsk = tcp_twsk(sk);
	if (twsk->tw_md5_key)
		kfree_rcu(twsk->tw_md5_key, rcu);
}

// ---------------------------------------------------------------------------
// Request sockets.

extern "C" void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk);
	u16 user_mss = tp->rx_opt.user_mss;
	int full_space = rules::win_from_space(sk->sk_rcvbuf, sysctl_tcp_adv_win_scale);
	u32 mss = dst_metric_advmss(dst);
	u8 rcv_wscale = 0;

	if (user_mss && user_mss < mss)
		mss = user_mss;

	req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (req->window_clamp > static_cast<u32>(full_space) || req->window_clamp == 0))
		req->window_clamp = static_cast<u32>(full_space);

	tcp_select_initial_window(full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &req->rcv_wnd,
				  &req->window_clamp, ireq->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
	ireq->rcv_wscale = rcv_wscale;
}

extern "C" struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
	if (!newsk)
		return nullptr;

	const struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	struct tcp_sock *newtp = tcp_sk(newsk);

	newtp->pred_flags = 0;
	// The listener's keys stay its own; syn_recv_sock copies the one for
	// this peer.
	newtp->md5sig_info = nullptr;
	newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
	newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
	skb_queue_head_init(&newtp->ucopy.prequeue);
	newtp->ucopy.task = nullptr;
	newtp->ucopy.len = 0;
	newtp->ucopy.memory = 0;
	INIT_LIST_HEAD(&newtp->tsq_node);
	newtp->snd_wl1 = treq->rcv_isn;

	newtp->srtt_us = 0;
	newtp->mdev_us = TCP_TIMEOUT_INIT * (USEC_PER_SEC / HZ);
	newicsk->icsk_rto = TCP_TIMEOUT_INIT;
	newtp->packets_out = 0;
	newtp->retrans_out = 0;
	newtp->sacked_out = 0;
	newtp->fackets_out = 0;
	newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	newtp->do_early_retrans = sysctl_tcp_early_retrans >= 1 && sysctl_tcp_early_retrans <= 3 &&
				  !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
	newtp->tlp_high_seq = 0;
	newtp->lsndtime = treq->snt_synack;
	newtp->total_retrans = req->num_retrans;
	newtp->snd_cwnd = TCP_INIT_CWND;
	newtp->snd_cwnd_cnt = 0;

	// The congestion modules are built in: the listener's stays.
	if (!newicsk->icsk_ca_ops)
		newicsk->icsk_ca_ops = &tcp_init_congestion_ops;
	tcp_set_ca_state(newsk, TCP_CA_Open);
	tcp_init_xmit_timers(newsk);
	skb_queue_head_init(&newtp->out_of_order_queue);
	newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;

	newtp->rx_opt.saw_tstamp = 0;
	newtp->rx_opt.dsack = 0;
	newtp->rx_opt.num_sacks = 0;
	newtp->urg_data = 0;

	if (sock_flag(newsk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));

	newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
	newtp->rx_opt.sack_ok = ireq->sack_ok;
	if (newtp->rx_opt.sack_ok && sysctl_tcp_fack)
		newtp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
	newtp->window_clamp = req->window_clamp;
	newtp->rcv_ssthresh = req->rcv_wnd;
	newtp->rcv_wnd = req->rcv_wnd;
	newtp->rx_opt.wscale_ok = ireq->wscale_ok;
	if (newtp->rx_opt.wscale_ok) {
		newtp->rx_opt.snd_wscale = ireq->snd_wscale;
		newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
	} else {
		newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
		newtp->window_clamp = min(newtp->window_clamp, 65535U);
	}
	newtp->snd_wnd = static_cast<u32>(ntohs(tcp_hdr(skb)->window)) << newtp->rx_opt.snd_wscale;
	newtp->max_window = newtp->snd_wnd;

	if (newtp->rx_opt.tstamp_ok) {
		newtp->rx_opt.ts_recent = req->ts_recent;
		newtp->rx_opt.ts_recent_stamp = now_seconds();
		newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		newtp->rx_opt.ts_recent_stamp = 0;
		newtp->tcp_header_len = sizeof(struct tcphdr);
	}
	newtp->tsoffset = 0;
	// The key itself is copied by the family's syn_recv_sock; its room in
	// every header counts from the start.
	if (newtp->af_specific && tcp_sk(sk)->md5sig_info && newtp->af_specific->md5_lookup(sk, newsk))
		newtp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
	if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
		newicsk->icsk_ack.last_seg_size = static_cast<u16>(skb->len - newtp->tcp_header_len);
	newtp->rx_opt.mss_clamp = req->mss;
	newtp->ecn_flags = inet_rsk(req)->ecn_ok ? TCP_ECN_OK : 0;
	newtp->fastopen_rsk = nullptr;
	newtp->syn_data_acked = 0;

	tcp_stats_inc(sock_net(sk), TCP_MIB_PASSIVEOPENS);
	return newsk;
}

// Validates a segment that matched a request in the listener's SYN table.
// Returns the child for a completed handshake, the listener itself when
// the caller must answer with a reset, or nothing when the segment was
// dealt with (the caller frees it).
extern "C" struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct request_sock **prev, bool fastopen)
{
	struct tcp_options_received tmp_opt = {};
	const struct tcphdr *th = tcp_hdr(skb);
	u8 flg = tcp_flag_byte(th) & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	bool paws_reject = false;
	struct tcp_request_sock *treq = tcp_rsk(req);

	if (th->doff > (sizeof(struct tcphdr) >> 2)) {
		tcp_parse_options(skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			// The request does not keep the real time of its
			// timestamp: estimate it from the timeouts so far.
			tmp_opt.ts_recent = req->ts_recent;
			tmp_opt.ts_recent_stamp = now_seconds() - rules::request_ts_age(req->num_timeout);
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	// A retransmitted SYN: send the SYN-ACK again.
	if (TCP_SKB_CB(skb)->seq == treq->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		if (!inet_rtx_syn_ack(sk, req))
			req->expires = jiffies + rules::synack_backoff(req->num_timeout);
		return nullptr;
	}

	if ((flg & TCPHDR_ACK) && !fastopen && TCP_SKB_CB(skb)->ack_seq != treq->snt_isn + 1)
		return sk;

	if (paws_reject || !rules::in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, treq->rcv_nxt,
					     treq->rcv_nxt + req->rcv_wnd)) {
		if (!(flg & TCPHDR_RST))
			req->rsk_ops->send_ack(sk, skb, req);
		if (paws_reject)
			net_stats_inc(sock_net(sk), VARNO_MIB_PAWSESTABREJECTED);
		return nullptr;
	}

	if (tmp_opt.saw_tstamp && !after(TCP_SKB_CB(skb)->seq, treq->rcv_nxt))
		req->ts_recent = tmp_opt.rcv_tsval;

	// The SYN lies before the window that starts at rcv_isn + 1.
	if (TCP_SKB_CB(skb)->seq == treq->rcv_isn)
		flg &= static_cast<u8>(~TCPHDR_SYN);

	if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
		tcp_stats_inc(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}

	if (!(flg & TCPHDR_ACK))
		return nullptr;
	if (fastopen)
		return sk;

	if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
	    TCP_SKB_CB(skb)->end_seq == treq->rcv_isn + 1) {
		inet_rsk(req)->acked = 1;
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPDEFERACCEPTDROP);
		return nullptr;
	}

	{
		struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
		if (!child) {
			// Listen overflow or no memory: the client's
			// retransmitted ACK tries again unless told to give up.
			if (!sysctl_tcp_abort_on_overflow) {
				inet_rsk(req)->acked = 1;
				return nullptr;
			}
			goto embryonic_reset;
		}
		inet_csk_reqsk_queue_unlink(sk, req, prev);
		inet_csk_reqsk_queue_removed(sk, req);
		inet_csk_reqsk_queue_add(sk, req, child);
		return child;
	}

embryonic_reset:
	if (!(flg & TCPHDR_RST)) {
		req->rsk_ops->send_reset(sk, skb);
	} else if (fastopen) {
		// A valid reset ends the Fast Open child with its request.
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk);
	}
	if (!fastopen) {
		inet_csk_reqsk_queue_drop(sk, req, prev);
		net_stats_inc(sock_net(sk), VARNO_MIB_EMBRYONICRSTS);
	}
	return nullptr;
}

extern "C" int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	int ret = 0;
	const int state = child->sk_state;

	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
		// Wake the listener: the child left SYN-RECV.
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent);
	} else {
		// The owner processes it when it releases the child; the
		// child's backlog is empty, so the limit cannot refuse it. The
		// segment outlives the input path's read-side section there, so
		// it takes its own reference on the route it borrowed.
		if (sk_add_backlog(child, skb, static_cast<unsigned int>(child->sk_rcvbuf + child->sk_sndbuf)))
			kfree_skb(skb);
		else
			skb_dst_force(skb);
	}
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
