// TCP's loss detection and recovery for full sockets: the SACK scoreboard
// kept on the write queue, Reno's duplicate-ACK stand-in for it, marking
// segments lost, the recovery states with their window reduction and
// every form of undo, and the handler the ACK path calls for every dubious
// ACK. Runs with the socket lock held, as the rest of the receiving side.
#include <varno/tcp.h>

#include <varno/bug.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/tcp_output.h>
#include <varno/time.h>

#include "tcp_input_internal.h"
#include "tcp_sack_rules.h"

using namespace tcp_input_internal;

// ---------------------------------------------------------------------------
// The SACK scoreboard. The peer's reports live in the sacked bits of the
// segments still on the write queue and in sacked_out, lost_out,
// retrans_out and fackets_out; the arithmetic is in tcp_sack_rules.h.

namespace sack = tcp_sack_rules;

static_assert(sack::SACKED_ACKED == TCPCB_SACKED_ACKED && sack::SACKED_RETRANS == TCPCB_SACKED_RETRANS &&
	      sack::LOST == TCPCB_LOST && sack::TAGBITS == TCPCB_TAGBITS && sack::REPAIRED == TCPCB_REPAIRED &&
	      sack::EVER_RETRANS == TCPCB_EVER_RETRANS);
static_assert(sack::SACK_SEEN == TCP_SACK_SEEN && sack::FACK_ENABLED == TCP_FACK_ENABLED &&
	      sack::DSACK_SEEN == TCP_DSACK_SEEN);
static_assert(sack::FLAG_DATA_SACKED == ACKF_DATA_SACKED && sack::FLAG_ORIG_SACK_ACKED == ACKF_ORIG_SACK_ACKED &&
	      sack::FLAG_DSACKING_ACK == ACKF_DSACKING_ACK);
static_assert(sizeof(struct tcp_sack_block) == sizeof(sack::block));

// The segment length of a buffer: its length when it is one packet.
static u32 tcp_skb_seglen(const struct sk_buff *skb)
{
	return tcp_skb_pcount(skb) == 1 ? skb->len : static_cast<u32>(tcp_skb_mss(skb));
}

static void tcp_set_pcount(struct sk_buff *skb, u32 pcount)
{
	// The callers keep every count within 16 bits.
	WARN_ON_ONCE(pcount > sack::max_pcount);
	skb_shinfo(skb)->gso_segs = static_cast<u16>(pcount);
}

// Only page data can move from one buffer to another.
static bool skb_can_shift(const struct sk_buff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }

// The next buffer of the queue, or none after the last.
static struct sk_buff *wq_next(struct sock *sk, struct sk_buff *skb)
{
	return tcp_skb_is_last(sk, skb) ? nullptr : tcp_write_queue_next(sk, skb);
}

static void tcp_advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
	tcp_sk(sk)->highest_sack = wq_next(sk, skb);
}

static void count(struct sock *sk, int field) { net_stats_inc(sock_net(sk), field); }

extern "C" void tcp_disable_fack(struct tcp_sock *tp)
{
	// The loss counting rule changes: the hint counted the old way.
	if (tcp_is_fack(tp))
		tp->lost_skb_hint = nullptr;
	tp->rx_opt.sack_ok &= static_cast<u8>(~TCP_FACK_ENABLED);
}

extern "C" void tcp_update_reordering(struct sock *sk, const int metric, const int ts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	switch (sack::update_reordering(*tp, static_cast<u32>(max(metric, 0)), ts != 0)) {
	case sack::reorder_counter::none:
		return;
	case sack::reorder_counter::ts:
		count(sk, VARNO_MIB_TCPTSREORDER);
		break;
	case sack::reorder_counter::reno:
		count(sk, VARNO_MIB_TCPRENOREORDER);
		break;
	case sack::reorder_counter::fack:
		count(sk, VARNO_MIB_TCPFACKREORDER);
		break;
	case sack::reorder_counter::sack:
		count(sk, VARNO_MIB_TCPSACKREORDER);
		break;
	}
	tcp_disable_fack(tp);
}

static void tcp_verify_left_out(const struct tcp_sock *tp)
{
	WARN_ONCE(tcp_left_out(tp) > tp->packets_out, "TCP: sacked %u + lost %u above packets out %u\n",
		  tp->sacked_out, tp->lost_out, tp->packets_out);
}

// Reno: duplicate ACKs stand in for SACKed segments.
static void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 metric = sack::check_reno_reordering(*tp, static_cast<u32>(addend));
	if (metric)
		tcp_update_reordering(sk, static_cast<int>(metric), 0);
}

static void tcp_add_reno_sack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->sacked_out++;
	tcp_check_reno_reordering(sk, 0);
	tcp_verify_left_out(tp);
}

