// TCP's receiving side for full sockets: reading options and the timestamp
// tests, the established fast path with its validation of every incoming
// segment, ACK processing with the RTT estimator (loss recovery is in
// tcp_input_recovery.cpp), and the state machine of the states other than
// ESTABLISHED.
//
// Everything here runs with the socket lock held: in softirq context with
// its spin part, or in process context from the backlog when the owner
// releases the socket. Each function that frees or queues the segment it
// is given says so; the others leave it to the caller.
#include <varno/inet_ecn.h>
#include <varno/tcp.h>

#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/string.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/net.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/tcp_output.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <asm/checksum.h>

#include "tcp_input_internal.h"
#include "tcp_sack_rules.h"

using namespace tcp_input_internal;

// The sending side's functions this file calls.

// The two counters that hold challenge ACKs to sysctl_tcp_challenge_ack_limit
// per second for the whole system; shared by every processor without a
// lock: a race only lets one more through.
static rules::ChallengeLimiter challenge_limiter;

// ---------------------------------------------------------------------------
// Options, timestamps and PAWS.

extern "C" void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
				  struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const auto report = rules::parse_options(reinterpret_cast<const u8 *>(th), th->doff * 4, th->syn, estab != 0,
						 option_settings(), *opt_rx, foc);
	// The SACK option's place is kept in the control block for the
	// scoreboard; 0 tells it the segment has none.
	TCP_SKB_CB(skb)->sacked = static_cast<u8>(report.sack_offset);
	if (report.illegal_wscale >= 0 && net_ratelimit())
		pr_info("TCP: %s: Illegal window scaling value %d >14 received\n", "tcp_parse_options",
			report.illegal_wscale);
}

extern "C" bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th)
{
	u32 tsval = 0, tsecr = 0;
	if (!rules::aligned_timestamp(reinterpret_cast<const u8 *>(th), th->doff * 4, tsval, tsecr))
		return false;
	tp->rx_opt.saw_tstamp = 1;
	tp->rx_opt.rcv_tsval = tsval;
	tp->rx_opt.rcv_tsecr = rules::echo_less_offset(tsecr, tp->tsoffset);
	return true;
}

extern "C" bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp)
{
	if (th->doff == sizeof(struct tcphdr) / 4) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	if (tp->rx_opt.tstamp_ok && tcp_parse_aligned_timestamp(tp, th))
		return true;
	tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
	if (tp->rx_opt.saw_tstamp)
		tp->rx_opt.rcv_tsecr = rules::echo_less_offset(tp->rx_opt.rcv_tsecr, tp->tsoffset);
	return true;
}

extern "C" void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = now_seconds();
}

static rules::PawsInput paws_input(const struct tcp_options_received *rx_opt)
{
	return {rx_opt->ts_recent, rx_opt->ts_recent_stamp, rx_opt->rcv_tsval};
}

extern "C" bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
	return rules::paws_check(paws_input(rx_opt), now_seconds(), static_cast<u32>(paws_win));
}

extern "C" bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst)
{
	return rules::paws_reject(paws_input(rx_opt), now_seconds(), rst != 0);
}

static bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	rules::DisorderedAckInput in{};
	in.ack_flag = th->ack;
	in.seq = TCP_SKB_CB(skb)->seq;
	in.end_seq = TCP_SKB_CB(skb)->end_seq;
	in.ack_seq = TCP_SKB_CB(skb)->ack_seq;
	in.rcv_nxt = tp->rcv_nxt;
	in.snd_una = tp->snd_una;
	in.snd_wl1 = tp->snd_wl1;
	in.snd_wnd = tp->snd_wnd;
	in.header_window = ntohs(th->window);
	in.snd_wscale = tp->rx_opt.snd_wscale;
	in.ts_recent = tp->rx_opt.ts_recent;
	in.rcv_tsval = tp->rx_opt.rcv_tsval;
	in.rto = inet_csk(sk)->icsk_rto;
	return rules::disordered_ack(in);
}

static bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return rules::paws_discard(paws_input(&tp->rx_opt), now_seconds(), tcp_disordered_ack(sk, skb));
}

static void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup) && tcp_paws_check(&tp->rx_opt, 0))
		tcp_store_ts_recent(tp);
}

extern "C" void tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	inet_csk(sk)->icsk_ack.rcv_mss =
		static_cast<u16>(rules::initial_rcv_mss(tp->advmss, tp->mss_cache, tp->rcv_wnd));
}

// ---------------------------------------------------------------------------
// Quick-ACK mode, the receiver's estimates and ECN on receive.

extern "C" void tcp_incr_quickack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_ack.quick = rules::incr_quickack(tcp_sk(sk)->rcv_wnd, icsk->icsk_ack.rcv_mss, icsk->icsk_ack.quick);
}

extern "C" void tcp_enter_quickack_mode(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	tcp_incr_quickack(sk);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = rules::ato_min;
}

extern "C" bool tcp_in_quickack_mode(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

static void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	const u32 len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
	const bool flagged = th->fin || th->syn || th->psh || th->urg;
	const auto update = rules::measure_rcv_mss(icsk->icsk_ack.rcv_mss, icsk->icsk_ack.last_seg_size, len,
						   tcp_hdrlen(skb), tcp_sk(sk)->tcp_header_len,
						   flagged);
	icsk->icsk_ack.rcv_mss = update.rcv_mss;
	icsk->icsk_ack.last_seg_size = update.last_seg_size;
	if (update.pushed) {
		if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
			icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
	}
}

static void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
	tp->rcv_rtt_est.rtt = rules::rcv_rtt_update(tp->rcv_rtt_est.rtt, sample, win_dep != 0);
}

