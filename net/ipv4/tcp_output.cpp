// TCP output: every segment a full socket sends, the send loop that decides
// what of the write queue may leave, the MSS bookkeeping, the small-queue
// limit on bytes waiting below TCP, retransmission and loss probes, the
// control segments (FIN, RST, ACK, probes) and the active open.
//
// Everything here runs with the socket lock held: by the owner in process
// context, or in softirq with the socket's spin lock while no process owns
// the socket. The exceptions are tcp_wfree (device completion, any
// processor; it touches only tsq_flags, sk_wmem_alloc and the per-processor
// list) and the small-queue tasklet, which takes the spin lock itself (both
// in tcp_small_queues.cpp).
//
// The write queue is ordered by sequence: buffers before sk_send_head were
// sent and wait for their acknowledgement; the send head and those after it
// are unsent. A buffer's segment count (gso_segs) is what packets_out and
// the other in-flight counters count.
#include <varno/inet_ecn.h>
#include <varno/ip_fib.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/uio.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/ipv6_proto.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <asm/checksum.h>

#include "tcp_output_rules.h"

#undef pr_fmt
#define pr_fmt(fmt) "TCP: " fmt

namespace rules = tcp_output_rules;

extern "C" void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum = 0;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->sacked = 0;
	skb_shinfo(skb)->gso_segs = 1;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	TCP_SKB_CB(skb)->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}


namespace {

// Head room reserved in control segments for every header below TCP.
constexpr unsigned int control_headroom = MAX_TCP_HEADER;

inline u32 now_jiffies() { return tcp_time_stamp(); }

// The microsecond transmit stamp kept in a sent buffer, the source of RTT
// samples.
void skb_mstamp_now(struct sk_buff *skb)
{
	skb->skb_mstamp.stamp_us = static_cast<u32>(ktime_get() / 1000);
	skb->skb_mstamp.stamp_jiffies = now_jiffies();
}

void count(struct sock *sk, int field) { net_stats_inc(sock_net(sk), field); }

// The socket's cached output route, or none; under the socket lock.
struct dst_entry *cached_route(const struct sock *sk) { return sk->sk_dst_cache; }

// The socket's MD5 key for its peer, or none, through its family's
// operations (a family without them signs nothing).
struct tcp_md5sig_key *tcp_md5_lookup(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->af_specific || !tp->md5sig_info)
		return nullptr;
	return tp->af_specific->md5_lookup(const_cast<struct sock *>(sk), sk);
}

// The window the whole receive buffer stands for.
int full_space(const struct sock *sk) { return rules::win_from_space(sk->sk_rcvbuf, sysctl_tcp_adv_win_scale); }

// Checksum of a block joined at an odd offset has its bytes swapped.
__wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	u32 sum = csum2;
	if (offset & 1)
		sum = ((sum & 0xFF00FF) << 8) + ((sum >> 8) & 0xFF00FF);
	const u64 total = static_cast<u64>(csum) + sum;
	return static_cast<__wsum>((total & 0xffffffff) + (total >> 32));
}
__wsum csum_block_sub(__wsum csum, __wsum csum2, int offset) { return csum_block_add(csum, ~csum2, offset); }

// Appends a control segment built after the data (a FIN): it becomes the
// send head when nothing else waits.
void tcp_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	tcp_sk(sk)->write_seq = TCP_SKB_CB(skb)->end_seq;
	skb_header_release(skb);
	tcp_add_write_queue_tail(sk, skb);
	sk->sk_wmem_queued += static_cast<int>(skb->truesize);
	sk_mem_charge(sk, static_cast<int>(skb->truesize));
}


// The in-flight counters never wrap: a count that would go negative is
// reported once and held at zero.
void pcount_sub(u32 &counter, u32 d)
{
	if (!rules::counter_sub(counter, d))
		WARN_ONCE(1, "TCP: in-flight counter would go negative\n");
}

bool skb_is_tail(const struct sock *sk, const struct sk_buff *skb) { return skb == tcp_write_queue_tail(sk); }

// The sequence a control segment carries: snd_nxt, unless the peer's
// window shrank below it.
u32 tcp_acceptable_seq(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (!before(tcp_wnd_end(tp), tp->snd_nxt))
		return tp->snd_nxt;
	return tcp_wnd_end(tp);
}

// Nothing in flight and nothing pending while data wait: the peer's window
// is closed, so probe it.
void tcp_check_probe_timer(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (!tcp_sk(sk)->packets_out && !icsk->icsk_pending)
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_PROBE0, icsk->icsk_rto, TCP_RTO_MAX);
}

bool tcp_urg_mode(const struct tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

rules::mss_path mss_path_of(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	rules::mss_path p{};
	p.net_header_len = icsk->icsk_af_ops->net_header_len;
	// Only a family with a fragment header (IPv6) adds one, on routes that
	// demand it on every packet; IPv4 has none.
	p.frag_header_len = 0;
	if (icsk->icsk_af_ops->net_frag_header_len) {
		const struct dst_entry *dst = __sk_dst_get(sk);
		if (dst && (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			p.frag_header_len = icsk->icsk_af_ops->net_frag_header_len;
	}
	p.ext_hdr_len = icsk->icsk_ext_hdr_len;
	p.tcp_header_len = tp->tcp_header_len;
	p.mss_clamp = tp->rx_opt.mss_clamp;
	return p;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------
// Options.

void tcp_options_write(u8 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts)
{
	// The SACK blocks to report: the D-SACK block first when one is due.
	struct tcp_sack_block blocks[TCP_NUM_SACKS + 1] = {};
	unsigned n = 0;
	if (opts->num_sack_blocks && tp) {
		if (tp->rx_opt.dsack)
			blocks[n++] = tp->duplicate_sack[0];
		for (unsigned i = 0; n < opts->num_sack_blocks && i < tp->rx_opt.num_sacks; i++)
			blocks[n++] = tp->selective_acks[i];
		// Fewer blocks than announced would leave garbage on the wire.
		opts->num_sack_blocks = static_cast<u8>(n);
		tp->rx_opt.dsack = 0;
	} else {
		opts->num_sack_blocks = 0;
	}
	rules::write_options(ptr, *opts, blocks);
}

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                                     struct tcp_md5sig_key **md5)
{
	struct tcp_sock *tp = tcp_sk(sk);
	*md5 = tcp_md5_lookup(sk);
	rules::established_input in{};
	in.md5 = *md5 != nullptr;
	in.tstamp_ok = tp->rx_opt.tstamp_ok;
	in.tsval = skb ? TCP_SKB_CB(skb)->when + tp->tsoffset : 0;
	in.tsecr = tp->rx_opt.ts_recent;
	in.num_sacks = tp->rx_opt.num_sacks;
	in.dsack = tp->rx_opt.dsack;
	return rules::established_options(in, *opts);
}

} // extern "C"

namespace {

// The advertised MSS, lowered to the route's when that is smaller.
u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = cached_route(sk);
	u16 mss = tp->advmss;
	if (dst) {
		const u32 metric = dst_metric_advmss(dst);
		if (metric < mss) {
			mss = static_cast<u16>(metric);
			tp->advmss = mss;
		}
	}
	return mss;
}

unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                             struct tcp_md5sig_key **md5)
{
	struct tcp_sock *tp = tcp_sk(sk);
	*md5 = tcp_md5_lookup(sk);
	rules::syn_input in{};
	in.md5 = *md5 != nullptr;
	in.mss = tcp_advertise_mss(sk);
	in.timestamps = sysctl_tcp_timestamps;
	in.tsval = TCP_SKB_CB(skb)->when + tp->tsoffset;
	in.tsecr = tp->rx_opt.ts_recent;
	in.window_scaling = sysctl_tcp_window_scaling;
	in.rcv_wscale = tp->rx_opt.rcv_wscale;
	in.sack = sysctl_tcp_sack != 0;
	// A pending Fast Open request asks for a cookie (length 0) or carries
	// the cached one; length -1 sends no Fast Open option.
	in.fastopen_request = tp->fastopen_req != nullptr;
	in.cookie = tp->fastopen_req ? rules::tcp_fastopen_cookie_view{tp->fastopen_req->cookie.len,
	                                                                tp->fastopen_req->cookie.val}
	                             : rules::tcp_fastopen_cookie_view{-1, nullptr};
	const auto r = rules::syn_options(in, *opts);
	if (r.syn_fastopen)
		tp->syn_fastopen = 1;
	return r.size;
}

// ---------------------------------------------------------------------
// The offered window.

} // namespace