// One ACK filled the hole; the rest of what it acknowledged consumed
// duplicate ACKs.
void tcp_input_internal::tcp_remove_reno_sacks(struct sock *sk, int acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (acked > 0) {
		if (static_cast<u32>(acked - 1) >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= static_cast<u32>(acked - 1);
	}
	tcp_check_reno_reordering(sk, acked);
	tcp_verify_left_out(tp);
}

static void tcp_reset_reno_sack(struct tcp_sock *tp) { tp->sacked_out = 0; }

extern "C" void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (!tp->retransmit_skb_hint || before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
		tp->retransmit_skb_hint = skb;
	if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
		tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

extern "C" void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb)
{
	tcp_verify_retransmit_hint(tp, skb);
	if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		tp->lost_out += static_cast<u32>(tcp_skb_pcount(skb));
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
	}
}

static void tcp_skb_mark_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		tcp_verify_retransmit_hint(tp, skb);
		tp->lost_out += static_cast<u32>(tcp_skb_pcount(skb));
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
	}
}

// Retransmissions that were themselves lost: data sent after them was
// SACKed. Only with FACK, in Recovery.
static void tcp_mark_lost_retrans(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 received_upto = tcp_highest_sack_seq(tp);
	if (!tcp_is_fack(tp) || !tp->retrans_out || !after(received_upto, tp->lost_retrans_low) ||
	    icsk->icsk_ca_state != TCP_CA_Recovery)
		return;

	u32 cnt = 0;
	u32 new_low_seq = tp->snd_nxt;
	for (struct sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk); skb = wq_next(sk, skb)) {
		const u32 ack_seq = TCP_SKB_CB(skb)->ack_seq;
		if (cnt == tp->retrans_out)
			break;
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
			continue;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS))
			continue;
		if (after(received_upto, ack_seq)) {
			TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
			tcp_counter_sub(tp->retrans_out, static_cast<u32>(tcp_skb_pcount(skb)));
			tcp_skb_mark_lost_uncond_verify(tp, skb);
			count(sk, VARNO_MIB_TCPLOSTRETRANSMIT);
		} else {
			if (before(ack_seq, new_low_seq))
				new_low_seq = ack_seq;
			cnt += static_cast<u32>(tcp_skb_pcount(skb));
		}
	}
	if (tp->retrans_out)
		tp->lost_retrans_low = new_low_seq;
}

// Splits a multi-packet segment at a packet boundary against [start, end):
// 1 when (its head) is in the block, 0 when not, negative when the split
// failed or the block covers less than one packet of its head.
static int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
	int in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
	if (tcp_skb_pcount(skb) > 1 && !in_sack && after(TCP_SKB_CB(skb)->end_seq, start_seq)) {
		const u32 mss = static_cast<u32>(tcp_skb_mss(skb));
		const int pkt_len = sack::match_split_len(TCP_SKB_CB(skb)->seq, skb->len, start_seq, end_seq, mss);
		if (pkt_len < 0)
			return -EINVAL;
		if (pkt_len == 0)
			return 0;
		in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq);
		const int err = tcp_fragment(sk, skb, static_cast<u32>(pkt_len), mss, GFP_ATOMIC);
		if (err < 0)
			return err;
	}
	return in_sack;
}

static u8 tcp_sacktag_one(struct sock *sk, sack::tag_state &state, u8 sacked, u32 start_seq, u32 end_seq,
			  bool dup_sack, int pcount, const struct sk_buff *stamp_of)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const bool hint = tp->lost_skb_hint != nullptr;
	const u32 hint_seq = hint ? TCP_SKB_CB(tp->lost_skb_hint)->seq : 0;
	return sack::sacktag_one(*tp, state, sacked, start_seq, end_seq, dup_sack, static_cast<u32>(pcount),
				 tcp_highest_sack_seq(tp), hint, hint_seq,
				 [&] { return static_cast<long>(skb_mstamp_delta_us(stamp_of)); });
}