static void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
	if (tp->rcv_rtt_est.time == 0)
		goto new_measure;
	if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
		return;
	tcp_rcv_rtt_update(tp, tcp_now() - tp->rcv_rtt_est.time, 1);
new_measure:
	tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_est.time = tcp_now();
}

static void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->rx_opt.rcv_tsecr &&
	    TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss)
		tcp_rcv_rtt_update(tp, tcp_now() - tp->rx_opt.rcv_tsecr, 0);
}

extern "C" void TCP_ECN_check_ce(struct tcp_sock *tp, const struct sk_buff *skb)
{
	if (!(tp->ecn_flags & TCP_ECN_OK))
		return;
	switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
	case INET_ECN_NOT_ECT:
		// A segment that is not ECN-capable after capable ones is
		// taken for a retransmission: acknowledge at once.
		if (tp->ecn_flags & TCP_ECN_SEEN)
			tcp_enter_quickack_mode(reinterpret_cast<struct sock *>(tp));
		break;
	case INET_ECN_CE:
		if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
			tcp_enter_quickack_mode(reinterpret_cast<struct sock *>(tp));
			tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
		}
		[[fallthrough]];
	default:
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	}
}


extern "C" void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	inet_csk_schedule_ack(sk);
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);

	const u32 now = tcp_now();
	const auto update = rules::update_ato(icsk->icsk_ack.ato, now - icsk->icsk_ack.lrcvtime, icsk->icsk_rto);
	icsk->icsk_ack.ato = update.ato;
	if (update.incr_quickack)
		tcp_incr_quickack(sk);
	if (update.reclaim)
		sk_mem_reclaim(sk);
	icsk->icsk_ack.lrcvtime = now;

	TCP_ECN_check_ce(tp, skb);
	if (skb->len >= 128)
		tcp_grow_window(sk, skb);
}

// ---------------------------------------------------------------------------
// The fast path switch.

namespace {

// The header-prediction word for a window, as the 32-bit word at offset 12
// of the header reads: data offset, ACK and the window.
void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
	tp->pred_flags = htonl(rules::prediction_flags(tp->tcp_header_len, snd_wnd));
}

void tcp_fast_path_on(struct tcp_sock *tp) { __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale); }

} // namespace

extern "C" void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
		tcp_fast_path_on(tp);
}

// ---------------------------------------------------------------------------
// RTT estimation, the RTO and the retransmission timer.

static_assert(rules::hz == HZ && rules::rto_min == TCP_RTO_MIN && rules::rto_max == TCP_RTO_MAX);

extern "C" u32 tcp_rto_min_us(const struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);
	if (!dst)
		return rules::rto_min_us(false, 0);
	return rules::rto_min_us(dst_metric_locked(dst, RTAX_RTO_MIN), dst_metric(dst, RTAX_RTO_MIN));
}

extern "C" u32 tcp_rto_min(const struct sock *sk) { return rules::usecs_to_jiffies(tcp_rto_min_us(sk)); }

static void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	rules::RttState s{tp->srtt_us, tp->mdev_us, tp->mdev_max_us, tp->rttvar_us, tp->rtt_seq};
	rules::rtt_estimator(s, mrtt_us, tp->snd_una, tp->snd_nxt, tcp_rto_min_us(sk));
	tp->srtt_us = s.srtt_us;
	tp->mdev_us = s.mdev_us;
	tp->mdev_max_us = s.mdev_max_us;
	tp->rttvar_us = s.rttvar_us;
	tp->rtt_seq = s.rtt_seq;
}

extern "C" void tcp_set_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	rules::RttState s{tp->srtt_us, tp->mdev_us, tp->mdev_max_us, tp->rttvar_us, tp->rtt_seq};
	inet_csk(sk)->icsk_rto = rules::rto_from(s);
}

static bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// Karn's rule: a sample over retransmitted data is ambiguous.
	if (flag & ACKF_RETRANS_DATA_ACKED)
		seq_rtt_us = -1;
	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED))
		seq_rtt_us = static_cast<long>(tcp_now() - tp->rx_opt.rcv_tsecr) * rules::usec_per_jiffy;
	if (seq_rtt_us < 0)
		return false;

	tcp_rtt_estimator(sk, seq_rtt_us);
	tcp_set_rto(sk);
	inet_csk(sk)->icsk_backoff = 0;
	return true;
}

// The SYN-ACK's RTT sample of a passive open.
extern "C" void tcp_synack_rtt_meas(struct sock *sk, u32 synack_stamp)
{
	long seq_rtt_us = -1;
	if (synack_stamp && !tcp_sk(sk)->total_retrans)
		seq_rtt_us = static_cast<long>(tcp_now() - synack_stamp) * rules::usec_per_jiffy;
	// A sample from a timestamp echo is taken when there is no other.
	if (!tcp_sk(sk)->srtt_us)
		tcp_ack_update_rtt(sk, ACKF_SYN_ACKED, seq_rtt_us, -1);
}

extern "C" void tcp_rearm_rto(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// The timer serves SYN-ACK retransmission for a passive Fast Open child.
	if (tp->fastopen_rsk)
		return;
	if (!tp->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_PENDING_RETRANS);
		return;
	}
	u32 rto = icsk->icsk_rto;
	if (icsk->icsk_pending == ICSK_PENDING_EARLY_RETRANS || icsk->icsk_pending == ICSK_PENDING_LOSS_PROBE) {
		struct sk_buff *skb = tcp_write_queue_head(sk);
		const s32 delta = static_cast<s32>(TCP_SKB_CB(skb)->when + rto - tcp_now());
		if (delta > 0)
			rto = static_cast<u32>(delta);
	}
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, rto, TCP_RTO_MAX);
}