extern "C" u32 __tcp_select_window(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	rules::window_state s{};
	s.rcvbuf = sk->sk_rcvbuf;
	s.rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
	s.adv_win_scale = sysctl_tcp_adv_win_scale;
	s.window_clamp = tp->window_clamp;
	s.rcv_mss = icsk->icsk_ack.rcv_mss;
	s.memory_pressure = sk_under_memory_pressure(sk);
	s.advmss = tp->advmss;
	s.rcv_ssthresh = tp->rcv_ssthresh;
	s.rcv_wscale = tp->rx_opt.rcv_wscale;
	s.rcv_wnd = tp->rcv_wnd;
	const u32 window = rules::select_window_space(s);
	if (s.quick_cleared)
		icsk->icsk_ack.quick = 0;
	tp->rcv_ssthresh = s.rcv_ssthresh;
	return window;
}

extern "C" u32 tcp_select_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 fresh = __tcp_select_window(sk);
	const auto c = rules::select_window(tp->rcv_wnd, tp->rcv_wup, tp->rcv_nxt, tp->rx_opt.rcv_wscale,
	                                    sysctl_tcp_workaround_signed_windows, fresh);
	if (c.wanted_zero)
		count(sk, VARNO_MIB_TCPWANTZEROWINDOWADV);
	tp->rcv_wnd = c.rcv_wnd;
	tp->rcv_wup = tp->rcv_nxt;
	if (c.wire == 0) {
		// No fast path while the window is closed.
		tp->pred_flags = 0;
		if (c.to_zero)
			count(sk, VARNO_MIB_TCPTOZEROWINDOWADV);
	} else if (c.from_zero) {
		count(sk, VARNO_MIB_TCPFROMZEROWINDOWADV);
	}
	return c.wire;
}

extern "C" void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                                          u8 *rcv_wscale, u32 init_rcv_wnd)
{
	const auto w = rules::select_initial_window(space, mss, *window_clamp, wscale_ok, init_rcv_wnd,
	                                            sysctl_tcp_workaround_signed_windows, sysctl_tcp_rmem[2],
	                                            READ_ONCE(sysctl_rmem_max));
	*rcv_wnd = w.rcv_wnd;
	*window_clamp = w.window_clamp;
	*rcv_wscale = w.rcv_wscale;
}

extern "C" u32 tcp_default_init_rwnd(u32 mss)
{
	return rules::default_init_rwnd(mss);
}

// The initial congestion window: the route's metric, else 10 segments,
// never above the clamp.
extern "C" u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	return rules::init_cwnd(dst ? dst_metric(dst, RTAX_INITCWND) : 0, tp->snd_cwnd_clamp);
}

// ---------------------------------------------------------------------
// Events of a transmission.

extern "C" void tcp_cwnd_restart(struct sock *sk, const struct dst_entry *dst)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 delta = now_jiffies() - tp->lsndtime;
	tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
	const auto r = rules::cwnd_restart(tp->snd_cwnd, tp->snd_ssthresh, inet_csk(sk)->icsk_ca_state,
	                                   tcp_init_cwnd(tp, dst), delta, inet_csk(sk)->icsk_rto);
	tp->snd_ssthresh = r.snd_ssthresh;
	tp->snd_cwnd = r.snd_cwnd;
	tp->snd_cwnd_stamp = now_jiffies();
	tp->snd_cwnd_used = 0;
}

namespace {

void tcp_event_data_sent(struct tcp_sock *tp, struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 now = now_jiffies();
	const struct dst_entry *dst = cached_route(sk);
	if (sysctl_tcp_slow_start_after_idle && !tp->packets_out && static_cast<s32>(now - tp->lsndtime) > 0 &&
	    now - tp->lsndtime > icsk->icsk_rto)
		tcp_cwnd_restart(sk, dst);
	tp->lsndtime = now;
	// A reply within the delayed-ACK time: interactive, ACKs ride on data.
	if (now - icsk->icsk_ack.lrcvtime < icsk->icsk_ack.ato && !(dst && dst_metric(dst, RTAX_QUICKACK)))
		icsk->icsk_ack.pingpong = 1;
}

void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ack.quick) {
		if (pkts >= icsk->icsk_ack.quick) {
			icsk->icsk_ack.quick = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		} else {
			icsk->icsk_ack.quick -= static_cast<u8>(pkts);
		}
	}
	inet_csk_clear_xmit_timer(sk, ICSK_PENDING_DACK);
}

void tcp_ecn_send(struct sock *sk, struct sk_buff *skb, struct tcphdr *th, int tcp_header_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!(tp->ecn_flags & TCP_ECN_OK))
		return;
	// An IPv6 socket sends with its traffic class (a mapped one with the
	// IPv4 TOS): both carry the mark so that either path sends it.
	struct ipv6_pinfo *np = sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;
	if (skb->len != static_cast<unsigned int>(tcp_header_len) && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
		// ECT(0) on new data segments only.
		inet_sk(sk)->tos = static_cast<u8>((inet_sk(sk)->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		if (np)
			np->tclass = static_cast<u8>((np->tclass & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
			tp->ecn_flags &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);
			th->cwr = 1;
			skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
		}
	} else {
		inet_sk(sk)->tos = static_cast<u8>(inet_sk(sk)->tos & ~INET_ECN_MASK);
		if (np)
			np->tclass = static_cast<u8>(np->tclass & ~INET_ECN_MASK);
	}
	if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
		th->ece = 1;
}

} // namespace

