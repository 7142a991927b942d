// The SACK scoreboard's arithmetic over block tables: validity at the
// edges of the window (also across the sequence wrap), D-SACK detection,
// the blocks an ACK leaves for the walk with their counted drops, the
// cache, splitting at packet boundaries, the shifting plan with its 16-bit
// packet-count bound, tagging with its counters and reordering, Reno's
// emulation and proportional rate reduction.
#include <gtest/gtest.h>

#include <vector>

#include "../../net/ipv4/tcp_sack_rules.h"

namespace {

using namespace tcp_sack_rules;

struct RxOpt {
	u8 sack_ok = SACK_SEEN;
};

struct Tp {
	u32 snd_una = 0, high_seq = 0;
	u32 undo_marker = 0;
	int undo_retrans = -1;
	u32 lost_out = 0, retrans_out = 0, sacked_out = 0, fackets_out = 0, packets_out = 0;
	int lost_cnt_hint = 0;
	u8 reordering = 3;
	u8 do_early_retrans = 1;
	RxOpt rx_opt;
	u32 snd_ssthresh = 0, snd_cwnd = 0, prior_cwnd = 0, prr_delivered = 0, prr_out = 0;
};

// Sequence numbers near the wrap, so that every comparison crosses it.
constexpr u32 base = 0xfffff000u;

TEST(tcp_sack_rules, block_validity)
{
	const u32 una = base, nxt = base + 10000, undo = base - 3000, win = 20000;
	struct Case {
		const char *name;
		bool dsack;
		u32 s, e;
		u32 undo_marker;
		bool valid;
	} cases[] = {
		{"inside", false, una + 100, una + 200, undo, true},
		{"up to snd_nxt", false, una + 100, nxt, undo, true},
		{"end beyond snd_nxt", false, una + 100, nxt + 1, undo, false},
		{"start at snd_nxt", false, nxt, nxt + 0, undo, false},
		{"empty", false, una + 100, una + 100, undo, false},
		{"reversed", false, una + 200, una + 100, undo, false},
		{"starting at snd_una, not a D-SACK", false, una, una + 100, undo, false},
		{"D-SACK below snd_una", true, una - 100, una, undo, true},
		{"D-SACK without undo marker", true, una - 100, una, 0, false},
		{"D-SACK straddling snd_una", true, una - 100, una + 100, undo, false},
		{"D-SACK ending at undo marker", true, undo - 100, undo, undo, false},
		{"D-SACK across undo marker within max window", true, undo - 100, undo + 100, undo, true},
		{"D-SACK across undo marker wider than max window", true, undo + 100 - win - 1, undo + 100, undo, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(is_sackblock_valid(c.dsack, c.s, c.e, una, nxt, c.undo_marker, win), c.valid) << c.name;
}

TEST(tcp_sack_rules, dsack_detection)
{
	const u32 ack = base + 1000;
	struct Case {
		const char *name;
		std::vector<block> blocks;
		dsack_kind kind;
		bool undo_one;
	} cases[] = {
		{"below the ACK", {{base + 500, base + 600}}, dsack_kind::below_ack, true},
		{"inside the second", {{base + 2000, base + 2100}, {base + 1500, base + 2500}}, dsack_kind::out_of_order,
		 false},
		{"ordinary", {{base + 2000, base + 2100}, {base + 3000, base + 3100}}, dsack_kind::none, false},
		{"one ordinary", {{base + 2000, base + 2100}}, dsack_kind::none, false},
		{"below the undo marker", {{base - 500, base - 400}}, dsack_kind::below_ack, false},
	};
	for (const Case &c : cases) {
		const dsack_check r = check_dsack(c.blocks.data(), static_cast<int>(c.blocks.size()), ack, ack, base, 2);
		EXPECT_EQ(r.kind, c.kind) << c.name;
		EXPECT_EQ(r.undo_one, c.undo_one) << c.name;
	}
	// No undo without outstanding retransmissions or an undo marker.
	const block b[] = {{base + 500, base + 600}};
	EXPECT_FALSE(check_dsack(b, 1, ack, ack, base, 0).undo_one);
	EXPECT_FALSE(check_dsack(b, 1, ack, ack, 0, 2).undo_one);
	EXPECT_EQ(blocks_in_option(10), 1);
	EXPECT_EQ(blocks_in_option(34), 4);
	EXPECT_EQ(blocks_in_option(40), 4);
	EXPECT_EQ(blocks_in_option(8), 0);
}

TEST(tcp_sack_rules, blocks_prepared_for_the_walk)
{
	const u32 una = base + 1000, nxt = base + 20000, win = 30000;
	struct Case {
		const char *name;
		std::vector<block> in;
		bool dsack;
		u32 ack, undo_marker;
		std::vector<block> kept;
		int dsack_index, noundo, old, discard;
	} cases[] = {
		{"reordered blocks are sorted", {{base + 9000, base + 9500}, {base + 3000, base + 3500}, {base + 6000, base + 6500}},
		 false, una, 0, {{base + 3000, base + 3500}, {base + 6000, base + 6500}, {base + 9000, base + 9500}}, -1, 0, 0, 0},
		{"D-SACK below the ACK is followed through the sort",
		 {{base + 500, base + 800}, {base + 9000, base + 9500}, {base + 3000, base + 3500}}, true, una, base,
		 {{base + 3000, base + 3500}, {base + 9000, base + 9500}}, -1, 0, 0, 0},
		{"D-SACK of out-of-order data", {{base + 6100, base + 6200}, {base + 6000, base + 6500}}, true, una, base,
		 {{base + 6000, base + 6500}, {base + 6100, base + 6200}}, 1, 0, 0, 0},
		{"invalid blocks are counted", {{base + 3000, nxt + 10}, {base + 3000, base + 3000}, {base + 4000, base + 4100}},
		 false, una, 0, {{base + 4000, base + 4100}}, -1, 0, 0, 2},
		{"stale block in an ACK behind snd_una is silent", {{base + 100, base + 200}}, false, base + 500, 0, {}, -1, 0,
		 0, 0},
		{"stale block otherwise counted", {{base + 100, base + 200}}, false, una, 0, {}, -1, 0, 0, 1},
		{"unusable D-SACK without undo", {{base + 100, base + 200}}, true, una, 0, {}, -1, 1, 0, 0},
		{"unusable D-SACK with undo", {{base + 100, base + 1200}}, true, una, base, {}, -1, 0, 1, 0},
	};
	for (const Case &c : cases) {
		const prepared p = prepare_blocks(c.in.data(), static_cast<int>(c.in.size()), c.dsack, c.ack, una, una, nxt,
						  c.undo_marker, win);
		ASSERT_EQ(p.used, static_cast<int>(c.kept.size())) << c.name;
		for (int i = 0; i < p.used; i++) {
			EXPECT_EQ(p.sp[i].start_seq, c.kept[i].start_seq) << c.name << " " << i;
			EXPECT_EQ(p.sp[i].end_seq, c.kept[i].end_seq) << c.name << " " << i;
		}
		EXPECT_EQ(p.first_sack_index, c.dsack_index) << c.name;
		EXPECT_EQ(p.dsack_ignored_noundo, c.noundo) << c.name;
		EXPECT_EQ(p.dsack_ignored_old, c.old) << c.name;
		EXPECT_EQ(p.sack_discard, c.discard) << c.name;
	}
}

TEST(tcp_sack_rules, cache_keeps_unused_entries_first)
{
	block cache[max_sack_blocks] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
	const block used[] = {{100, 200}, {300, 400}};
	store_cache(cache, used, 2);
	EXPECT_EQ(cache[0].start_seq, 0u);
	EXPECT_EQ(cache[1].end_seq, 0u);
	EXPECT_EQ(cache[2].start_seq, 100u);
	EXPECT_EQ(cache[3].end_seq, 400u);
}

TEST(tcp_sack_rules, split_at_packet_boundaries)
{
	// A 10-packet segment of 100-byte packets at base.
	struct Case {
		const char *name;
		u32 s, e;
		int len;
	} cases[] = {
		{"block covers the head, 3.5 packets", base - 50, base + 350, 400},
		{"block covers the head, under one packet", base - 50, base + 50, -22},
		{"block covers the head exactly 3 packets", base, base + 300, 300},
		{"block starts inside at 2.5 packets", base + 250, base + 2000, 200},
		{"block starts inside the first packet", base + 30, base + 2000, 100},
		{"block covers head to the last byte but one", base, base + 999, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(match_split_len(base, 1000, c.s, c.e, 100), c.len) << c.name;
}

TEST(tcp_sack_rules, shifting_plan)
{
	const u32 una = base - 5000;
	struct Case {
		const char *name;
		u32 seq, end_seq, len, pcount, seg_mss, prev_mss, prev_pcount, s, e;
		shift_decision decision;
		u32 moved_len, moved_pcount;
	} cases[] = {
		{"whole segment in block", base, base + 300, 300, 3, 100, 100, 5, base - 500, base + 300, shift_decision::move,
		 300, 3},
		{"segment sizes differ", base, base + 300, 300, 3, 100, 90, 5, base - 500, base + 300,
		 shift_decision::fallback, 0, 0},
		{"head two packets and a half", base, base + 1000, 1000, 10, 100, 100, 5, base - 500, base + 250,
		 shift_decision::move, 200, 2},
		{"head under one packet", base, base + 1000, 1000, 10, 100, 100, 5, base - 500, base + 50,
		 shift_decision::noop, 0, 0},
		{"block starts inside", base, base + 1000, 1000, 10, 100, 100, 5, base + 100, base + 500,
		 shift_decision::fallback, 0, 0},
		{"segment before the block", base, base + 1000, 1000, 10, 100, 100, 5, base + 1000, base + 1500,
		 shift_decision::noop, 0, 0},
		{"one packet not wholly in", base, base + 100, 100, 1, 100, 100, 5, base + 50, base + 500,
		 shift_decision::noop, 0, 0},
		// The 16-bit packet count of the previous buffer must not wrap.
		{"previous buffer at the bound", base, base + 48, 48, 1, 48, 48, 65535, base - 500, base + 48,
		 shift_decision::fallback, 0, 0},
		{"previous buffer just fits", base, base + 48, 48, 1, 48, 48, 65534, base - 500, base + 48,
		 shift_decision::move, 48, 1},
		{"sum would pass 65535", base, base + 4800, 4800, 100, 48, 48, 65500, base - 500, base + 4800,
		 shift_decision::fallback, 0, 0},
	};
	for (const Case &c : cases) {
		const shift_plan p = plan_shift(c.seq, c.end_seq, c.len, c.pcount, c.seg_mss, c.prev_mss, c.prev_pcount, c.s,
						c.e, una);
		EXPECT_EQ(p.decision, c.decision) << c.name;
		if (p.decision == shift_decision::move) {
			EXPECT_EQ(p.len, c.moved_len) << c.name;
			EXPECT_EQ(p.pcount, c.moved_pcount) << c.name;
		}
	}
	EXPECT_TRUE(pcount_fits(0, 65535));
	EXPECT_FALSE(pcount_fits(1, 65535));
	EXPECT_FALSE(pcount_fits(0, 65536));
	EXPECT_FALSE(pcount_fits(0xffffffffu, 1));
}

// Tags a table of one-packet segments in order, the way a walk meets them.
struct Seg {
	u32 seq, end_seq;
	u8 sacked;
};

TEST(tcp_sack_rules, tagging_counts_and_reordering)
{
	Tp tp;
	tp.snd_una = base;
	tp.high_seq = base + 1000;
	tp.packets_out = 10;
	std::vector<Seg> q;
	for (u32 i = 0; i < 10; i++)
		q.push_back({base + 100 * i, base + 100 * (i + 1), 0});
	q[2].sacked = LOST;
	q[3].sacked = LOST | SACKED_RETRANS | EVER_RETRANS;
	q[4].sacked = SACKED_RETRANS | EVER_RETRANS;
	tp.lost_out = 2;
	tp.retrans_out = 2;

	tag_state st{static_cast<int>(tp.packets_out), 0, -1, 0};
	u32 highest = base; // nothing SACKed yet
	int rtt_asked = 0;
	auto rtt = [&] { rtt_asked++; return 1234L; };
	// SACK segments 5..7, then 2..4 (reordering below the highest SACKed).
	for (int pass = 0; pass < 2; pass++) {
		const int from = pass == 0 ? 5 : 2, to = pass == 0 ? 8 : 5;
		st.fack_count = from;
		for (int i = from; i < to; i++) {
			q[i].sacked = sacktag_one(tp, st, q[i].sacked, q[i].seq, q[i].end_seq, false, 1, highest, false, 0, rtt);
			st.fack_count++; // the walk counts every segment it visits
			if (pass == 0)
				highest = q[i].end_seq;
		}
	}
	EXPECT_EQ(rtt_asked, 1);
	EXPECT_EQ(st.rtt_us, 1234);
	EXPECT_EQ(tp.sacked_out, 6u);
	// A retransmission not marked lost is SACKed but still counted in
	// flight; one marked lost leaves both counts.
	EXPECT_EQ(q[4].sacked & (SACKED_ACKED | SACKED_RETRANS), SACKED_ACKED | SACKED_RETRANS);
	EXPECT_EQ(q[3].sacked & (LOST | SACKED_RETRANS), 0);
	EXPECT_EQ(tp.lost_out, 0u);
	EXPECT_EQ(tp.retrans_out, 1u);
	EXPECT_EQ(tp.fackets_out, 8u);
	EXPECT_EQ(st.reord, 2);                       // reordered at packet index 2
	EXPECT_TRUE(st.flag & FLAG_DATA_SACKED);
	EXPECT_TRUE(st.flag & FLAG_ORIG_SACK_ACKED);

	// A D-SACK of the retransmitted segment 4 proves it unnecessary.
	tp.undo_marker = base;
	tp.undo_retrans = 1;
	q[4].sacked = sacktag_one(tp, st, q[4].sacked, q[4].seq, q[4].end_seq, true, 1, highest, false, 0, rtt);
	EXPECT_EQ(tp.undo_retrans, 0);
	EXPECT_EQ(tp.retrans_out, 0u);
	EXPECT_TRUE(q[4].sacked & SACKED_ACKED);

	// Repeating a SACK changes nothing.
	const u32 sacked_before = tp.sacked_out;
	q[5].sacked = sacktag_one(tp, st, q[5].sacked, q[5].seq, q[5].end_seq, false, 1, highest, false, 0, rtt);
	EXPECT_EQ(tp.sacked_out, sacked_before);
	// Below snd_una nothing is counted.
	tp.snd_una = base + 950;
	const Seg old = {base, base + 100, 0};
	EXPECT_EQ(sacktag_one(tp, st, old.sacked, old.seq, old.end_seq, false, 1, highest, false, 0, rtt), 0);
}

TEST(tcp_sack_rules, reordering_metric)
{
	struct Case {
		const char *name;
		u8 sack_ok;
		bool ts;
		u32 metric;
		reorder_counter which;
		u8 reordering;
	} cases[] = {
		{"timestamps", SACK_SEEN, true, 10, reorder_counter::ts, 10},
		{"reno", 0, false, 10, reorder_counter::reno, 10},
		{"fack", SACK_SEEN | FACK_ENABLED, false, 10, reorder_counter::fack, 10},
		{"sack", SACK_SEEN, false, 10, reorder_counter::sack, 10},
		{"capped at 127", SACK_SEEN, false, 500, reorder_counter::sack, 127},
		{"not above", SACK_SEEN, false, 3, reorder_counter::none, 3},
	};
	for (const Case &c : cases) {
		Tp tp;
		tp.rx_opt.sack_ok = c.sack_ok;
		EXPECT_EQ(update_reordering(tp, c.metric, c.ts), c.which) << c.name;
		EXPECT_EQ(tp.reordering, c.reordering) << c.name;
		EXPECT_EQ(tp.do_early_retrans, 0) << c.name;
	}
}

TEST(tcp_sack_rules, reno_duplicate_acks_beyond_the_holes)
{
	Tp tp;
	tp.packets_out = 5;
	tp.sacked_out = 4;
	EXPECT_EQ(check_reno_reordering(tp, 0), 0u);
	tp.sacked_out = 5;
	EXPECT_EQ(check_reno_reordering(tp, 2), 7u);
	EXPECT_EQ(tp.sacked_out, 4u);
	tp.lost_out = 2;
	tp.sacked_out = 4;
	EXPECT_EQ(check_reno_reordering(tp, 0), 5u);
	EXPECT_EQ(tp.sacked_out, 3u);
}

TEST(tcp_sack_rules, proportional_rate_reduction)
{
	struct Case {
		const char *name;
		u32 ssthresh, prior_cwnd, prr_delivered, prr_out;
		int newly;
		u32 in_flight;
		bool fast_rexmit;
		u32 cwnd;
	} cases[] = {
		// Above the threshold: send ceil(ssthresh * delivered / prior_cwnd) - out.
		{"proportional", 7, 10, 0, 0, 3, 9, false, 9 + 3},
		{"proportional after sends", 7, 10, 3, 3, 1, 8, false, 8 + 0},
		{"fast retransmit sends one", 7, 10, 0, 0, 0, 9, true, 9 + 1},
		// At or below it: slow-start reduction bound.
		{"slow-start bound", 7, 10, 5, 2, 2, 4, false, 4 + 3},
		{"never above ssthresh", 7, 10, 20, 0, 10, 6, false, 6 + 1},
	};
	for (const Case &c : cases) {
		Tp tp;
		tp.snd_ssthresh = c.ssthresh;
		tp.prior_cwnd = c.prior_cwnd;
		tp.prr_delivered = c.prr_delivered;
		tp.prr_out = c.prr_out;
		prr_reduction(tp, c.newly, c.in_flight, c.fast_rexmit);
		EXPECT_EQ(tp.snd_cwnd, c.cwnd) << c.name;
		EXPECT_GE(tp.snd_cwnd, c.in_flight) << c.name;
	}
}

} // namespace