// Moves [seq, seq + shifted) of skb, pcount packets, onto the SACKed
// buffer before it. True when skb was emptied and freed.
static bool tcp_shifted_skb(struct sock *sk, struct sk_buff *skb, sack::tag_state &state, u32 pcount,
			    u32 shifted, u32 mss, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *prev = tcp_write_queue_prev(sk, skb);
	const u32 start_seq = TCP_SKB_CB(skb)->seq;
	const u32 end_seq = start_seq + shifted;

	// The previous buffer is SACKed already: the bits are not kept.
	tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, static_cast<int>(pcount),
			skb);

	if (skb == tp->lost_skb_hint)
		tp->lost_cnt_hint += static_cast<int>(pcount);

	TCP_SKB_CB(prev)->end_seq += shifted;
	TCP_SKB_CB(skb)->seq += shifted;

	tcp_set_pcount(prev, static_cast<u32>(tcp_skb_pcount(prev)) + pcount);
	const u32 left = static_cast<u32>(tcp_skb_pcount(skb)) - min(pcount, static_cast<u32>(tcp_skb_pcount(skb)));
	tcp_set_pcount(skb, left);

	if (!skb_shinfo(prev)->gso_size) {
		skb_shinfo(prev)->gso_size = static_cast<u16>(mss);
		skb_shinfo(prev)->gso_type = static_cast<u16>(sk->sk_gso_type);
	}
	if (left <= 1) {
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	}
	TCP_SKB_CB(prev)->sacked |= TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS;

	if (skb->len > 0) {
		WARN_ON_ONCE(!left);
		count(sk, VARNO_MIB_SACKSHIFTED);
		return false;
	}

	// Whole segment moved: merge it away.
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = prev;
	if (skb == tp->lost_skb_hint) {
		tp->lost_skb_hint = prev;
		tp->lost_cnt_hint -= tcp_skb_pcount(prev);
	}
	TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		TCP_SKB_CB(prev)->end_seq++;
	if (skb == tp->highest_sack)
		tcp_advance_highest_sack(sk, skb);
	tcp_unlink_write_queue(skb, sk);
	sk_wmem_free_skb(sk, skb);
	count(sk, VARNO_MIB_SACKMERGED);
	return true;
}

// Shifting newly SACKed data into the SACKed buffer before skb: the
// previous buffer when data moved, skb itself when skb is not in the
// block, none when the walk must match skb as it is (counted).
static struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb, sack::tag_state &state,
					  u32 start_seq, u32 end_seq, bool dup_sack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u8 sacked = TCP_SKB_CB(skb)->sacked;
	struct sk_buff *prev;
	sack::shift_plan plan{};
	u32 pcount;

	if (!sk_can_gso(sk))
		goto fallback;
	if (!dup_sack && (sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
		goto fallback;
	if (!skb_can_shift(skb))
		goto fallback;
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
		goto fallback;
	if (skb == tcp_write_queue_head(sk))
		goto fallback;
	prev = tcp_write_queue_prev(sk, skb);
	if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
		goto fallback;

	plan = sack::plan_shift(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, skb->len,
				static_cast<u32>(tcp_skb_pcount(skb)), tcp_skb_seglen(skb), tcp_skb_seglen(prev),
				static_cast<u32>(tcp_skb_pcount(prev)), start_seq, end_seq, tp->snd_una);
	if (plan.decision == sack::shift_decision::noop)
		return skb;
	if (plan.decision == sack::shift_decision::fallback)
		goto fallback;
	if (!skb_shift(prev, skb, static_cast<int>(plan.len)))
		goto fallback;
	pcount = plan.pcount;
	if (!tcp_shifted_skb(sk, skb, state, plan.pcount, plan.len, plan.mss, dup_sack))
		goto out;

	// skb was consumed whole: the next one may follow it into prev.
	if (prev == tcp_write_queue_tail(sk))
		goto out;
	skb = tcp_write_queue_next(sk, prev);
	if (!skb_can_shift(skb) || skb == tcp_send_head(sk) ||
	    (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED || plan.mss != tcp_skb_seglen(skb))
		goto out;
	// The same 16-bit bound as above: a merge that would wrap the
	// previous buffer's count is not made.
	if (!sack::pcount_fits(static_cast<u32>(tcp_skb_pcount(prev)), static_cast<u32>(tcp_skb_pcount(skb)))) {
		count(sk, VARNO_MIB_SACKSHIFTFALLBACK);
		goto out;
	}
	{
		const u32 len = skb->len;
		const u32 next_pcount = static_cast<u32>(tcp_skb_pcount(skb));
		if (skb_shift(prev, skb, static_cast<int>(len))) {
			pcount += next_pcount;
			tcp_shifted_skb(sk, skb, state, next_pcount, len, plan.mss, false);
		}
	}
out:
	state.fack_count += static_cast<int>(pcount);
	return prev;

fallback:
	count(sk, VARNO_MIB_SACKSHIFTFALLBACK);
	return nullptr;
}

static struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, const sack::block *next_dup,
					sack::tag_state &state, u32 start_seq, u32 end_seq, bool dup_sack_in)
{
	struct tcp_sock *tp = tcp_sk(sk);
	while (skb && skb != tcp_send_head(sk)) {
		int in_sack = 0;
		bool dup_sack = dup_sack_in;

		if (!before(TCP_SKB_CB(skb)->seq, end_seq))
			break;
		if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
			in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = true;
		}
		if (in_sack <= 0) {
			struct sk_buff *tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
			if (tmp) {
				if (tmp != skb) {
					// Data moved into tmp: go on after it.
					skb = wq_next(sk, tmp);
					continue;
				}
				in_sack = 0;
			} else {
				in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
			}
		}
		if (unlikely(in_sack < 0))
			break;
		if (in_sack) {
			TCP_SKB_CB(skb)->sacked =
				tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
						TCP_SKB_CB(skb)->end_seq, dup_sack, tcp_skb_pcount(skb), skb);
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				tcp_advance_highest_sack(sk, skb);
		}
		state.fack_count += tcp_skb_pcount(skb);
		skb = wq_next(sk, skb);
	}
	return skb;
}

