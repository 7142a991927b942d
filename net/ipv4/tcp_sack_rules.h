// The SACK scoreboard's arithmetic, apart from the write queue: block
// validity, D-SACK detection, the blocks an ACK leaves for the walk
// (validated, sorted, counted when dropped), the previous ACK's cache,
// where a multi-packet segment is split against a block, what shifting
// may move (and the 16-bit bound of a buffer's packet count), the tagging
// of one segment's counters, the reordering metric, Reno's duplicate-ACK
// emulation and proportional rate reduction.
//
// Freestanding and allocation-free. tcp_input.cpp calls these with the
// socket lock held; the host tests call them with plain records that
// carry the same member names as tcp_sock.
#pragma once

#include <varno/minmax.h>
#include <varno/tcp_seq.h>
#include <varno/types.h>

namespace tcp_sack_rules {

inline constexpr int max_sack_blocks = 4;
inline constexpr u32 max_reordering = 127;
// A buffer's packet count is 16 bits wide (gso_segs).
inline constexpr u32 max_pcount = 65535;

// Bits of a segment's sacked byte.
inline constexpr u8 SACKED_ACKED = 0x01;
inline constexpr u8 SACKED_RETRANS = 0x02;
inline constexpr u8 LOST = 0x04;
inline constexpr u8 TAGBITS = 0x07;
inline constexpr u8 REPAIRED = 0x10;
inline constexpr u8 EVER_RETRANS = 0x80;
inline constexpr u8 RETRANS = SACKED_RETRANS | EVER_RETRANS | REPAIRED;

// Bits of rx_opt.sack_ok.
inline constexpr u8 SACK_SEEN = 1;
inline constexpr u8 FACK_ENABLED = 2;
inline constexpr u8 DSACK_SEEN = 4;

// ACK flags the tagging produces (the ACK handler's bits).
inline constexpr int FLAG_DATA_SACKED = 0x20;
inline constexpr int FLAG_ORIG_SACK_ACKED = 0x200;
inline constexpr int FLAG_DSACKING_ACK = 0x800;

struct block {
	u32 start_seq;
	u32 end_seq;
};

// Blocks in a SACK option of this length (head included).
constexpr int blocks_in_option(int option_length)
{
	if (option_length < 10)
		return 0;
	return min((option_length - 2) / 8, max_sack_blocks);
}

// Whether a block may be used (a D-SACK may lie below snd_una).
constexpr bool is_sackblock_valid(bool is_dsack, u32 start_seq, u32 end_seq, u32 snd_una, u32 snd_nxt,
				  u32 undo_marker, u32 max_window)
{
	if (after(end_seq, snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, snd_nxt))
		return false;
	if (after(start_seq, snd_una))
		return true;
	if (!is_dsack || !undo_marker)
		return false;
	if (after(end_seq, snd_una))
		return false;
	if (!before(start_seq, undo_marker))
		return true;
	if (!after(end_seq, undo_marker))
		return false;
	return !before(start_seq, end_seq - max_window);
}

// D-SACK detection on the first block.
enum class dsack_kind : u8 { none, below_ack, out_of_order };

struct dsack_check {
	dsack_kind kind;
	bool undo_one; // a retransmission proved unnecessary: undo_retrans - 1
};

constexpr dsack_check check_dsack(const block *blocks, int num, u32 ack, u32 prior_snd_una, u32 undo_marker,
				  int undo_retrans)
{
	dsack_check r{dsack_kind::none, false};
	if (num < 1)
		return r;
	const u32 s0 = blocks[0].start_seq, e0 = blocks[0].end_seq;
	if (before(s0, ack))
		r.kind = dsack_kind::below_ack;
	else if (num > 1 && !after(e0, blocks[1].end_seq) && !before(s0, blocks[1].start_seq))
		r.kind = dsack_kind::out_of_order;
	if (r.kind != dsack_kind::none && undo_marker && undo_retrans > 0 && !after(e0, prior_snd_una) &&
	    after(e0, undo_marker))
		r.undo_one = true;
	return r;
}

// What an ACK's blocks leave for the walk.
struct prepared {
	block sp[max_sack_blocks];
	int used;
	int first_sack_index; // where the D-SACK block sorted to; -1: none
	// Blocks dropped and counted.
	int dsack_ignored_noundo;
	int dsack_ignored_old;
	int sack_discard;
};

// Validates the blocks (host order) and sorts the kept ones by start.
// found_dup_sack: the first block was taken for a D-SACK.
constexpr prepared prepare_blocks(const block *in, int num, bool found_dup_sack, u32 ack, u32 prior_snd_una,
				  u32 snd_una, u32 snd_nxt, u32 undo_marker, u32 max_window)
{
	prepared p{};
	p.first_sack_index = 0;
	for (int i = 0; i < num; i++) {
		const bool dup = found_dup_sack && i == 0;
		const block b = in[i];
		if (!is_sackblock_valid(dup, b.start_seq, b.end_seq, snd_una, snd_nxt, undo_marker, max_window)) {
			if (dup) {
				if (!undo_marker)
					p.dsack_ignored_noundo++;
				else
					p.dsack_ignored_old++;
			} else if (!(!after(b.end_seq, snd_una) && ack != snd_una)) {
				// An old block in an ACK that moved snd_una
				// since is ACK reordering: dropped silently.
				p.sack_discard++;
			}
			if (i == 0)
				p.first_sack_index = -1;
			continue;
		}
		if (!after(b.end_seq, prior_snd_una)) {
			if (i == 0)
				p.first_sack_index = -1;
			continue;
		}
		p.sp[p.used++] = b;
	}
	if (!found_dup_sack)
		p.first_sack_index = -1;
	// Bubble sort by start, following the D-SACK block.
	for (int i = p.used - 1; i > 0; i--) {
		for (int j = 0; j < i; j++) {
			if (after(p.sp[j].start_seq, p.sp[j + 1].start_seq)) {
				const block t = p.sp[j];
				p.sp[j] = p.sp[j + 1];
				p.sp[j + 1] = t;
				if (j == p.first_sack_index)
					p.first_sack_index = j + 1;
				else if (j + 1 == p.first_sack_index)
					p.first_sack_index = j;
			}
		}
	}
	return p;
}

// The cache for the next ACK: unused entries first, zeroed.
constexpr void store_cache(block (&cache)[max_sack_blocks], const block *sp, int used)
{
	int j = 0;
	for (; j < max_sack_blocks - used; j++)
		cache[j] = {0, 0};
	for (int i = 0; i < used; i++)
		cache[j++] = sp[i];
}

// Splitting a segment [seq, end_seq) of len bytes and more than one packet
// against block [s, e): 0 when nothing is split, a negative error when
// the block covers the head with less than one MSS, else the length of
// the head part to split off.
constexpr int match_split_len(u32 seq, u32 len, u32 s, u32 e, u32 mss)
{
	const bool head_in = !after(s, seq);
	u32 cut;
	if (head_in) {
		cut = e - seq;
		if (cut < mss)
			return -22; // -EINVAL
	} else {
		cut = max(s - seq, mss);
	}
	if (cut > mss) {
		if (head_in)
			cut = ((cut + mss - 1) / mss) * mss;
		else
			cut = (cut / mss) * mss;
	}
	if (cut >= len)
		return 0;
	return static_cast<int>(cut);
}

// Whether a buffer of prev packets may take moved more.
constexpr bool pcount_fits(u32 prev, u32 moved) { return moved <= max_pcount && prev <= max_pcount - moved; }

// What shifting may move from a segment into the SACKed one before it.
enum class shift_decision : u8 { fallback, noop, move };

struct shift_plan {
	shift_decision decision;
	u32 len;
	u32 pcount;
	u32 mss;
};

// Segment [seq, end_seq) of len bytes, pcount packets, segment size
// seg_mss (its length when it is one packet); the previous segment's
// segment size prev_mss and packet count prev_pcount; block [s, e).
// Moving packets past the 16-bit count of the previous buffer would wrap
// it: that falls back.
constexpr shift_plan plan_shift(u32 seq, u32 end_seq, u32 len, u32 pcount, u32 seg_mss, u32 prev_mss,
				u32 prev_pcount, u32 s, u32 e, u32 snd_una)
{
	shift_plan plan{shift_decision::fallback, 0, 0, 0};
	const bool in_sack = !after(s, seq) && !before(e, end_seq);
	if (in_sack) {
		plan.len = len;
		plan.pcount = pcount;
		plan.mss = seg_mss;
		if (plan.mss != prev_mss)
			return plan;
	} else {
		if (!after(end_seq, s) || pcount <= 1) {
			plan.decision = shift_decision::noop;
			return plan;
		}
		if (after(s, seq))
			return plan;
		u32 cut = e - seq;
		plan.mss = seg_mss;
		if (plan.mss != prev_mss)
			return plan;
		if (cut == plan.mss) {
			plan.pcount = 1;
		} else if (cut < plan.mss) {
			plan.decision = shift_decision::noop;
			return plan;
		} else {
			plan.pcount = cut / plan.mss;
			cut = plan.pcount * plan.mss;
		}
		plan.len = cut;
	}
	if (!after(seq + plan.len, snd_una))
		return plan;
	if (!pcount_fits(prev_pcount, plan.pcount))
		return plan;
	plan.decision = shift_decision::move;
	return plan;
}

// The walk's state for one ACK.
struct tag_state {
	int reord;      // lowest packet index at which reordering was seen
	int fack_count; // packets from the head to the current segment
	long rtt_us;    // -1: no sample yet
	int flag;
};

// Tags one segment (or a moved range) and updates the socket's counters.
// highest_sack_seq: tcp_highest_sack_seq before this segment; lost_hint:
// whether lost_skb_hint exists, with its seq. rtt_of: the RTT sample
// of this segment when asked for.
template <class Tp, class RttOf>
constexpr u8 sacktag_one(Tp &tp, tag_state &state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack,
			 u32 pcount, u32 highest_sack_seq, bool lost_hint, u32 lost_hint_seq, RttOf rtt_of)
{
	// The walk adds the segment's packets itself: this count is local.
	int fack_count = state.fack_count;

	if (dup_sack && (sacked & RETRANS)) {
		if (tp.undo_marker && tp.undo_retrans > 0 && after(end_seq, tp.undo_marker))
			tp.undo_retrans--;
		if (sacked & SACKED_ACKED)
			state.reord = min(fack_count, state.reord);
	}

	if (!after(end_seq, tp.snd_una))
		return sacked;

	if (!(sacked & SACKED_ACKED)) {
		if (sacked & SACKED_RETRANS) {
			if (sacked & LOST) {
				sacked &= static_cast<u8>(~(LOST | SACKED_RETRANS));
				tp.lost_out -= min(tp.lost_out, pcount);
				tp.retrans_out -= min(tp.retrans_out, pcount);
			}
		} else {
			if (!(sacked & RETRANS)) {
				if (before(start_seq, highest_sack_seq))
					state.reord = min(fack_count, state.reord);
				if (!after(end_seq, tp.high_seq))
					state.flag |= FLAG_ORIG_SACK_ACKED;
				if (state.rtt_us < 0)
					state.rtt_us = rtt_of();
			}
			if (sacked & LOST) {
				sacked &= static_cast<u8>(~LOST);
				tp.lost_out -= min(tp.lost_out, pcount);
			}
		}
		sacked |= SACKED_ACKED;
		state.flag |= FLAG_DATA_SACKED;
		tp.sacked_out += pcount;
		fack_count += static_cast<int>(pcount);

		if (!(tp.rx_opt.sack_ok & FACK_ENABLED) && lost_hint && before(start_seq, lost_hint_seq))
			tp.lost_cnt_hint += static_cast<int>(pcount);
		if (static_cast<u32>(fack_count) > tp.fackets_out)
			tp.fackets_out = static_cast<u32>(fack_count);
	}

	if (dup_sack && (sacked & SACKED_RETRANS)) {
		sacked &= static_cast<u8>(~SACKED_RETRANS);
		tp.retrans_out -= min(tp.retrans_out, pcount);
	}
	return sacked;
}

// The reordering metric: the counter to bump, or none when the metric is
// not above what is known.
enum class reorder_counter : u8 { none, ts, reno, fack, sack };

template <class Tp>
constexpr reorder_counter update_reordering(Tp &tp, u32 metric, bool ts)
{
	reorder_counter which = reorder_counter::none;
	if (metric > tp.reordering) {
		tp.reordering = static_cast<decltype(tp.reordering)>(min(max_reordering, metric));
		if (ts)
			which = reorder_counter::ts;
		else if (!(tp.rx_opt.sack_ok & SACK_SEEN))
			which = reorder_counter::reno;
		else if (tp.rx_opt.sack_ok & FACK_ENABLED)
			which = reorder_counter::fack;
		else
			which = reorder_counter::sack;
	}
	if (metric > 0)
		tp.do_early_retrans = 0;
	return which;
}

// Reno: more duplicate ACKs than the holes leave room for is reordering.
// The metric to pass to update_reordering, or 0.
template <class Tp>
constexpr u32 check_reno_reordering(Tp &tp, u32 addend)
{
	const u32 holes = min(max(tp.lost_out, 1u), tp.packets_out);
	if (tp.sacked_out + holes > tp.packets_out) {
		tp.sacked_out = tp.packets_out - holes;
		return tp.packets_out + addend;
	}
	return 0;
}

// Proportional rate reduction: the window after an ACK that delivered
// newly_delivered packets.
template <class Tp>
constexpr void prr_reduction(Tp &tp, int newly_delivered, u32 in_flight, bool fast_rexmit)
{
	tp.prr_delivered += static_cast<u32>(newly_delivered);
	int sndcnt;
	if (in_flight > tp.snd_ssthresh) {
		const u64 dividend = static_cast<u64>(tp.snd_ssthresh) * tp.prr_delivered + tp.prior_cwnd - 1;
		sndcnt = static_cast<int>(tp.prior_cwnd ? dividend / tp.prior_cwnd : 0) - static_cast<int>(tp.prr_out);
	} else {
		sndcnt = min(static_cast<int>(tp.snd_ssthresh - in_flight),
			     max(static_cast<int>(tp.prr_delivered - tp.prr_out), newly_delivered) + 1);
	}
	sndcnt = max(sndcnt, fast_rexmit ? 1 : 0);
	tp.snd_cwnd = in_flight + static_cast<u32>(sndcnt);
}

} // namespace tcp_sack_rules