// ---------------------------------------------------------------------------
// Send-buffer growth and the writer's wake-up.

extern "C" void tcp_sndbuf_expand(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int sndmem = rules::sndbuf_wanted(tp->rx_opt.mss_clamp, tp->mss_cache, tp->snd_cwnd, tp->reordering);
	if (sk->sk_sndbuf < sndmem)
		sk->sk_sndbuf = min(sndmem, sysctl_tcp_wmem[2]);
}

static bool tcp_should_expand_sndbuf(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
		return false;
	if (tcp_memory_pressure)
		return false;
	if (atomic_long_read(&tcp_memory_allocated) >= sysctl_tcp_mem[0])
		return false;
	return tp->packets_out < tp->snd_cwnd;
}

extern "C" void tcp_new_space(struct sock *sk)
{
	if (tcp_should_expand_sndbuf(sk)) {
		tcp_sndbuf_expand(sk);
		tcp_sk(sk)->snd_cwnd_stamp = tcp_now();
	}
	sk->sk_write_space(sk);
}

static void tcp_check_space(struct sock *sk)
{
	if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
		sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
		if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
			tcp_new_space(sk);
	}
}

extern "C" void tcp_data_snd_check(struct sock *sk)
{
	if (tcp_send_head(sk))
		tcp_push_pending_frames(sk);
	tcp_check_space(sk);
}

// ---------------------------------------------------------------------------
// ACK processing.

static bool tcp_may_raise_cwnd(const struct sock *sk, int flag)
{
	if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery)
		return false;
	if (tcp_sk(sk)->reordering > static_cast<u32>(sysctl_tcp_reordering))
		return flag & ACKF_FORWARD_PROGRESS;
	return flag & ACKF_DATA_ACKED;
}

static bool tcp_ack_is_dubious(const struct sock *sk, int flag)
{
	return !(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

static int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = ntohs(tcp_hdr(skb)->window);
	if (!tcp_hdr(skb)->syn)
		nwin <<= tp->rx_opt.snd_wscale;

	if (rules::may_update_window(ack, tp->snd_una, ack_seq, tp->snd_wl1, nwin, tp->snd_wnd)) {
		flag |= ACKF_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			// The window is part of the prediction: recompute it.
			tp->pred_flags = 0;
			tcp_fast_path_check(sk);
			if (nwin > tp->max_window) {
				tp->max_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
			}
		}
	}
	tp->snd_una = ack;
	return flag;
}

static void tcp_ack_probe(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!after(TCP_SKB_CB(tcp_send_head(sk))->end_seq, tp->snd_una + tp->snd_wnd)) {
		icsk->icsk_backoff = 0;
		inet_csk_clear_xmit_timer(sk, ICSK_PENDING_PROBE0);
	} else {
		const unsigned long when = min(static_cast<unsigned long>(icsk->icsk_rto) << icsk->icsk_backoff,
					       static_cast<unsigned long>(TCP_RTO_MAX));
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_PROBE0, when, TCP_RTO_MAX);
	}
}

static void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const bool is_tlp_dupack = ack == tp->tlp_high_seq &&
				   !(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED));

	if (is_tlp_dupack) {
		// The probe repaired a single loss.
		tp->tlp_high_seq = 0;
	} else if (after(ack, tp->tlp_high_seq)) {
		tp->tlp_high_seq = 0;
		if (!(flag & ACKF_DSACKING_ACK)) {
			tcp_init_cwnd_reduction(sk, true);
			tcp_set_ca_state(sk, TCP_CA_CWR);
			tcp_end_cwnd_reduction(sk);
			tcp_try_keep_open(sk);
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPLOSSPROBERECOVERY);
		}
	}
}

u32 tcp_input_internal::skb_mstamp_delta_us(const struct sk_buff *skb)
{
	return rules::mstamp_delta(local_clock_us(), tcp_now(), skb->skb_mstamp.stamp_us,
				   skb->skb_mstamp.stamp_jiffies);
}