// Skips segments that end at or before skip_to_seq, counting them.
static struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk, sack::tag_state &state,
					u32 skip_to_seq)
{
	while (skb && skb != tcp_send_head(sk)) {
		if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
			break;
		state.fack_count += tcp_skb_pcount(skb);
		skb = wq_next(sk, skb);
	}
	return skb;
}

static struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk, const sack::block *next_dup,
						sack::tag_state &state, u32 skip_to_seq)
{
	if (!next_dup)
		return skb;
	if (before(next_dup->start_seq, skip_to_seq)) {
		skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
		skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
	}
	return skb;
}

static bool tcp_sack_cache_ok(const struct tcp_sock *tp, const struct tcp_sack_block *cache)
{
	return cache < tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
}

extern "C" int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
				       long *sack_rtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u8 *ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
	const u32 ack = TCP_SKB_CB(ack_skb)->ack_seq;
	const int num_sacks = sack::blocks_in_option(ptr[1]);
	// The blocks are unaligned, big-endian.
	auto be32_at = [](const u8 *p) {
		return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
	};
	sack::block wire[sack::max_sack_blocks];
	for (int i = 0; i < num_sacks; i++) {
		wire[i].start_seq = be32_at(ptr + 2 + 8 * i);
		wire[i].end_seq = be32_at(ptr + 6 + 8 * i);
	}

	sack::tag_state state{static_cast<int>(tp->packets_out), 0, -1, 0};
	if (!tp->sacked_out) {
		if (WARN_ON(tp->fackets_out))
			tp->fackets_out = 0;
		tp->highest_sack = tcp_write_queue_head(sk);
	}

	const sack::dsack_check dsack =
		sack::check_dsack(wire, num_sacks, ack, prior_snd_una, tp->undo_marker, tp->undo_retrans);
	const bool found_dup_sack = dsack.kind != sack::dsack_kind::none;
	if (found_dup_sack) {
		count(sk, dsack.kind == sack::dsack_kind::below_ack ? VARNO_MIB_TCPDSACKRECV : VARNO_MIB_TCPDSACKOFORECV);
		tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
		if (dsack.undo_one)
			tp->undo_retrans--;
		state.flag |= ACKF_DSACKING_ACK;
	}

	// An ACK this old carries nothing to trust.
	if (before(ack, prior_snd_una - tp->max_window))
		return 0;

	if (tp->packets_out) {
		const sack::prepared p = sack::prepare_blocks(wire, num_sacks, found_dup_sack, ack, prior_snd_una,
							      tp->snd_una, tp->snd_nxt, tp->undo_marker, tp->max_window);
		for (int i = 0; i < p.dsack_ignored_noundo; i++)
			count(sk, VARNO_MIB_TCPDSACKIGNOREDNOUNDO);
		for (int i = 0; i < p.dsack_ignored_old; i++)
			count(sk, VARNO_MIB_TCPDSACKIGNOREDOLD);
		for (int i = 0; i < p.sack_discard; i++)
			count(sk, VARNO_MIB_TCPSACKDISCARD);

		struct sk_buff *skb = tcp_write_queue_head(sk);
		state.fack_count = 0;
		const struct tcp_sack_block *cache;
		if (!tp->sacked_out) {
			cache = tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
		} else {
			cache = tp->recv_sack_cache;
			while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
				cache++;
		}

		int i = 0;
		while (i < p.used) {
			const u32 start_seq = p.sp[i].start_seq;
			const u32 end_seq = p.sp[i].end_seq;
			const bool dup_sack = i == p.first_sack_index;
			const sack::block *next_dup =
				p.first_sack_index >= 0 && i + 1 == p.first_sack_index ? &p.sp[i + 1] : nullptr;

			while (tcp_sack_cache_ok(tp, cache) && !after(cache->end_seq, start_seq))
				cache++;

			if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
				// Overlap with what the previous ACK reported.
				if (before(start_seq, cache->start_seq)) {
					skb = tcp_sacktag_skip(skb, sk, state, start_seq);
					skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, cache->start_seq,
							       dup_sack);
				}
				if (!after(end_seq, cache->end_seq)) {
					i++;
					continue;
				}
				skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, state, cache->end_seq);
				if (tcp_highest_sack_seq(tp) == cache->end_seq) {
					skb = tp->highest_sack;
					if (!skb)
						break;
					state.fack_count = static_cast<int>(tp->fackets_out);
					cache++;
					skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
					i++;
					continue;
				}
				skb = tcp_sacktag_skip(skb, sk, state, cache->end_seq);
				cache++;
				continue;
			}

			if (!before(start_seq, tcp_highest_sack_seq(tp))) {
				skb = tp->highest_sack;
				if (!skb)
					break;
				state.fack_count = static_cast<int>(tp->fackets_out);
			}
			skb = tcp_sacktag_skip(skb, sk, state, start_seq);
			skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
			i++;
		}

		sack::block stored[sack::max_sack_blocks];
		sack::store_cache(stored, p.sp, p.used);
		for (int j = 0; j < sack::max_sack_blocks; j++) {
			tp->recv_sack_cache[j].start_seq = stored[j].start_seq;
			tp->recv_sack_cache[j].end_seq = stored[j].end_seq;
		}

		tcp_mark_lost_retrans(sk);
		tcp_verify_left_out(tp);
		if (state.reord < static_cast<int>(tp->fackets_out) &&
		    (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker))
			tcp_update_reordering(sk, static_cast<int>(tp->fackets_out) - state.reord, 0);
	}

	*sack_rtt_us = state.rtt_us;
	return state.flag;
}