extern "C" {

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	BUG_ON(!skb || !tcp_skb_pcount(skb));

	if (clone_it) {
		skb_mstamp_now(skb);
		// A buffer whose data another clone still holds gets a private
		// header so that the one sent and the one queued never share one.
		if (unlikely(skb_cloned(skb)))
			skb = pskb_copy(skb, gfp_mask);
		else
			skb = skb_clone(skb, gfp_mask);
		if (unlikely(!skb))
			return -ENOBUFS;
		skb->skb_mstamp.stamp_us = 0;
		skb->skb_mstamp.stamp_jiffies = 0;
	}

	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	struct tcp_out_options opts;
	memset(&opts, 0, sizeof(opts));
	struct tcp_md5sig_key *md5 = nullptr;
	unsigned int tcp_options_size;
	if (unlikely(tcb->tcp_flags & TCPHDR_SYN))
		tcp_options_size = tcp_syn_options(sk, skb, &opts, &md5);
	else
		tcp_options_size = tcp_established_options(sk, skb, &opts, &md5);
	const unsigned int tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

	if (rules::packets_in_flight(tp->packets_out, tp->retrans_out, tp->sacked_out, tp->lost_out) == 0)
		tcp_ca_event(sk, CA_EVENT_TX_START);

	// Another queue may carry the buffer when nothing else of the socket
	// waits below.
	skb->ooo_okay = sk_wmem_alloc_get(sk) == 0;

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = tcp_wfree;
	atomic_add(static_cast<int>(skb->truesize), &sk->sk_wmem_alloc);

	struct tcphdr *th = tcp_hdr(skb);
	memset(th, 0, sizeof(*th));
	th->source = inet->inet_sport;
	th->dest = sk->skc_dport;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(tp->rcv_nxt);
	reinterpret_cast<u16 *>(th)[6] = htons(static_cast<u16>(((tcp_header_size >> 2) << 12) | tcb->tcp_flags));

	if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
		// The window of a SYN is never scaled.
		th->window = htons(static_cast<u16>(min(tp->rcv_wnd, 65535u)));
	} else {
		th->window = htons(static_cast<u16>(tcp_select_window(sk)));
	}
	th->check = 0;
	th->urg_ptr = 0;

	if (unlikely(tcp_urg_mode(tp))) {
		const auto u = rules::urgent_for(tp->snd_up, tp->snd_una, tp->snd_nxt, tcb->seq);
		if (u.urg) {
			th->urg_ptr = htons(u.pointer);
			th->urg = 1;
		}
	}

	tcp_options_write(reinterpret_cast<u8 *>(th + 1), tp, &opts);
	if (likely(!(tcb->tcp_flags & TCPHDR_SYN)))
		tcp_ecn_send(sk, skb, th, static_cast<int>(tcp_header_size));

	if (md5) {
		// The device must never split a signed segment.
		sk_nocaps_add(sk, NETIF_F_GSO_MASK);
		tp->af_specific->calc_md5_hash(reinterpret_cast<char *>(opts.hash_location), md5, sk, nullptr, skb);
	}

	icsk->icsk_af_ops->send_check(sk, skb);

	if (likely(tcb->tcp_flags & TCPHDR_ACK))
		tcp_event_ack_sent(sk, tcp_skb_pcount(skb));

	if (skb->len != tcp_header_size)
		tcp_event_data_sent(tp, sk);

	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		tcp_stats_add(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

	// The flow is worked out from the socket when the route must be found.
	int err = icsk->icsk_af_ops->queue_xmit(sk, skb, nullptr);
	if (likely(err <= 0))
		return err;
	// Local congestion: reduce the window, and let the caller see success
	// when the packet was only marked.
	tcp_enter_cwr(sk, 1);
	return err == NET_XMIT_CN ? 0 : err;
}

} // extern "C"

// ---------------------------------------------------------------------
// Segment counts and splitting.

extern "C" {

void tcp_set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
	// A header shared with a clone would change under the sent copy.
	WARN_ON_ONCE(skb_cloned(skb));
	const bool one = skb->len <= mss_now || skb->ip_summed == CHECKSUM_NONE;
	if (one) {
		skb_shinfo(skb)->gso_segs = 1;
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	} else {
		skb_shinfo(skb)->gso_segs = static_cast<u16>(rules::tso_segs_for(skb->len, mss_now, false));
		skb_shinfo(skb)->gso_size = static_cast<u16>(mss_now);
		skb_shinfo(skb)->gso_type = static_cast<u16>(sk->sk_gso_type);
	}
}

int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
	// The raw count: the send path leaves 0 on a buffer it grew, which
	// tcp_skb_pcount would read as one segment.
	int tso_segs = skb_shinfo(skb)->gso_segs;
	if (!tso_segs || (tso_segs > 1 && static_cast<unsigned int>(tcp_skb_mss(skb)) != mss_now)) {
		tcp_set_skb_tso_segs(sk, skb, mss_now);
		tso_segs = tcp_skb_pcount(skb);
	}
	return tso_segs;
}

void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// A negative decrement adds: the split buffer counts more segments.
	auto adjust = [](u32 &counter, int d) {
		if (d >= 0)
			pcount_sub(counter, static_cast<u32>(d));
		else
			counter += static_cast<u32>(-d);
	};
	adjust(tp->packets_out, decr);
	const u8 sacked = TCP_SKB_CB(skb)->sacked;
	if (sacked & TCPCB_SACKED_ACKED)
		adjust(tp->sacked_out, decr);
	if (sacked & TCPCB_SACKED_RETRANS)
		adjust(tp->retrans_out, decr);
	if (sacked & TCPCB_LOST)
		adjust(tp->lost_out, decr);
	// Without SACK, sacked_out counts duplicate ACKs.
	if (!tcp_is_sack(tp) && decr > 0)
		tp->sacked_out -= min(tp->sacked_out, static_cast<u32>(decr));
	if (tcp_is_sack(tp) && tp->sacked_out) {
		const u32 high = tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_nxt;
		if (after(high, TCP_SKB_CB(skb)->seq))
			adjust(tp->fackets_out, decr);
	}
	if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    ((tp->rx_opt.sack_ok & TCP_FACK_ENABLED) || (sacked & TCPCB_SACKED_ACKED)))
		tp->lost_cnt_hint -= decr;
	WARN_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out, "TCP: scoreboard counts exceed packets out\n");
}

// The new buffer buff takes skb's bytes from len on: it is charged to the
// socket and takes `moved` bytes of skb's truesize, the sequence space from
// len on and the flags that belong to the end (FIN, PSH).
static void tcp_split_take_tail(struct sock *sk, struct sk_buff *skb, struct sk_buff *buff, u32 len,
				unsigned int moved)
{
	sk->sk_wmem_queued += static_cast<int>(buff->truesize);
	sk_mem_charge(sk, static_cast<int>(buff->truesize));
	buff->truesize += moved;
	skb->truesize -= moved;

	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
	const u8 flags = TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(skb)->tcp_flags = static_cast<u8>(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
	TCP_SKB_CB(buff)->tcp_flags = flags;
}

int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (WARN_ON_ONCE(len > skb->len))
		return -EINVAL;
	int nsize = static_cast<int>(skb_headlen(skb)) - static_cast<int>(len);
	if (nsize < 0)
		nsize = 0;
	if (skb_unclone(skb, gfp))
		return -ENOMEM;

	struct sk_buff *buff = sk_stream_alloc_skb(sk, nsize, gfp);
	if (!buff)
		return -ENOMEM;
	tcp_split_take_tail(sk, skb, buff, len, skb->len - len - static_cast<unsigned int>(nsize));
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;

	if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
		// Copy the tail while summing it, and take its sum out of the
		// old buffer's.
		buff->csum = csum_partial_copy_nocheck(skb->data + len, skb_put(buff, static_cast<unsigned int>(nsize)),
		                                       nsize, 0);
		skb_trim(skb, len);
		skb->csum = csum_block_sub(skb->csum, buff->csum, static_cast<int>(len));
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_split(skb, buff, len);
	}
	buff->ip_summed = skb->ip_summed;
	TCP_SKB_CB(buff)->when = TCP_SKB_CB(skb)->when;
	buff->tstamp = skb->tstamp;

	const int old_factor = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);
	// Already sent: the counters follow the new segment counts.
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		const int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
	}

	skb_header_release(buff);
	tcp_insert_write_queue_after(skb, buff, sk);
	return 0;
}

} // extern "C"

namespace {

// Splits a buffer whose data are all in page fragments, moving fragment
// references instead of copying.
int tso_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len, unsigned int mss_now, gfp_t gfp)
{
	if (skb->len != skb->data_len)
		return tcp_fragment(sk, skb, len, mss_now, gfp);

	struct sk_buff *buff = sk_stream_alloc_skb(sk, 0, gfp);
	if (unlikely(!buff))
		return -ENOMEM;
	tcp_split_take_tail(sk, skb, buff, len, skb->len - len);
	TCP_SKB_CB(buff)->sacked = 0;
	buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
	skb_split(skb, buff, len);

	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);
	skb_header_release(buff);
	tcp_insert_write_queue_after(skb, buff, sk);
	return 0;
}

} // namespace

extern "C" int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	if (skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	__pskb_trim_head(skb, static_cast<int>(len));
	TCP_SKB_CB(skb)->seq += len;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->truesize -= len;
	sk->sk_wmem_queued -= static_cast<int>(len);
	sk_mem_uncharge(sk, static_cast<int>(len));
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(sk, skb, tcp_skb_mss(skb));
	return 0;
}