// Removes the acknowledged segments from the head of the write queue and
// takes the RTT samples they give.
static int tcp_clean_rtx_queue(struct sock *sk, u32 prior_fackets, u32 prior_snd_una, long sack_rtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sk_buff *skb;
	struct sk_buff *first_ackt = nullptr, *last_ackt = nullptr;
	long first_rtt = -1, last_rtt = -1;
	u32 pkts_acked = 0;
	u32 reord = tp->packets_out;
	const u32 prior_sacked = tp->sacked_out;
	int flag = 0;
	bool fully_acked = true;

	while ((skb = tcp_write_queue_head(sk)) && skb != tcp_send_head(sk)) {
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
		const u8 sacked = scb->sacked;
		u32 acked_pcount;

		if (after(scb->end_seq, tp->snd_una)) {
			if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
				break;
			acked_pcount = tcp_tso_acked(sk, skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = tcp_skb_pcount(skb);
		}

		if (sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED)) {
			if (sacked & TCPCB_SACKED_RETRANS)
				counter_sub(tp->retrans_out, acked_pcount, "retrans_out");
			flag |= ACKF_RETRANS_DATA_ACKED;
		} else {
			// Every segment sent is stamped: a zero stamp would make a
			// sample of the whole clock.
			WARN_ON_ONCE(!skb->skb_mstamp.stamp_us && !skb->skb_mstamp.stamp_jiffies);
			last_rtt = skb_mstamp_delta_us(skb);
			last_ackt = skb;
			if (!first_ackt) {
				first_ackt = skb;
				first_rtt = last_rtt;
			}
			if (!(sacked & TCPCB_SACKED_ACKED))
				reord = min(pkts_acked, reord);
			if (!after(scb->end_seq, tp->high_seq))
				flag |= ACKF_ORIG_SACK_ACKED;
		}

		if (sacked & TCPCB_SACKED_ACKED)
			counter_sub(tp->sacked_out, acked_pcount, "sacked_out");
		if (sacked & TCPCB_LOST)
			counter_sub(tp->lost_out, acked_pcount, "lost_out");
		counter_sub(tp->packets_out, acked_pcount, "packets_out");
		pkts_acked += acked_pcount;

		if (!(scb->tcp_flags & TCPHDR_SYN)) {
			flag |= ACKF_DATA_ACKED;
		} else {
			flag |= ACKF_SYN_ACKED;
			tp->retrans_stamp = 0;
		}

		if (!fully_acked)
			break;

		__skb_unlink(skb, &sk->sk_write_queue);
		sk_wmem_free_skb(sk, skb);
		if (skb == tp->retransmit_skb_hint)
			tp->retransmit_skb_hint = nullptr;
		if (skb == tp->lost_skb_hint)
			tp->lost_skb_hint = nullptr;
	}
	(void)last_ackt;

	// Urgent mode ends once its pointer is acknowledged; the pointer an
	// active open starts with is the SYN's own sequence, which the
	// SYN-ACK acknowledges (prior_snd_una is then equal to it).
	if (between(tp->snd_up, prior_snd_una, tp->snd_una))
		tp->snd_up = tp->snd_una;

	if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		flag |= ACKF_SACK_RENEGING;

	const bool rtt_update = tcp_ack_update_rtt(sk, flag, first_rtt, sack_rtt_us);

	if (flag & ACKF_ACKED) {
		tcp_rearm_rto(sk);
		if (unlikely(icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una)))
			tcp_mtup_probe_success(sk);
		if (tcp_is_reno(tp)) {
			tcp_remove_reno_sacks(sk, static_cast<int>(pkts_acked));
		} else {
			// Non-retransmitted data acknowledged below what was
			// SACKed before: the segments were reordered.
			if (reord < prior_fackets)
				tcp_update_reordering(sk, static_cast<int>(tp->fackets_out - reord), 0);
			const u32 delta = tcp_is_fack(tp) ? pkts_acked
							  : (prior_sacked > tp->sacked_out ? prior_sacked - tp->sacked_out : 0);
			tp->lost_cnt_hint -= static_cast<int>(min(static_cast<u32>(max(tp->lost_cnt_hint, 0)), delta));
		}
		tp->fackets_out -= min(pkts_acked, tp->fackets_out);
		if (icsk->icsk_ca_ops->pkts_acked)
			icsk->icsk_ca_ops->pkts_acked(sk, pkts_acked, last_rtt);
	} else if (skb && rtt_update && sack_rtt_us >= 0 &&
		   sack_rtt_us > static_cast<long>(skb_mstamp_delta_us(skb))) {
		// The SACK sample came from data sent after the head.
		tcp_rearm_rto(sk);
	}

	if (tcp_sk_has_sack(tp) && !tp->packets_out) {
		if (tp->lost_out) {
			pr_debug("TCP: Leak l=%u %d\n", tp->lost_out, icsk->icsk_ca_state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			pr_debug("TCP: Leak s=%u %d\n", tp->sacked_out, icsk->icsk_ca_state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			pr_debug("TCP: Leak r=%u %d\n", tp->retrans_out, icsk->icsk_ca_state);
			tp->retrans_out = 0;
		}
	}
	return flag;
}

static void tcp_update_pacing_rate(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->srtt_us)
		return;
	u64 rate = static_cast<u64>(tp->mss_cache) * 2 * (USEC_PER_SEC << 3);
	rate *= max(tp->snd_cwnd, tp->packets_out);
	rate /= tp->srtt_us;
	WRITE_ONCE(sk->sk_pacing_rate, min(rate, static_cast<u64>(sk->sk_max_pacing_rate)));
}

static void tcp_send_challenge_ack(struct sock *sk);