// Marks packets lost from the head: `packets` of them by the counting rule
// of the connection (every packet with FACK or without SACK, only SACKed
// ones with plain SACK); with mark_head only the head segment.
static void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;
	WARN_ON(packets > static_cast<int>(tp->packets_out));

	struct sk_buff *skb;
	int cnt;
	if (tp->lost_skb_hint) {
		skb = tp->lost_skb_hint;
		cnt = tp->lost_cnt_hint;
		// The head was handled already.
		if (mark_head && skb != tcp_write_queue_head(sk))
			return;
	} else {
		skb = tcp_write_queue_head(sk);
		cnt = 0;
	}

	for (; skb && skb != tcp_send_head(sk); skb = wq_next(sk, skb)) {
		// The hint is kept right even when a split below fails.
		tp->lost_skb_hint = skb;
		tp->lost_cnt_hint = cnt;
		if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
			break;
		const int oldcnt = cnt;
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			cnt += tcp_skb_pcount(skb);
		if (cnt > packets) {
			if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) ||
			    oldcnt >= packets)
				break;
			const u32 mss = static_cast<u32>(tcp_skb_mss(skb));
			if (tcp_fragment(sk, skb, static_cast<u32>(packets - oldcnt) * mss, mss, GFP_ATOMIC) < 0)
				break;
			cnt = packets;
		}
		tcp_skb_mark_lost(tp, skb);
		if (mark_head)
			break;
	}
	tcp_verify_left_out(tp);
}

static void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcp_is_reno(tp)) {
		tcp_mark_head_lost(sk, 1, 1);
	} else if (tcp_is_fack(tp)) {
		int lost = static_cast<int>(tp->fackets_out) - tp->reordering;
		if (lost <= 0)
			lost = 1;
		tcp_mark_head_lost(sk, lost, 0);
	} else {
		const int sacked_upto = static_cast<int>(tp->sacked_out) - tp->reordering;
		if (sacked_upto >= 0)
			tcp_mark_head_lost(sk, sacked_upto, 0);
		else if (fast_rexmit)
			tcp_mark_head_lost(sk, 1, 1);
	}
}

// ---------------------------------------------------------------------------
// Loss recovery, undo and window reduction.

static u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if ((1u << inet_csk(sk)->icsk_ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
		return tp->snd_ssthresh;
	return max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
}

void tcp_input_internal::tcp_mtup_probe_success(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// The window keeps its size in bytes: fewer, larger segments.
	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	tp->snd_cwnd = tp->snd_cwnd * static_cast<u32>(tcp_mss_to_mtu(sk, static_cast<int>(tp->mss_cache))) /
		       static_cast<u32>(icsk->icsk_mtup.probe_size);
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_now();
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

extern "C" bool tcp_any_retrans_done(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (tp->retrans_out)
		return true;
	const struct sk_buff *skb = tcp_write_queue_head(sk);
	return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
}

extern "C" void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = -1;
	tp->fackets_out = 0;
	tp->sacked_out = 0;
}

extern "C" void tcp_init_cwnd_reduction(struct sock *sk, bool set_ssthresh)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	tp->prior_cwnd = tp->snd_cwnd;
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	if (set_ssthresh)
		tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

static void tcp_cwnd_reduction(struct sock *sk, int prior_unsacked, int fast_rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const int newly_acked_sacked = prior_unsacked - static_cast<int>(tp->packets_out - tp->sacked_out);
	sack::prr_reduction(*tp, newly_acked_sacked, tcp_packets_in_flight(tp), fast_rexmit != 0);
}

extern "C" void tcp_end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
		tp->snd_cwnd = tp->snd_ssthresh;
		tp->snd_cwnd_stamp = tcp_now();
	}
	ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