// ---------------------------------------------------------------------
// MSS.

extern "C" {

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	return rules::mtu_to_mss(mss_path_of(sk), pmtu);
}

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	return rules::mss_to_mtu(mss_path_of(sk), mss);
}

void tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_mtup.enabled = sysctl_tcp_mtu_probing > 1;
	icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + static_cast<int>(sizeof(struct tcphdr)) +
	                              icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, sysctl_tcp_base_mss);
	icsk->icsk_mtup.probe_size = 0;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_mtup.search_high > static_cast<int>(pmtu))
		icsk->icsk_mtup.search_high = static_cast<int>(pmtu);
	int mss_now = tcp_mtu_to_mss(sk, static_cast<int>(pmtu));
	mss_now = rules::bound_to_half_wnd(tp->max_window, mss_now, tp->tcp_header_len);
	icsk->icsk_pmtu_cookie = pmtu;
	if (icsk->icsk_mtup.enabled)
		mss_now = min(mss_now, tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
	tp->mss_cache = static_cast<u32>(mss_now);
	return static_cast<unsigned int>(mss_now);
}

unsigned int tcp_current_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = cached_route(sk);
	u32 mss_now = tp->mss_cache;
	if (dst) {
		const u32 mtu = dst_mtu(dst);
		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	struct tcp_out_options opts;
	struct tcp_md5sig_key *md5;
	const unsigned int header_len =
		tcp_established_options(sk, nullptr, &opts, &md5) + static_cast<unsigned int>(sizeof(struct tcphdr));
	// The established option set may differ from the one mss_cache was
	// computed with (a SACK block to report, say).
	if (header_len != tp->tcp_header_len) {
		const int delta = static_cast<int>(header_len) - static_cast<int>(tp->tcp_header_len);
		mss_now = static_cast<u32>(static_cast<int>(mss_now) - delta);
	}
	return mss_now;
}

} // extern "C"

// ---------------------------------------------------------------------
// The send loop.

namespace {

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int prior_packets = tp->packets_out;
	tcp_advance_send_head(sk, skb);
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	tp->packets_out += static_cast<u32>(tcp_skb_pcount(skb));
	if (!prior_packets || icsk->icsk_pending == ICSK_PENDING_EARLY_RETRANS || icsk->icsk_pending == ICSK_PENDING_LOSS_PROBE)
		tcp_rearm_rto(sk);
	net_stats_add(sock_net(sk), VARNO_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
}

void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const bool app_limited_decay =
		icsk->icsk_ca_state == TCP_CA_Open && sk->sk_socket && !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
	rules::cwnd_validate(*tp, is_cwnd_limited, now_jiffies(), icsk->icsk_rto, sysctl_tcp_slow_start_after_idle,
	                     app_limited_decay, tcp_init_cwnd(tp, cached_route(sk)), icsk->icsk_ca_state);
}

u32 in_flight(const struct tcp_sock *tp)
{
	return rules::packets_in_flight(tp->packets_out, tp->retrans_out, tp->sacked_out, tp->lost_out);
}

unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	const bool fin_single = (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1;
	return rules::cwnd_quota(fin_single, in_flight(tp), tp->snd_cwnd);
}

bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
	return rules::snd_wnd_test(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, skb->len, cur_mss, tp->snd_una,
	                           tp->snd_wnd);
}

bool minshall(const struct tcp_sock *tp) { return rules::minshall_check(tp->snd_sml, tp->snd_una, tp->snd_nxt); }

bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
	return rules::nagle_test(nonagle, tcp_urg_mode(tp), TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN, skb->len < cur_mss,
	                         tp->packets_out, minshall(tp));
}

bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited)
{
	struct tcp_sock *tp = tcp_sk(sk);
	rules::defer_input in{};
	in.fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
	in.ca_open = inet_csk(sk)->icsk_ca_state == TCP_CA_Open;
	in.tso_deferred = tp->tso_deferred;
	in.now = static_cast<u32>(jiffies);
	in.in_flight = in_flight(tp);
	in.snd_una = tp->snd_una;
	in.snd_wnd = tp->snd_wnd;
	in.seq = TCP_SKB_CB(skb)->seq;
	in.snd_cwnd = tp->snd_cwnd;
	in.mss_cache = tp->mss_cache;
	in.gso_max_size = sk->sk_gso_max_size;
	in.xmit_size_goal_segs = tp->xmit_size_goal_segs;
	in.is_tail = skb_is_tail(sk, skb);
	in.len = skb->len;
	in.win_divisor = sysctl_tcp_tso_win_divisor;
	const auto r = rules::tso_should_defer(in);
	tp->tso_deferred = r.tso_deferred;
	if (r.cwnd_limited)
		*is_cwnd_limited = true;
	return r.defer;
}

unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb, unsigned int mss_now,
                                 unsigned int max_segs, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return rules::mss_split_point(TCP_SKB_CB(skb)->seq, skb->len, mss_now, max_segs, skb_is_tail(sk, skb),
	                              tp->snd_una, tp->snd_wnd, nonagle, tp->packets_out, minshall(tp));
}

// Path-MTU probing: one segment of two MSS built from the unsent data at
// the send head, sent only while nothing else is going on (the window is
// open, nothing is being recovered, no SACK block is due) so that its loss
// tells of the path, not of congestion. Its acknowledgement raises the
// MSS (tcp_mtup_probe_success); its loss lowers the search's upper bound.
// Returns 1 when the probe went out, 0 when the send loop must wait for
// room to probe, and -1 when it goes on without probing.
int tcp_mtu_probe(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (likely(!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size ||
		   icsk->icsk_ca_state != TCP_CA_Open || tp->snd_cwnd < 11 || tp->rx_opt.num_sacks ||
		   tp->rx_opt.dsack))
		return -1;

	const int probe_size = 2 * static_cast<int>(tp->mss_cache);
	const u32 size_needed = static_cast<u32>(probe_size) + (tp->reordering + 1u) * tp->mss_cache;
	if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high))
		return -1;
	// Enough unsent data behind the probe to tell its loss by duplicate
	// ACKs, and a window that could ever take it.
	if (tp->write_seq - tp->snd_nxt < size_needed || tp->snd_wnd < size_needed)
		return -1;
	if (after(tp->snd_nxt + size_needed, tcp_wnd_end(tp)))
		return 0;
	if (in_flight(tp) + 2 > tp->snd_cwnd)
		return in_flight(tp) ? 0 : -1;

	struct sk_buff *nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC);
	if (!nskb)
		return -1;
	sk->sk_wmem_queued += static_cast<int>(nskb->truesize);
	sk_mem_charge(sk, static_cast<int>(nskb->truesize));

	struct sk_buff *skb = tcp_send_head(sk);
	TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
	TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + static_cast<u32>(probe_size);
	TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
	TCP_SKB_CB(nskb)->sacked = 0;
	nskb->csum = 0;
	nskb->ip_summed = skb->ip_summed;
	tcp_insert_write_queue_before(nskb, skb, sk);
	// The buffers copied whole are freed below: a SACK hint on the old
	// send head moves to the probe first.
	tcp_highest_sack_combine(sk, skb, nskb);
	// Only a buffer with page fragments taken in part needs it, to count
	// its segments again.
	const unsigned int mss_now = tcp_current_mss(sk);

	// Move probe_size bytes from the unsent buffers into the probe: a
	// buffer taken whole leaves the queue, the one taken in part loses
	// its front (and the end-of-data flags stay with what remains).
	int len = 0;
	struct sk_buff *next;
	tcp_for_write_queue_from_safe(skb, next, sk) {
		const int copy = min(static_cast<int>(skb->len), probe_size - len);
		u8 *to = skb_put(nskb, static_cast<unsigned int>(copy));
		if (nskb->ip_summed == CHECKSUM_PARTIAL)
			skb_copy_bits(skb, 0, to, copy);
		else
			nskb->csum = skb_copy_and_csum_bits(skb, 0, to, copy, nskb->csum);
		if (static_cast<int>(skb->len) <= copy) {
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
			tcp_unlink_write_queue(skb, sk);
			sk_wmem_free_skb(sk, skb);
		} else {
			TCP_SKB_CB(nskb)->tcp_flags |=
				static_cast<u8>(TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
			if (!skb_shinfo(skb)->nr_frags) {
				skb_pull(skb, static_cast<unsigned int>(copy));
				if (skb->ip_summed != CHECKSUM_PARTIAL)
					skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
			} else {
				__pskb_trim_head(skb, copy);
				tcp_set_skb_tso_segs(sk, skb, mss_now);
			}
			TCP_SKB_CB(skb)->seq += static_cast<u32>(copy);
		}
		len += copy;
		if (len >= probe_size)
			break;
	}
	tcp_init_tso_segs(sk, nskb, nskb->len);

	TCP_SKB_CB(nskb)->when = now_jiffies();
	if (tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC))
		return -1; // the probe stays queued; the send loop resegments it
	// The probe counts as two segments against the window.
	tp->snd_cwnd--;
	tcp_event_new_data_sent(sk, nskb);
	icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, static_cast<int>(nskb->len));
	tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
	tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
	return 1;
}

} // namespace