// Result 1: processed; 0: an old ACK used only for SACK; -1: to be ignored.
extern "C" int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 prior_snd_una = tp->snd_una;
	const u32 ack_seq = TCP_SKB_CB(skb)->seq;
	const u32 ack = TCP_SKB_CB(skb)->ack_seq;
	const u32 prior_packets = tp->packets_out;
	const u32 prior_unsacked = tp->packets_out - tp->sacked_out;
	long sack_rtt_us = -1;
	int acked = 0;

	if (before(ack, prior_snd_una)) {
		// RFC 5961 5.2: far below the window is an attack or a bug.
		if (before(ack, prior_snd_una - tp->max_window)) {
			tcp_send_challenge_ack(sk);
			return -1;
		}
		// An old ACK still tells what the peer holds.
		if (TCP_SKB_CB(skb)->sacked) {
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);
			tcp_fastretrans_alert(sk, 0, static_cast<int>(prior_unsacked), false, flag);
		}
		if (sock_flag(sk, SOCK_DBG))
			pr_debug("Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return 0;
	}
	if (after(ack, tp->snd_nxt)) {
		if (sock_flag(sk, SOCK_DBG))
			pr_debug("Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return -1;
	}

	if (icsk->icsk_pending == ICSK_PENDING_EARLY_RETRANS || icsk->icsk_pending == ICSK_PENDING_LOSS_PROBE)
		tcp_rearm_rto(sk);

	if (after(ack, prior_snd_una)) {
		flag |= ACKF_SND_UNA_ADVANCED;
		icsk->icsk_retransmits = 0;
	}
	const u32 prior_fackets = tp->fackets_out;

	if (flag & ACKF_UPDATE_TS_RECENT)
		tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);

	if (!(flag & ACKF_SLOWPATH) && after(ack, prior_snd_una)) {
		// Header prediction matched the window: it is unchanged.
		tp->snd_wl1 = ack_seq;
		tp->snd_una = ack;
		flag |= ACKF_WIN_UPDATE;
		ca_event(sk, CA_EVENT_FAST_ACK);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPHPACKS);
	} else {
		if (ack_seq != TCP_SKB_CB(skb)->end_seq)
			flag |= ACKF_DATA;
		else
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPPUREACKS);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		if (TCP_SKB_CB(skb)->sacked)
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);
		if (tcp_hdr(skb)->ece && !tcp_hdr(skb)->syn && (tp->ecn_flags & TCP_ECN_OK))
			flag |= ACKF_ECE;
		ca_event(sk, CA_EVENT_SLOW_ACK);
	}

	sk->sk_err_soft = 0;
	icsk->icsk_probes_out = 0;
	tp->rcv_tstamp = tcp_now();

	if (!prior_packets) {
		if (flag & ACKF_DSACKING_ACK)
			tcp_fastretrans_alert(sk, 0, prior_unsacked, false, flag);
		if (tcp_send_head(sk))
			tcp_ack_probe(sk);
		if (tp->tlp_high_seq)
			tcp_process_tlp_ack(sk, ack, flag);
		return 1;
	}

	flag |= tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, sack_rtt_us);
	acked = static_cast<int>(prior_packets - tp->packets_out);

	if (tcp_may_raise_cwnd(sk, flag)) {
		icsk->icsk_ca_ops->cong_avoid(sk, ack, static_cast<u32>(acked));
		tp->snd_cwnd_stamp = tcp_now();
	}

	if (tcp_ack_is_dubious(sk, flag)) {
		const bool is_dupack = !(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP));
		tcp_fastretrans_alert(sk, acked, static_cast<int>(prior_unsacked), is_dupack, flag);
	}
	if (tp->tlp_high_seq)
		tcp_process_tlp_ack(sk, ack, flag);

	if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP)) {
		struct dst_entry *dst = __sk_dst_get(sk);
		if (dst)
			dst_confirm(dst);
	}

	if (icsk->icsk_pending == ICSK_PENDING_RETRANS)
		tcp_schedule_loss_probe(sk);
	tcp_update_pacing_rate(sk);
	return 1;
}

// ---------------------------------------------------------------------------
// Validation of incoming segments, challenge ACKs and resets.

static void tcp_send_challenge_ack(struct sock *sk)
{
	const u32 now = static_cast<u32>(jiffies / HZ);
	if (challenge_limiter.allow(now, static_cast<u32>(sysctl_tcp_challenge_ack_limit))) {
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPCHALLENGEACK);
		tcp_send_ack(sk);
	}
}

extern "C" void tcp_reset(struct sock *sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		sk->sk_err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->sk_err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->sk_err = ECONNRESET;
		break;
	}
	// The error must be visible before the state says the socket is done.
	smp_wmb();
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	tcp_done(sk);
}


static void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		net_stats_inc(sock_net(sk), VARNO_MIB_DELAYEDACKLOST);
		tcp_enter_quickack_mode(sk);
		if (tcp_sk_has_sack(tp) && sysctl_tcp_dsack) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;
			if (after(end_seq, tp->rcv_nxt))
				end_seq = tp->rcv_nxt;
			tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

extern "C" bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
		if (!th->rst) {
			net_stats_inc(sock_net(sk), VARNO_MIB_PAWSESTABREJECTED);
			tcp_send_dupack(sk, skb);
			goto discard;
		}
		// A reset goes on: PAWS does not protect against it (RFC 1323).
	}

	if (!rules::sequence_acceptable(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_wup, tp->rcv_nxt,
					tp->rcv_wnd)) {
		if (th->rst)
			goto discard;
		if (th->syn)
			goto syn_challenge;
		tcp_send_dupack(sk, skb);
		goto discard;
	}

	if (th->rst) {
		// RFC 5961 3.2: only an exact match resets.
		if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
			tcp_reset(sk);
		else
			tcp_send_challenge_ack(sk);
		goto discard;
	}

	if (!th->syn)
		return true;

syn_challenge:
	// RFC 5961 4.2: a SYN in the window draws a challenge ACK.
	if (syn_inerr)
		tcp_stats_inc(sock_net(sk), TCP_MIB_INERRS);
	net_stats_inc(sock_net(sk), VARNO_MIB_TCPSYNCHALLENGE);
	tcp_send_challenge_ack(sk);

discard:
	kfree_skb(skb);
	return false;
}

// ---------------------------------------------------------------------------
// ACK scheduling.

extern "C" void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if ((tp->rcv_nxt - tp->rcv_wup > inet_csk(sk)->icsk_ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
	    tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue)))
		tcp_send_ack(sk);
	else
		tcp_send_delayed_ack(sk);
}

static void tcp_ack_snd_check(struct sock *sk)
{
	if (!inet_csk_ack_scheduled(sk))
		return;
	__tcp_ack_snd_check(sk, 1);
}

// ---------------------------------------------------------------------------
// Urgent data.