extern "C" void tcp_enter_cwr(struct sock *sk, const int set_ssthresh)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->prior_ssthresh = 0;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		tcp_init_cwnd_reduction(sk, set_ssthresh != 0);
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}

extern "C" void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const int state = (tcp_left_out(tp) || tcp_any_retrans_done(sk)) ? TCP_CA_Disorder : TCP_CA_Open;
	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, static_cast<u8>(state));
		tp->high_seq = tp->snd_nxt;
	}
}

// The duplicate-ACK count and the forward count of the connection.
static int tcp_dupack_heuristics(const struct tcp_sock *tp)
{
	return static_cast<int>(tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1);
}

static int tcp_fackets_out(const struct tcp_sock *tp)
{
	return static_cast<int>(tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out);
}

// The acknowledged copy was the first transmission: nothing was
// retransmitted, or the echoed timestamp predates the first retransmission.
static bool tcp_packet_delayed(const struct tcp_sock *tp)
{
	return !tp->retrans_stamp ||
	       (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

static bool tcp_may_undo(const struct tcp_sock *tp)
{
	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

static void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (unmark_loss) {
		for_each_sent_skb(sk, [](struct sk_buff *skb) {
			TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_LOST);
		});
		tp->lost_out = 0;
		tp->lost_skb_hint = nullptr;
		tp->retransmit_skb_hint = nullptr;
	}
	if (tp->prior_ssthresh) {
		const struct inet_connection_sock *icsk = inet_csk(sk);
		if (icsk->icsk_ca_ops->undo_cwnd)
			tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
		else
			tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);
		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
		}
	} else {
		tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh);
	}
	tp->snd_cwnd_stamp = tcp_now();
	tp->undo_marker = 0;
}

static bool tcp_try_undo_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcp_may_undo(tp)) {
		tcp_undo_cwnd_reduction(sk, false);
		count(sk, inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? VARNO_MIB_TCPLOSSUNDO : VARNO_MIB_TCPFULLUNDO);
	}
	if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
		// Hold the state until something above high_seq is
		// acknowledged (RFC 2582): a partial ACK may still follow.
		tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + tp->reordering);
		tp->snd_cwnd_stamp = tcp_now();
		return true;
	}
	tcp_set_ca_state(sk, TCP_CA_Open);
	return false;
}

static bool tcp_try_undo_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwnd_reduction(sk, false);
		count(sk, VARNO_MIB_TCPDSACKUNDO);
		return true;
	}
	return false;
}

static bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (frto_undo || tcp_may_undo(tp)) {
		tcp_undo_cwnd_reduction(sk, true);
		count(sk, VARNO_MIB_TCPLOSSUNDO);
		if (frto_undo)
			count(sk, VARNO_MIB_TCPSPURIOUSRTOS);
		inet_csk(sk)->icsk_retransmits = 0;
		if (frto_undo || tcp_is_sack(tp))
			tcp_set_ca_state(sk, TCP_CA_Open);
		return true;
	}
	return false;
}

static bool tcp_try_undo_partial(struct sock *sk, int acked, int prior_unsacked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->undo_marker && tcp_packet_delayed(tp)) {
		tcp_update_reordering(sk, tcp_fackets_out(tp) + acked, 1);
		// Retransmissions still in flight: keep sending new data,
		// mark and retransmit nothing more.
		if (tp->retrans_out) {
			tcp_cwnd_reduction(sk, prior_unsacked, 0);
			return true;
		}
		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;
		tcp_undo_cwnd_reduction(sk, true);
		count(sk, VARNO_MIB_TCPPARTIALUNDO);
		tcp_try_keep_open(sk);
		return true;
	}
	return false;
}

static void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	count(sk, tcp_is_reno(tp) ? VARNO_MIB_TCPRENORECOVERY : VARNO_MIB_TCPSACKRECOVERY);
	tp->prior_ssthresh = 0;
	tp->undo_marker = tp->snd_una;
	tp->undo_retrans = tp->retrans_out ? static_cast<int>(tp->retrans_out) : -1;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		if (!ece_ack)
			tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tcp_init_cwnd_reduction(sk, true);
	}
	tcp_set_ca_state(sk, TCP_CA_Recovery);
}