extern "C" {

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int sent_pkts = 0;
	bool is_cwnd_limited = false;

	if (!push_one) {
		const int result = tcp_mtu_probe(sk);
		if (!result)
			return false;
		if (result > 0)
			sent_pkts = 1;
	}

	struct sk_buff *skb;
	while ((skb = tcp_send_head(sk))) {
		const unsigned int tso_segs = static_cast<unsigned int>(tcp_init_tso_segs(sk, skb, mss_now));
		BUG_ON(!tso_segs);

		if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
			TCP_SKB_CB(skb)->when = now_jiffies();
		} else {
			unsigned int cwnd_quota = tcp_cwnd_test(tp, skb);
			if (!cwnd_quota) {
				is_cwnd_limited = true;
				if (push_one == 2)
					cwnd_quota = 1; // a loss probe goes whatever the window
				else
					break;
			}
			if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now)))
				break;
			if (tso_segs == 1 || !sk->sk_gso_max_segs) {
				if (unlikely(!tcp_nagle_test(tp, skb, mss_now,
				                             skb_is_tail(sk, skb) ? nonagle : static_cast<int>(TCP_NAGLE_PUSH))))
					break;
			} else if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited)) {
				break;
			}

			// Small queues: no more than about a millisecond of this
			// socket's data waits below TCP.
			const int limit = max(sysctl_tcp_limit_output_bytes,
			                                static_cast<int>(sk->sk_pacing_rate >> 10));
			if (atomic_read(&sk->sk_wmem_alloc) > limit) {
				set_bit(TSQ_THROTTLED, &tp->tsq_flags);
				// The completion may have come meanwhile.
				smp_mb__after_atomic();
				if (atomic_read(&sk->sk_wmem_alloc) > limit)
					break;
			}

			unsigned int limit_len = mss_now;
			if (tso_segs > 1 && sk->sk_gso_max_segs && !tcp_urg_mode(tp))
				limit_len = tcp_mss_split_point(sk, skb, mss_now,
				                                min(cwnd_quota, static_cast<unsigned int>(sk->sk_gso_max_segs)),
				                                nonagle);
			if (skb->len > limit_len && unlikely(tso_fragment(sk, skb, limit_len, mss_now, gfp)))
				break;

			TCP_SKB_CB(skb)->when = now_jiffies();
			if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
				break;
		}
		// Sent (or, in repair mode, taken as sent).
		tcp_event_new_data_sent(sk, skb);
		if (skb->len < static_cast<unsigned int>(tcp_skb_pcount(skb)) * mss_now)
			tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
		sent_pkts += static_cast<unsigned int>(tcp_skb_pcount(skb));
		if (push_one)
			break;
	}

	if (likely(sent_pkts)) {
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += sent_pkts;
		if (push_one != 2)
			tcp_schedule_loss_probe(sk);
		tcp_cwnd_validate(sk, is_cwnd_limited);
		return false;
	}
	return push_one == 2 || (!tp->packets_out && tcp_send_head(sk));
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	if (unlikely(sk->sk_state == TCP_CLOSE))
		return;
	if (tcp_write_xmit(sk, cur_mss, nonagle, 0, sk_gfp_atomic(sk, GFP_ATOMIC)))
		tcp_check_probe_timer(sk);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	struct sk_buff *skb = tcp_send_head(sk);
	BUG_ON(!skb || skb->len < mss_now);
	tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

int tcp_may_send_now(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_send_head(sk);
	if (!skb)
		return 0;
	const unsigned int mss = tcp_current_mss(sk);
	tcp_init_tso_segs(sk, skb, mss);
	return tcp_nagle_test(tp, skb, mss, skb_is_tail(sk, skb) ? static_cast<int>(tp->nonagle) : static_cast<int>(TCP_NAGLE_PUSH)) &&
	       tcp_cwnd_test(tp, skb) && tcp_snd_wnd_test(tp, skb, mss);
}

} // extern "C"

// ---------------------------------------------------------------------
// Retransmission.

namespace {

// A buffer that may be merged into the one before it for a retransmission.
bool tcp_can_collapse(const struct sock *sk, const struct sk_buff *skb)
{
	if (tcp_skb_pcount(skb) > 1)
		return false;
	if (skb_shinfo(skb)->nr_frags != 0)
		return false;
	if (skb_cloned(skb))
		return false;
	if (skb == tcp_send_head(sk))
		return false;
	if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
		return false;
	return true;
}

void tcp_collapse_retrans(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *next_skb = tcp_write_queue_next(sk, skb);
	const int next_skb_size = static_cast<int>(next_skb->len);

	BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next_skb) != 1);
	tcp_highest_sack_combine(sk, next_skb, skb);
	tcp_unlink_write_queue(next_skb, sk);

	skb_copy_from_linear_data(next_skb, skb_put(skb, static_cast<unsigned int>(next_skb_size)),
	                          static_cast<unsigned int>(next_skb_size));
	if (next_skb->ip_summed == CHECKSUM_PARTIAL)
		skb->ip_summed = CHECKSUM_PARTIAL;
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		skb->csum = csum_block_add(skb->csum, next_skb->csum, static_cast<int>(skb->len) - next_skb_size);

	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
	TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
	TCP_SKB_CB(skb)->sacked |= TCP_SKB_CB(next_skb)->sacked & TCPCB_EVER_RETRANS;

	if (tp->retransmit_skb_hint == next_skb)
		tp->retransmit_skb_hint = skb;
	// The loss-marking hint may have pointed at the merged buffer.
	tp->lost_skb_hint = nullptr;
	tcp_adjust_pcount(sk, next_skb, tcp_skb_pcount(next_skb));
	sk_wmem_free_skb(sk, next_skb);
}

void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!sysctl_tcp_retrans_collapse)
		return;
	if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN)
		return;
	struct sk_buff *skb = to;
	struct sk_buff *tmp;
	bool first = true;
	tcp_for_write_queue_from_safe(skb, tmp, sk) {
		if (!tcp_can_collapse(sk, skb))
			break;
		space -= static_cast<int>(skb->len);
		if (first) {
			first = false;
			continue;
		}
		if (space < 0)
			break;
		// Only linear bytes are copied: the first buffer needs the room.
		if (static_cast<int>(skb->len) > skb_availroom(to))
			break;
		if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
			break;
		tcp_collapse_retrans(sk, to);
	}
}

} // namespace