static void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ptr = ntohs(th->urg_ptr);

	if (ptr && !sysctl_tcp_stdurg)
		ptr--;
	ptr += ntohl(th->seq);

	if (after(tp->copied_seq, ptr))
		return;
	if (before(ptr, tp->rcv_nxt))
		return;
	if (tp->urg_data && !after(ptr, tp->urg_seq))
		return;

	sk_send_sigurg(sk);

	if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->copied_seq != tp->rcv_nxt) {
		// Step over the previous urgent byte, which will never be read.
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		tp->copied_seq++;
		if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			__kfree_skb(skb);
		}
	}

	tp->urg_data = TCP_URG_NOTYET;
	tp->urg_seq = ptr;
	tp->pred_flags = 0;
}

extern "C" void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (th->urg)
		tcp_check_urg(sk, th);

	if (tp->urg_data == TCP_URG_NOTYET) {
		const u32 ptr = tp->urg_seq - ntohl(th->seq) + (th->doff * 4) - th->syn;
		if (ptr < skb->len) {
			u8 tmp;
			if (skb_copy_bits(skb, static_cast<int>(ptr), &tmp, 1))
				BUG();
			tp->urg_data = static_cast<u16>(TCP_URG_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk);
		}
	}
}

// ---------------------------------------------------------------------------
// The established state.

static bool tcp_checksum_complete_user(struct sock *sk, struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return false;
	// Verifying in process context: let softirqs run meanwhile.
	if (sock_owned_by_user(sk)) {
		local_bh_enable();
		const bool bad = tcp_checksum_bad(skb);
		local_bh_disable();
		return bad;
	}
	return tcp_checksum_bad(skb);
}

extern "C" void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!sk->sk_rx_dst && inet_csk(sk)->icsk_af_ops->sk_rx_dst_set)
		inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
	tp->rx_opt.saw_tstamp = 0;

	// Header prediction: the segment is what a sender in steady state
	// sends next.
	if ((header_word4(th) & TCP_HP_BITS) == ntohl(tp->pred_flags) && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
	    !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
		const unsigned int tcp_header_len = tp->tcp_header_len;

		if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			if (!tcp_parse_aligned_timestamp(tp, th))
				goto slow_path;
			// PAWS is judged on the slow path.
			if (static_cast<s32>(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		}

		if (len <= tcp_header_len) {
			if (len == tcp_header_len) {
				if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->rcv_wup)
					tcp_store_ts_recent(tp);
				tcp_ack(sk, skb, 0);
				__kfree_skb(skb);
				tcp_data_snd_check(sk);
				return;
			}
			tcp_stats_inc(sock_net(sk), TCP_MIB_INERRS);
			goto discard;
		}

		int eaten = 0;
		bool fragstolen = false;
		const int payload = static_cast<int>(len - tcp_header_len);

		if (tp->copied_seq == tp->rcv_nxt && payload <= tp->ucopy.len && tp->ucopy.task == current &&
		    sock_owned_by_user(sk)) {
			__set_current_state(TASK_RUNNING);
			local_bh_enable();
			if (!tcp_copy_to_iovec(sk, skb, tcp_header_len)) {
				eaten = 1;
			}
			local_bh_disable();
			if (eaten) {
				tp->ucopy.len -= payload;
				tp->copied_seq += static_cast<u32>(payload);
				tcp_rcv_space_adjust(sk);
				if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->rcv_wup)
					tcp_store_ts_recent(tp);
				tcp_rcv_rtt_measure_ts(sk, skb);
				skb_pull(skb, tcp_header_len);
				tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
				net_stats_inc(sock_net(sk), VARNO_MIB_TCPHPHITSTOUSER);
			}
		}
		if (!eaten) {
			if (tcp_checksum_complete_user(sk, skb))
				goto csum_error;
			if (static_cast<int>(skb->truesize) > sk->sk_forward_alloc)
				goto step5;
			if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPHPHITS);
			eaten = tcp_queue_rcv(sk, skb, static_cast<int>(tcp_header_len), &fragstolen);
			// tcp_queue_rcv queued the buffer itself unless it merged it.
			if (!eaten)
				eaten = -1;
		}

		tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
			tcp_ack(sk, skb, ACKF_DATA);
			tcp_data_snd_check(sk);
			if (!inet_csk_ack_scheduled(sk))
				goto no_ack;
		}
		__tcp_ack_snd_check(sk, 0);
no_ack:
		if (eaten > 0)
			kfree_skb_partial(skb, fragstolen);
		sk->sk_data_ready(sk);
		return;
	}

slow_path:
	if (len < static_cast<unsigned int>(th->doff * 4) || tcp_checksum_complete_user(sk, skb))
		goto csum_error;
	if (!th->ack && !th->rst)
		goto discard;
	if (!tcp_validate_incoming(sk, skb, th, 1))
		return;

step5:
	if (tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT) < 0)
		goto discard;
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	tcp_data_snd_check(sk);
	tcp_ack_snd_check(sk);
	return;

csum_error:
	tcp_stats_inc(sock_net(sk), TCP_MIB_CSUMERRORS);
	tcp_stats_inc(sock_net(sk), TCP_MIB_INERRS);
discard:
	__kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// The states other than ESTABLISHED.

extern "C" void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_set_state(sk, TCP_ESTABLISHED);
	if (skb) {
		if (icsk->icsk_af_ops->sk_rx_dst_set)
			icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
		security_inet_conn_established(sk, skb);
	}
	// A family without a re-routing operation keeps the connect route.
	if (icsk->icsk_af_ops->rebuild_header)
		icsk->icsk_af_ops->rebuild_header(sk);
	tcp_init_metrics(sk);
	tcp_init_congestion_control(sk);
	// No window restart on the first data.
	tp->lsndtime = tcp_now();
	tcp_init_buffer_space(sk);
	if (sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
	if (!tp->rx_opt.snd_wscale)
		__tcp_fast_path_on(tp, tp->snd_wnd);
	else
		tp->pred_flags = 0;
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
	}
}