// Early retransmit waits a quarter RTT (at least 2 ms) before recovery,
// for settings 2 and 3; true when the timer was armed for that.
static bool tcp_pause_early_retransmit(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if ((sysctl_tcp_early_retrans != 2 && sysctl_tcp_early_retrans != 3) || (flag & ACKF_ECE) || !tp->srtt_us)
		return false;
	const unsigned long delay = max(usecs_to_jiffies(tp->srtt_us >> 5), msecs_to_jiffies(2));
	if (!time_after(inet_csk(sk)->icsk_timeout, jiffies + delay))
		return false;
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_EARLY_RETRANS, delay, TCP_RTO_MAX);
	return true;
}

static bool tcp_time_to_recover(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->lost_out)
		return true;
	if (tcp_dupack_heuristics(tp) > tp->reordering)
		return true;
	const u32 packets_out = tp->packets_out;
	if (packets_out <= tp->reordering &&
	    tp->sacked_out >= max(packets_out / 2, static_cast<u32>(sysctl_tcp_reordering)) && !tcp_may_send_now(sk))
		return true;
	if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && packets_out < 4 && !tcp_in_initial_slowstart(tp) &&
	    tcp_dupack_heuristics(tp) > 1 && tcp_is_sack(tp) && !tcp_send_head(sk))
		return true;
	if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out &&
	    packets_out >= tp->sacked_out + 1 && packets_out < 4 && !tcp_may_send_now(sk))
		return !tcp_pause_early_retransmit(sk, flag);
	return false;
}

static void tcp_try_to_open(struct sock *sk, int flag, int prior_unsacked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tcp_any_retrans_done(sk))
		tp->retrans_stamp = 0;
	if (flag & ACKF_ECE)
		tcp_enter_cwr(sk, 1);
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
		tcp_try_keep_open(sk);
	else
		tcp_cwnd_reduction(sk, prior_unsacked, 0);
}

// The path MTU shrank: every unSACKed segment longer than the new MSS is
// taken for lost and sent again cut to size. The window stays: the data
// in flight did not grow, only its unit shrank.
extern "C" void tcp_simple_retransmit(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int mss = tcp_current_mss(sk);
	const u32 prior_lost = tp->lost_out;

	for_each_sent_skb(sk, [&](struct sk_buff *skb) {
		if (tcp_skb_seglen(skb) > mss && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
				TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
				tcp_counter_sub(tp->retrans_out, static_cast<u32>(tcp_skb_pcount(skb)));
			}
			tcp_skb_mark_lost_uncond_verify(tp, skb);
		}
	});
	tp->lost_skb_hint = nullptr;
	if (prior_lost == tp->lost_out)
		return;
	if (tcp_is_reno(tp))
		tcp_check_reno_reordering(sk, 0);
	tcp_verify_left_out(tp);

	if (icsk->icsk_ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_set_ca_state(sk, TCP_CA_Loss);
	}
	tcp_xmit_retransmit_queue(sk);
}

// A retransmission timeout (or SACK reneging with how = 1): every segment
// not SACKed is taken for lost and the window restarts from one segment.
extern "C" void tcp_enter_loss(struct sock *sk, int how)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const bool new_recovery = icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
				  (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits);

	if (new_recovery) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		ca_event(sk, CA_EVENT_LOSS);
	}
	tp->snd_cwnd = 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_now();

	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_retrans = -1;
	if (tcp_is_reno(tp))
		tcp_reset_reno_sack(tp);
	tp->undo_marker = tp->snd_una;
	if (how) {
		tp->sacked_out = 0;
		tp->fackets_out = 0;
	}
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;

	for_each_sent_skb(sk, [&](struct sk_buff *skb) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
			tp->undo_marker = 0;
		TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_TAGBITS | TCPCB_SACKED_ACKED);
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) || how) {
			TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_TAGBITS);
			TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
			tp->lost_out += static_cast<u32>(tcp_skb_pcount(skb));
			tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
		}
	});
	tcp_verify_left_out(tp);
	if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_out >= static_cast<u32>(sysctl_tcp_reordering))
		tp->reordering = min(tp->reordering, static_cast<u8>(sysctl_tcp_reordering));
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
	// F-RTO (RFC 5682 3.1 step 1): not while an MTU probe is out.
	tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) && !icsk->icsk_mtup.probe_size;
}

// SACK reneging: the head was SACKed but the peer now acknowledges only
// up to it. Everything is taken for lost, and the head goes out again.
static bool tcp_check_sack_reneging(struct sock *sk, int flag)
{
	if (!(flag & ACKF_SACK_RENEGING))
		return false;
	struct inet_connection_sock *icsk = inet_csk(sk);
	count(sk, VARNO_MIB_TCPSACKRENEGING);
	tcp_enter_loss(sk, 1);
	icsk->icsk_retransmits++;
	tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
	inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	return true;
}