extern "C" {

// True when the copy of skb sent earlier still waits in the host's queues
// (its fast-clone companion is still charged to the socket).
bool skb_still_in_host_queue(const struct sock *sk, const struct sk_buff *skb)
{
	if (unlikely(skb_fclone_busy(sk, skb))) {
		net_stats_inc(sock_net(const_cast<struct sock *>(sk)), VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
		return true;
	}
	return false;
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	// Whatever was being probed is abandoned.
	icsk->icsk_mtup.probe_size = 0;

	if (atomic_read(&sk->sk_wmem_alloc) >
	    min(sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2), sk->sk_sndbuf))
		return -EAGAIN;
	if (skb_still_in_host_queue(sk, skb))
		return -EBUSY;

	if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
		BUG_ON(before(TCP_SKB_CB(skb)->end_seq, tp->snd_una));
		if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
			return -ENOMEM;
	}

	if (icsk->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;

	const unsigned int cur_mss = tcp_current_mss(sk);
	// Beyond the window, only the first unacknowledged segment goes (as
	// the zero-window probe).
	if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
		return -EAGAIN;

	if (skb->len > cur_mss) {
		if (tcp_fragment(sk, skb, cur_mss, cur_mss, GFP_ATOMIC))
			return -ENOMEM;
	} else {
		const int oldpcount = tcp_skb_pcount(skb);
		if (unlikely(oldpcount > 1)) {
			if (skb_unclone(skb, GFP_ATOMIC))
				return -ENOMEM;
			tcp_init_tso_segs(sk, skb, cur_mss);
			tcp_adjust_pcount(sk, skb, oldpcount - tcp_skb_pcount(skb));
		}
	}

	tcp_retrans_try_collapse(sk, skb, static_cast<int>(cur_mss));

	TCP_SKB_CB(skb)->when = now_jiffies();
	int err;
	// Trims and merges may have left a head room beyond what a header
	// offset can express: send a compact copy then.
	if (unlikely(static_cast<unsigned long>(skb_headroom(skb)) >= 0xFFFF)) {
		struct sk_buff *nskb = __pskb_copy(skb, MAX_TCP_HEADER, GFP_ATOMIC);
		err = nskb ? tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC) : -ENOBUFS;
	} else {
		err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	}
	if (likely(!err)) {
		TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
		tcp_stats_inc(sock_net(sk), TCP_MIB_RETRANSSEGS);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
			count(sk, VARNO_MIB_TCPSYNRETRANS);
		tp->total_retrans++;
	}
	return err;
}

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const int err = __tcp_retransmit_skb(sk, skb);
	if (err == 0) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
			if (net_ratelimit())
				pr_debug("retrans_out leaked\n");
		if (!tp->retrans_out)
			tp->lost_retrans_low = tp->snd_nxt;
		TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
		tp->retrans_out += static_cast<u32>(tcp_skb_pcount(skb));
		if (!tp->retrans_stamp)
			tp->retrans_stamp = TCP_SKB_CB(skb)->when;
		// Loss detection of retransmissions compares against this.
		TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
	} else if (err != -EBUSY) {
		count(sk, VARNO_MIB_TCPRETRANSFAIL);
	}
	if (tp->undo_retrans < 0)
		tp->undo_retrans = 0;
	tp->undo_retrans += tcp_skb_pcount(skb);
	return err;
}

void tcp_xmit_retransmit_queue(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->packets_out)
		return;
	if (!tp->lost_out)
		tp->retransmit_high = tp->snd_una;

	struct sk_buff *skb;
	u32 last_lost;
	if (tp->retransmit_skb_hint) {
		skb = tp->retransmit_skb_hint;
		last_lost = TCP_SKB_CB(skb)->end_seq;
		if (after(last_lost, tp->retransmit_high))
			last_lost = tp->retransmit_high;
	} else {
		skb = tcp_write_queue_head(sk);
		last_lost = tp->snd_una;
	}
	struct sk_buff *hole = nullptr;
	bool fwd_rexmitting = false;

	tcp_for_write_queue_from(skb, sk) {
		if (skb == tcp_send_head(sk))
			break;
		if (!hole)
			tp->retransmit_skb_hint = skb;
		if (in_flight(tp) >= tp->snd_cwnd)
			return;

		const u8 sacked = TCP_SKB_CB(skb)->sacked;
		int mib_idx;
		if (fwd_rexmitting) {
		begin_fwd:
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				break;
			mib_idx = VARNO_MIB_TCPFORWARDRETRANS;
		} else if (!before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
			tp->retransmit_high = last_lost;
			// Past the last lost segment: in Recovery with nothing new to
			// send, holes below the highest SACKed segment go out too.
			const bool can_forward = icsk->icsk_ca_state == TCP_CA_Recovery && tcp_is_sack(tp) &&
			                         !tcp_may_send_now(sk);
			if (!can_forward)
				break;
			if (hole) {
				skb = hole;
				hole = nullptr;
			}
			fwd_rexmitting = true;
			goto begin_fwd;
		} else if (!(sacked & TCPCB_LOST)) {
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		} else {
			last_lost = TCP_SKB_CB(skb)->end_seq;
			mib_idx = icsk->icsk_ca_state != TCP_CA_Loss ? VARNO_MIB_TCPFASTRETRANS : VARNO_MIB_TCPSLOWSTARTRETRANS;
		}

		if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;
		if (tcp_retransmit_skb(sk, skb))
			return;
		count(sk, mib_idx);
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += static_cast<u32>(tcp_skb_pcount(skb));
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	}
}

// ---------------------------------------------------------------------
// Tail loss probes.

bool tcp_schedule_loss_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 rtt = usecs_to_jiffies(tp->srtt_us >> 3);

	if (WARN_ON(icsk->icsk_pending == ICSK_PENDING_EARLY_RETRANS))
		return false;
	if (icsk->icsk_pending == ICSK_PENDING_LOSS_PROBE) {
		WARN_ON_ONCE(1);
		tcp_rearm_rto(sk);
		return false;
	}
	if (sk->sk_state == TCP_SYN_RECV)
		return false;
	if (icsk->icsk_pending != ICSK_PENDING_RETRANS)
		return false;
	// The probe needs SACK to tell which segment got lost; without it the
	// retransmission timer recovers alone.
	if (sysctl_tcp_early_retrans < 3 || !tp->srtt_us || !tp->packets_out || !tcp_is_sack(tp) ||
	    icsk->icsk_ca_state != TCP_CA_Open)
		return false;
	if (tp->snd_cwnd > in_flight(tp) && tcp_send_head(sk))
		return false;

	const long rto_left = static_cast<long>(icsk->icsk_timeout - jiffies);
	const u32 timeout = rules::loss_probe_timeout(rtt, tp->packets_out, rto_left > 0 ? static_cast<u32>(rto_left) : 0);
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_LOSS_PROBE, timeout, TCP_RTO_MAX);
	return true;
}

void tcp_send_loss_probe(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err = -1;

	if (tcp_send_head(sk)) {
		err = tcp_write_xmit(sk, tcp_current_mss(sk), TCP_NAGLE_OFF, 2, GFP_ATOMIC);
	} else if (!tp->tlp_high_seq) {
		struct sk_buff *skb = tcp_write_queue_tail(sk);
		if (WARN_ON(!skb))
			goto rearm_timer;
		if (skb_still_in_host_queue(sk, skb))
			goto rearm_timer;
		{
			const int pcount = tcp_skb_pcount(skb);
			if (WARN_ON(!pcount))
				goto rearm_timer;
			const unsigned int mss = tcp_current_mss(sk);
			if (pcount > 1 && skb->len > static_cast<unsigned int>(pcount - 1) * mss) {
				if (unlikely(tcp_fragment(sk, skb, static_cast<u32>(pcount - 1) * mss, mss, GFP_ATOMIC)))
					goto rearm_timer;
				skb = tcp_write_queue_tail(sk);
			}
			if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
				goto rearm_timer;
			err = __tcp_retransmit_skb(sk, skb);
			if (likely(!err))
				tp->tlp_high_seq = tp->snd_nxt;
		}
	}

rearm_timer:
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	if (likely(!err))
		count(sk, VARNO_MIB_TCPLOSSPROBES);
}

} // extern "C"