// The Fast Open client's result from the SYN-ACK: the server's MSS and
// cookie (or a lost SYN with data) go into the destination's cache; SYN
// data the server did not take are sent again at once. True when they
// were (the caller then sends no separate ACK).
static bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack, struct tcp_fastopen_cookie *cookie)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// The SYN's data left the queue if the SYN-ACK covered them; a head
	// not yet sent is a later write's.
	struct sk_buff *data = tp->syn_data ? tcp_write_queue_head(sk) : nullptr;
	if (data == tcp_send_head(sk))
		data = nullptr;
	u16 mss = tp->rx_opt.mss_clamp;
	if (mss == tp->rx_opt.user_mss) {
		// The clamp is the user's: read the server's own MSS again.
		struct tcp_options_received opt = {};
		tcp_clear_options(&opt);
		opt.user_mss = opt.mss_clamp = 0;
		tcp_parse_options(synack, &opt, 0, nullptr);
		mss = opt.mss_clamp;
	}
	if (!tp->syn_fastopen)
		cookie->len = -1; // a cookie we did not ask for
	const bool syn_drop = cookie->len <= 0 && data && tp->total_retrans;
	tcp_fastopen_cache_set(sk, mss, cookie, syn_drop);

	if (data) {
		tcp_for_write_queue_from(data, sk) {
			if (data == tcp_send_head(sk) || __tcp_retransmit_skb(sk, data))
				break;
		}
		tcp_rearm_rto(sk);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPFASTOPENACTIVEFAIL);
		return true;
	}
	tp->syn_data_acked = tp->syn_data;
	if (tp->syn_data_acked)
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPFASTOPENACTIVE);
	return false;
}

static int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_cookie foc = {};
	const u16 saved_clamp = tp->rx_opt.mss_clamp;

	foc.len = -1;
	tcp_parse_options(skb, &tp->rx_opt, 0, &foc);
	if (tp->rx_opt.saw_tstamp)
		tp->rx_opt.rcv_tsecr = rules::echo_less_offset(tp->rx_opt.rcv_tsecr, tp->tsoffset);

	if (th->ack) {
		// RFC 793: an ACK must cover our SYN and nothing beyond.
		if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
			goto reset_and_undo;
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_now())) {
			net_stats_inc(sock_net(sk), VARNO_MIB_PAWSACTIVEREJECTED);
			goto reset_and_undo;
		}
		if (th->rst) {
			tcp_reset(sk);
			goto discard;
		}
		if (!th->syn)
			goto discard_and_undo;

		// A SYN-ACK that completes our open.
		if (!(th->ece && !th->cwr))
			tp->ecn_flags &= ~TCP_ECN_OK;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tcp_ack(sk, skb, ACKF_SLOWPATH);

		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		// The window of a SYN is never scaled (RFC 1323).
		tp->snd_wnd = ntohs(th->window);

		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			tp->window_clamp = min(tp->window_clamp, 65535U);
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_store_ts_recent(tp);
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		if (tcp_sk_has_sack(tp) && sysctl_tcp_fack)
			tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;

		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tp->copied_seq = tp->rcv_nxt;
		smp_mb();
		tcp_finish_connect(sk, skb);

		if ((tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc))
			return -1;

		if (icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
			// Hold the ACK back: data to send or interactive use will
			// carry it.
			inet_csk_schedule_ack(sk);
			icsk->icsk_ack.lrcvtime = tcp_now();
			tcp_enter_quickack_mode(sk);
			inet_csk_reset_xmit_timer(sk, ICSK_PENDING_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
discard:
			__kfree_skb(skb);
			return 0;
		}
		tcp_send_ack(sk);
		return -1;
	}

	// No ACK.
	if (th->rst)
		goto discard_and_undo;
	if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject(&tp->rx_opt, 0))
		goto discard_and_undo;

	if (th->syn) {
		// Simultaneous open, or a connect to ourselves.
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tcp_store_ts_recent(tp);
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = ntohs(th->window);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tp->max_window = tp->snd_wnd;
		if (!(th->ece && th->cwr))
			tp->ecn_flags &= ~TCP_ECN_OK;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tcp_send_synack(sk);
		// The SYN's data and urgent pointer are not processed.
		goto discard;
	}

discard_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = saved_clamp;
	goto discard;

reset_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = saved_clamp;
	return 1;
}

// What becomes of a segment after one step of the state machine: it goes
// on to the next step, is freed with nothing more done, or is answered
// with a reset.
enum class rcv_step { next, discard, reset };