extern "C" void tcp_resume_early_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_rearm_rto(sk);
	if (!tp->do_early_retrans)
		return;
	tcp_enter_recovery(sk, false);
	tcp_update_scoreboard(sk, 1);
	tcp_xmit_retransmit_queue(sk);
}

// ACKs in the Loss state, with F-RTO (RFC 5682).
static void tcp_process_loss(struct sock *sk, int flag, bool is_dupack)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const bool recovered = !before(tp->snd_una, tp->high_seq);

	if (tp->frto) {
		// Step 3.b: never-retransmitted data got through.
		if (tcp_try_undo_loss(sk, (flag & ACKF_ORIG_SACK_ACKED) != 0))
			return;
		if (after(tp->snd_nxt, tp->high_seq) && ((flag & ACKF_DATA_SACKED) || is_dupack)) {
			tp->frto = 0; // step 3.a: the loss was real
		} else if ((flag & ACKF_SND_UNA_ADVANCED) && !recovered) {
			tp->high_seq = tp->snd_nxt;
			__tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
			if (after(tp->snd_nxt, tp->high_seq))
				return; // step 2.b
			tp->frto = 0;
		}
	}

	if (recovered) {
		// Step 2.a.
		icsk->icsk_retransmits = 0;
		tcp_try_undo_recovery(sk);
		return;
	}
	if (tcp_is_reno(tp)) {
		if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
			tcp_add_reno_sack(sk);
		else if (flag & ACKF_SND_UNA_ADVANCED)
			tcp_reset_reno_sack(tp);
	}
	if (tcp_try_undo_loss(sk, false))
		return;
	tcp_xmit_retransmit_queue(sk);
}

// The recovery engine: called for every dubious ACK.
extern "C" void tcp_fastretrans_alert(struct sock *sk, int acked, int prior_unsacked, bool is_dupack, int flag)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	bool do_lost = is_dupack || ((flag & ACKF_DATA_SACKED) && tcp_fackets_out(tp) > tp->reordering);
	int fast_rexmit = 0;

	if (WARN_ON(!tp->packets_out && tp->sacked_out))
		tp->sacked_out = 0;
	if (WARN_ON(!tp->sacked_out && tp->fackets_out))
		tp->fackets_out = 0;

	// A congestion signal forbids undoing the threshold.
	if (flag & ACKF_ECE)
		tp->prior_ssthresh = 0;

	if (tcp_check_sack_reneging(sk, flag))
		return;

	tcp_verify_left_out(tp);

	if (icsk->icsk_ca_state == TCP_CA_Open) {
		WARN_ON(tp->retrans_out != 0);
		tp->retrans_stamp = 0;
	} else if (!before(tp->snd_una, tp->high_seq)) {
		switch (icsk->icsk_ca_state) {
		case TCP_CA_CWR:
			// The CWR reached the receiver only once something
			// above high_seq is acknowledged.
			if (tp->snd_una != tp->high_seq) {
				tcp_end_cwnd_reduction(sk);
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tcp_reset_reno_sack(tp);
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_end_cwnd_reduction(sk);
			break;
		default:
			break;
		}
	}

	switch (icsk->icsk_ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & ACKF_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(sk);
		} else {
			if (tcp_try_undo_partial(sk, acked, prior_unsacked))
				return;
			// Partial ACK arrived: force fast retransmit.
			do_lost = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reordering;
		}
		if (tcp_try_undo_dsack(sk)) {
			tcp_try_keep_open(sk);
			return;
		}
		break;
	case TCP_CA_Loss:
		tcp_process_loss(sk, flag, is_dupack);
		if (icsk->icsk_ca_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & ACKF_SND_UNA_ADVANCED)
				tcp_reset_reno_sack(tp);
			if (is_dupack)
				tcp_add_reno_sack(sk);
		}
		if (icsk->icsk_ca_state <= TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		if (!tcp_time_to_recover(sk, flag)) {
			tcp_try_to_open(sk, flag, prior_unsacked);
			return;
		}
		// An MTU probe was lost: not a congestion signal.
		if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
		    tp->snd_una == tp->mtu_probe.probe_seq_start) {
			icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
			icsk->icsk_mtup.probe_size = 0;
			tp->snd_cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		tcp_enter_recovery(sk, (flag & ACKF_ECE) != 0);
		fast_rexmit = 1;
	}

	if (do_lost)
		tcp_update_scoreboard(sk, fast_rexmit);
	tcp_cwnd_reduction(sk, prior_unsacked, fast_rexmit);
	tcp_xmit_retransmit_queue(sk);
}