// ---------------------------------------------------------------------
// Control segments.

extern "C" {

void tcp_send_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tskb = tcp_write_queue_tail(sk);

	// The FIN rides on the last queued buffer when that is still unsent
	// or memory is short.
	if (tskb && (tcp_send_head(sk) || sk_under_memory_pressure(sk))) {
	coalesce:
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
		if (!tcp_send_head(sk)) {
			// Already sent: the FIN goes with its next retransmission.
			tp->snd_nxt++;
			return;
		}
	} else {
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
		if (unlikely(!skb)) {
			if (tskb)
				goto coalesce;
			return;
		}
		skb_reserve(skb, MAX_TCP_HEADER);
		sk_forced_mem_schedule(sk, static_cast<int>(skb->truesize));
		tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
		tcp_queue_skb(sk, skb);
	}
	__tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, priority);
	if (!skb) {
		count(sk, VARNO_MIB_TCPABORTFAILED);
		return;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
	TCP_SKB_CB(skb)->when = now_jiffies();
	if (tcp_transmit_skb(sk, skb, 0, priority))
		count(sk, VARNO_MIB_TCPABORTFAILED);
	tcp_stats_inc(sock_net(sk), TCP_MIB_OUTRSTS);
}

void tcp_send_ack(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER, sk_gfp_atomic(sk, GFP_ATOMIC));
	if (!buff) {
		// No memory now: owe the ACK and let the delayed-ACK timer try.
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	skb_reserve(buff, MAX_TCP_HEADER);
	tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
	TCP_SKB_CB(buff)->when = now_jiffies();
	tcp_transmit_skb(sk, buff, 0, sk_gfp_atomic(sk, GFP_ATOMIC));
}

void tcp_send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	const bool interactive = icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED);
	const u32 srtt = tp->srtt_us ? usecs_to_jiffies(tp->srtt_us >> 3) : 0;
	const u32 ato = rules::delayed_ack_time(icsk->icsk_ack.ato, interactive, tp->srtt_us ? max(srtt, 1u) : 0);
	unsigned long timeout = jiffies + ato;

	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		// Already owed: send it now when blocked by the owner or nearly due.
		if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

} // extern "C"

namespace {

// An ACK with an old sequence number: the peer answers with its window.
int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, sk_gfp_atomic(sk, GFP_ATOMIC));
	if (!skb)
		return -1;
	skb_reserve(skb, MAX_TCP_HEADER);
	tcp_init_nondata_skb(skb, tp->snd_una - (urgent ? 0 : 1), TCPHDR_ACK);
	TCP_SKB_CB(skb)->when = now_jiffies();
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

} // namespace

extern "C" {

void tcp_send_window_probe(struct sock *sk)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
		tcp_xmit_probe_skb(sk, 0);
	}
}

int tcp_write_wakeup(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (sk->sk_state == TCP_CLOSE)
		return -1;

	struct sk_buff *skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
		const unsigned int mss = tcp_current_mss(sk);
		const unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
		if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
			tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
		// Whatever of the head fits the window goes, at most one MSS.
		if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			const unsigned int len = min(seg_size, mss);
			TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
			if (tcp_fragment(sk, skb, len, mss, GFP_ATOMIC))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_set_skb_tso_segs(sk, skb, mss);
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
		TCP_SKB_CB(skb)->when = now_jiffies();
		const int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_event_new_data_sent(sk, skb);
		return err;
	}
	if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
		tcp_xmit_probe_skb(sk, 1);
	return tcp_xmit_probe_skb(sk, 0);
}

void tcp_send_probe0(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const int err = tcp_write_wakeup(sk);

	if (tp->packets_out || !tcp_send_head(sk)) {
		// The window opened or nothing waits: no more probes.
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		return;
	}
	if (err <= 0) {
		if (icsk->icsk_backoff < static_cast<u32>(sysctl_tcp_retries2))
			icsk->icsk_backoff++;
		icsk->icsk_probes_out++;
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_PROBE0,
		                          rules::rto_backoff(icsk->icsk_rto, icsk->icsk_backoff, TCP_RTO_MAX), TCP_RTO_MAX);
	} else {
		// Local congestion: retry soon, without backing off.
		if (!icsk->icsk_probes_out)
			icsk->icsk_probes_out = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_PENDING_PROBE0,
		                          rules::rto_backoff(icsk->icsk_rto, icsk->icsk_backoff, TCP_RESOURCE_PROBE_INTERVAL),
		                          TCP_RTO_MAX);
	}
}

// ---------------------------------------------------------------------
// Active open and SYN-ACKs.

void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	tcb->end_seq += skb->len;
	skb_header_release(skb);
	__tcp_add_write_queue_tail(sk, skb);
	sk->sk_wmem_queued += static_cast<int>(skb->truesize);
	sk_mem_charge(sk, static_cast<int>(skb->truesize));
	tp->write_seq = tcb->end_seq;
	tp->packets_out += static_cast<u32>(tcp_skb_pcount(skb));
}

} // extern "C"

extern "C" void tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = cached_route(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	tp->tcp_header_len = sizeof(struct tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
	if (tcp_md5_lookup(sk))
		tp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;

	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst_mtu(dst));

	if (!tp->window_clamp)
		tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
	tp->advmss = static_cast<u16>(dst_metric_advmss(dst));
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
		tp->advmss = tp->rx_opt.user_mss;
	tcp_initialize_rcv_mss(sk);

	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (tp->window_clamp > static_cast<u32>(full_space(sk)) || tp->window_clamp == 0))
		tp->window_clamp = static_cast<u32>(full_space(sk));

	u8 rcv_wscale;
	tcp_select_initial_window(full_space(sk),
	                          tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(struct tcphdr) : 0),
	                          &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale,
	                          dst_metric(dst, RTAX_INITRWND));
	tp->rx_opt.rcv_wscale = rcv_wscale;
	tp->rcv_ssthresh = tp->rcv_wnd;

	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	tp->snd_nxt = tp->write_seq;
	if (likely(!tp->repair))
		tp->rcv_nxt = 0;
	else
		tp->rcv_tstamp = now_jiffies();
	tp->rcv_wup = tp->rcv_nxt;
	tp->copied_seq = tp->rcv_nxt;

	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	tcp_clear_retrans(tp);
}

namespace {

void TCP_ECN_send_syn(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->ecn_flags = 0;
	// Only setting 1 asks for ECN; 2 grants it to peers that ask.
	if (net_ipv4(sock_net(sk))->sysctl_tcp_ecn == 1) {
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_flags = TCP_ECN_OK;
	}
}

// Fast Open SYN data: at most this much, whatever the path allows.
constexpr int TFO_SYN_DATA_MAX = 3472;
// After two lost SYNs with data, Fast Open rests 60 s << losses.
constexpr unsigned long TFO_SYN_LOSS_BACKOFF = 60 * HZ;

// Moves the vector on by len bytes, which the caller has already read.
void iovec_consume(struct iovec *iov, int len)
{
	while (len > 0) {
		const int n = min(len, static_cast<int>(iov->iov_len));
		iov->iov_base = static_cast<char __user *>(iov->iov_base) + n;
		iov->iov_len -= static_cast<size_t>(n);
		len -= n;
		++iov;
	}
}

// Sends the SYN with as much of the user's data as fits in one segment
// when the cached cookie (or the no-cookie setting) allows it; otherwise
// the plain SYN, asking for a new cookie. The data buffer, once queued,
// stays in the write queue as a data segment after the SYN, to be sent
// again if the server does not take it with the SYN.
int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_request *fo = tp->fastopen_req;
	int syn_loss = 0;
	unsigned long last_syn_loss = 0;
	int err;