// The ACK of our SYN-ACK: a passive open is complete.
static void tcp_finish_passive_open(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// A Fast Open child was set up when it was made from the SYN, and
	// its reader may have taken data already.
	struct request_sock *req = tp->fastopen_rsk;

	u32 synack_stamp;
	if (req) {
		synack_stamp = tcp_rsk(req)->snt_synack;
		tp->total_retrans = req->num_retrans;
		reqsk_fastopen_remove(sk, req, false);
	} else {
		synack_stamp = tp->lsndtime;
		if (icsk->icsk_af_ops->rebuild_header)
			icsk->icsk_af_ops->rebuild_header(sk);
		tcp_init_congestion_control(sk);
		tcp_mtup_init(sk);
		tp->copied_seq = tp->rcv_nxt;
		tcp_init_buffer_space(sk);
	}
	// Poll reads the state without the lock: the fields above must be
	// visible first.
	smp_mb();
	tcp_set_state(sk, TCP_ESTABLISHED);
	sk->sk_state_change(sk);
	if (sk->sk_socket)
		sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);

	tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
	tp->snd_wnd = static_cast<u32>(ntohs(th->window)) << tp->rx_opt.snd_wscale;
	tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
	tcp_synack_rtt_meas(sk, synack_stamp);
	if (tp->rx_opt.tstamp_ok)
		tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
	if (req)
		tcp_rearm_rto(sk); // the timer served the SYN-ACK until now
	else
		tcp_init_metrics(sk);
	tcp_update_pacing_rate(sk);
	tp->lsndtime = tcp_now();
	tcp_initialize_rcv_mss(sk);
	tcp_fast_path_on(tp);
}

// An ACK in FIN-WAIT-1: once it covers our FIN the socket goes on to
// FIN-WAIT-2, and an orphan waits there (or in TIME-WAIT) for the peer's
// FIN only as long as it is allowed to linger.
static rcv_step tcp_fin_wait1_ack(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (tp->snd_una != tp->write_seq)
		return rcv_step::next;
	tcp_set_state(sk, TCP_FIN_WAIT2);
	sk->sk_shutdown |= SEND_SHUTDOWN;
	if (struct dst_entry *dst = __sk_dst_get(sk))
		dst_confirm(dst);

	if (!sock_flag(sk, SOCK_DEAD)) {
		// Wake a lingering close.
		sk->sk_state_change(sk);
		return rcv_step::next;
	}

	if (tp->linger2 < 0 ||
	    (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
	     after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt))) {
		tcp_done(sk);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPABORTONDATA);
		return rcv_step::reset;
	}

	const int tmo = rules::fin_wait2_timeout(tp->linger2, sysctl_tcp_fin_timeout, icsk->icsk_rto);
	if (tmo > static_cast<int>(TCP_TIMEWAIT_LEN)) {
		inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
	} else if (th->fin || sock_owned_by_user(sk)) {
		// A FIN in this segment, or the owner about to run, would meet
		// a TIME-WAIT socket: wait on the full one.
		inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo));
	} else {
		tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
		return rcv_step::discard;
	}
	return rcv_step::next;
}

// The ACK's effect on a synchronised socket: the send side is updated and
// the state moves on for what the ACK covers.
static rcv_step tcp_rcv_state_ack(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const bool acceptable = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT) > 0;

	switch (sk->sk_state) {
	case TCP_SYN_RECV:
		if (!acceptable)
			return rcv_step::reset;
		tcp_finish_passive_open(sk, skb, th);
		return rcv_step::next;
	case TCP_FIN_WAIT1:
		// A Fast Open child closed before its handshake ended.
		if (struct request_sock *req = tp->fastopen_rsk) {
			if (!acceptable)
				return rcv_step::reset;
			reqsk_fastopen_remove(sk, req, false);
			tcp_rearm_rto(sk);
		}
		return tcp_fin_wait1_ack(sk, skb, th);
	case TCP_CLOSING:
		if (tp->snd_una == tp->write_seq) {
			tcp_time_wait(sk, TCP_TIME_WAIT, 0);
			return rcv_step::discard;
		}
		return rcv_step::next;
	case TCP_LAST_ACK:
		if (tp->snd_una == tp->write_seq) {
			tcp_update_metrics(sk);
			tcp_done(sk);
			return rcv_step::discard;
		}
		return rcv_step::next;
	default:
		return rcv_step::next;
	}
}

extern "C" int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool queued = false;

	tp->rx_opt.saw_tstamp = 0;

	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;

	case TCP_LISTEN:
		if (th->ack)
			return 1;
		if (th->rst || !th->syn || th->fin)
			goto discard;
		if (icsk->icsk_af_ops->conn_request(sk, skb) < 0)
			return 1;
		// Data a Fast Open child took hold their own reference.
		kfree_skb(skb);
		return 0;

	case TCP_SYN_SENT: {
		const int result = tcp_rcv_synsent_state_process(sk, skb, th);
		if (result >= 0)
			return result;
		tcp_urg(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_snd_check(sk);
		return 0;
	}
	default:
		break;
	}

	// A Fast Open child's handshake is not over: the segment must suit
	// its request first.
	if (struct request_sock *req = tp->fastopen_rsk) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		if (!tcp_check_req(sk, skb, req, nullptr, true))
			goto discard;
	}

	if (!th->ack && !th->rst)
		goto discard;
	if (!tcp_validate_incoming(sk, skb, th, 0))
		return 0;

	switch (tcp_rcv_state_ack(sk, skb, th)) {
	case rcv_step::reset:
		return 1;
	case rcv_step::discard:
		goto discard;
	case rcv_step::next:
		break;
	}

	tcp_urg(sk, skb, th);

	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		// RFC 1122: data after the receive side was shut down is met
		// with a reset.
		if (sk->sk_shutdown & RCV_SHUTDOWN) {
			if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
			    after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
				net_stats_inc(sock_net(sk), VARNO_MIB_TCPABORTONDATA);
				tcp_reset(sk);
				return 1;
			}
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		queued = true;
		break;
	default:
		break;
	}

	if (sk->sk_state != TCP_CLOSE) {
		tcp_data_snd_check(sk);
		tcp_ack_snd_check(sk);
	}
	if (!queued) {
discard:
		__kfree_skb(skb);
	}
	return 0;
}