	tp->rx_opt.mss_clamp = tp->advmss;
	tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);

	auto send = [&]() -> int {
		struct sk_buff *syn_data;
		// Recent losses of SYNs with data: a plain SYN without option.
		if (syn_loss > 1 && time_before(jiffies, last_syn_loss + (TFO_SYN_LOSS_BACKOFF << syn_loss))) {
			fo->cookie.len = -1;
			return 1;
		}
		if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
			fo->cookie.len = -1;
		else if (fo->cookie.len <= 0)
			return 1;

		if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
			tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
		// The MSS of the path with room for every option.
		rules::mss_path path = mss_path_of(sk);
		path.tcp_header_len = sizeof(struct tcphdr);
		int space = rules::mtu_to_mss(path, static_cast<int>(inet_csk(sk)->icsk_pmtu_cookie)) -
		            static_cast<int>(MAX_TCP_OPTION_SPACE);
		if (static_cast<size_t>(space) > fo->size)
			space = static_cast<int>(fo->size);
		space = min(space, TFO_SYN_DATA_MAX);
		// Nothing to carry: a plain SYN, and no empty buffer in the queue.
		if (space <= 0)
			return 1;

		syn_data = sk_stream_alloc_skb(sk, space, sk->sk_allocation);
		if (!syn_data)
			return 1;
		syn_data->ip_summed = CHECKSUM_PARTIAL;
		memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
		skb_shinfo(syn_data)->gso_segs = 1;
		if (memcpy_fromiovecend(skb_put(syn_data, static_cast<unsigned int>(space)), fo->data->msg_iov, 0,
		                        space)) {
			kfree_skb(syn_data);
			return 1;
		}
		// The bytes belong to the connection now: the send call goes on
		// after them.
		iovec_consume(fo->data->msg_iov, space);
		if (static_cast<size_t>(space) == fo->size)
			fo->data = nullptr;
		fo->copied = space;
		tcp_connect_queue_skb(sk, syn_data);

		err = tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation);
		syn->skb_mstamp = syn_data->skb_mstamp;
		// From here the buffer is the data after the SYN.
		TCP_SKB_CB(syn_data)->seq++;
		TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
		if (err)
			return 1;
		tp->syn_data = fo->copied > 0;
		count(sk, VARNO_MIB_TCPORIGDATASENT);
		return 0;
	};

	if (send()) {
		// A plain SYN; one with a stale cookie asks for a new one.
		if (fo->cookie.len > 0)
			fo->cookie.len = 0;
		err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
		if (err)
			tp->syn_fastopen = 0;
	}
	// Retransmitted SYNs carry no Fast Open option.
	fo->cookie.len = -1;
	return err;
}

} // namespace

extern "C" {

int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_connect_init(sk);

	if (unlikely(tp->repair)) {
		tcp_finish_connect(sk, nullptr);
		return 0;
	}

	struct sk_buff *buff = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
	if (unlikely(!buff))
		return -ENOBUFS;
	tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
	tp->retrans_stamp = TCP_SKB_CB(buff)->when = now_jiffies();
	tcp_connect_queue_skb(sk, buff);
	TCP_ECN_send_syn(sk, buff);

	// Other failures leave the SYN queued for the retransmission timer.
	const int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff) : tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
	if (err == -ECONNREFUSED)
		return err;

	// After the transmission, so that the SYN counted as a new segment.
	tp->snd_nxt = tp->write_seq;
	tp->pushed_seq = tp->write_seq;
	tcp_stats_inc(sock_net(sk), TCP_MIB_ACTIVEOPENS);
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	return 0;
}

struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
                                struct tcp_fastopen_cookie *foc)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = sock_wmalloc(sk, MAX_TCP_HEADER, 1, GFP_ATOMIC);
	if (unlikely(!skb)) {
		dst_release(dst);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_dst_set(skb, dst);
	security_skb_owned_by(skb, sk);

	u16 mss = static_cast<u16>(dst_metric_advmss(dst));
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;

	// A request answered with a cookie carries its options in the low
	// bits of the timestamp.
	TCP_SKB_CB(skb)->when = req->cookie_ts ? cookie_init_timestamp(req) : now_jiffies();

	rules::synack_input in{};
	const struct tcp_request_sock_ops *md5_ops = tcp_rsk(req)->af_specific;
	struct tcp_md5sig_key *md5 = md5_ops ? md5_ops->md5_lookup(sk, req) : nullptr;
	in.md5 = md5 != nullptr;
	in.mss = mss;
	in.wscale_ok = ireq->wscale_ok;
	in.rcv_wscale = ireq->rcv_wscale;
	in.tstamp_ok = ireq->tstamp_ok;
	in.tsval = TCP_SKB_CB(skb)->when;
	in.tsecr = req->ts_recent;
	in.sack_ok = ireq->sack_ok;
	in.cookie = foc ? rules::tcp_fastopen_cookie_view{foc->len, foc->val} : rules::tcp_fastopen_cookie_view{-1, nullptr};
	struct tcp_out_options opts;
	memset(&opts, 0, sizeof(opts));
	const auto r = rules::synack_options(in, opts);
	ireq->tstamp_ok = r.tstamp_ok;
	const unsigned int tcp_header_size = r.size + sizeof(struct tcphdr);

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	struct tcphdr *th = tcp_hdr(skb);
	memset(th, 0, sizeof(*th));
	u8 flags = TCPHDR_SYN | TCPHDR_ACK;
	if (ireq->ecn_ok)
		flags |= TCPHDR_ECE;
	th->source = htons(ir_num(req));
	th->dest = ir_rmt_port(req);
	tcp_init_nondata_skb(skb, tcp_rsk(req)->snt_isn, flags);
	th->seq = htonl(TCP_SKB_CB(skb)->seq);
	th->ack_seq = htonl(tcp_rsk(req)->rcv_nxt);
	reinterpret_cast<u16 *>(th)[6] = htons(static_cast<u16>(((tcp_header_size >> 2) << 12) | flags));
	// The window of a SYN-ACK is never scaled.
	th->window = htons(static_cast<u16>(min(req->rcv_wnd, 65535u)));
	tcp_options_write(reinterpret_cast<u8 *>(th + 1), nullptr, &opts);
	if (md5)
		md5_ops->calc_md5_hash(reinterpret_cast<char *>(opts.hash_location), md5, nullptr, req, skb);
	tcp_stats_add(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

	skb->skb_mstamp.stamp_us = 0;
	skb->skb_mstamp.stamp_jiffies = 0;
	return skb;
}

int tcp_send_synack(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_head(sk);
	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		pr_debug("%s: wrong queue state\n", __func__);
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			// The queued SYN's header changes: give it a private copy.
			struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);
			if (!nskb)
				return -ENOMEM;
			tcp_unlink_write_queue(skb, sk);
			skb_header_release(nskb);
			__tcp_add_write_queue_head(sk, nskb);
			sk_wmem_free_skb(sk, skb);
			sk->sk_wmem_queued += static_cast<int>(nskb->truesize);
			sk_mem_charge(sk, static_cast<int>(nskb->truesize));
			skb = nskb;
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
		// A crossing SYN: CWR never, ECE only when ECN is in use.
		TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~TCPHDR_CWR);
		if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
			TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~TCPHDR_ECE);
	}
	TCP_SKB_CB(skb)->when = now_jiffies();
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

} // extern "C"

// Frees every buffer of the write queue and returns its charges.
extern "C" void tcp_write_queue_purge(struct sock *sk)
{
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		sk_wmem_free_skb(sk, skb);
	sk_mem_reclaim(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
	tp->highest_sack = nullptr;
	tcp_init_send_head(sk);
}
