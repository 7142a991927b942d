// The block layer's arithmetic: physical segment counting against the
// queue limits, merge size checks, and the deadline scheduler's direction
// choice, batches and tunable parsing; the multi-queue tag bitmaps, the
// search from a hint, the fair share, the processor-to-queue map and the
// dispatch histogram.
#include <gtest/gtest.h>

#include <vector>

#include "kapi.h"

#include "../../block/blk-merge-rules.h"
#include "../../block/deadline-rules.h"
#include "../../block/blk-mq-rules.h"

namespace {

using blk_rules::phys_piece;
using blk_rules::segment_limits;

blk_rules::segment_count count(const segment_limits &lim, const std::vector<phys_piece> &pieces)
{
	return blk_rules::count_segments(lim, [&](auto take) {
		for (const phys_piece &p : pieces)
			take(p);
	});
}

constexpr segment_limits kDefault = {true, false, 65536, 0xFFFFFFFFUL};

TEST(SegmentCounting, TableOfPieceRuns)
{
	struct Case {
		const char *what;
		segment_limits lim;
		std::vector<phys_piece> pieces;
		unsigned int segments, front, back;
	} cases[] = {
		{"contiguous pages merge", kDefault, {{0x1000, 4096}, {0x2000, 4096}, {0x3000, 4096}}, 1, 12288, 12288},
		{"a gap starts a segment", kDefault, {{0x1000, 4096}, {0x3000, 4096}}, 2, 4096, 4096},
		{"no clustering", {false, false, 65536, 0xFFFFFFFFUL}, {{0x1000, 4096}, {0x2000, 4096}}, 2, 4096, 4096},
		{"every vector its own segment", {true, true, 65536, 0xFFFFFFFFUL}, {{0x1000, 4096}, {0x2000, 4096}}, 2,
		 4096, 4096},
		{"the segment size limit splits", {true, false, 8192, 0xFFFFFFFFUL},
		 {{0x1000, 4096}, {0x2000, 4096}, {0x3000, 4096}}, 2, 8192, 4096},
		{"a boundary splits", {true, false, 65536, 0xFFF}, {{0x1000, 4096}, {0x2000, 4096}}, 2, 4096, 4096},
		{"pieces inside one boundary window", {true, false, 65536, 0x1FFF}, {{0x2000, 2048}, {0x2800, 2048}}, 1, 4096,
		 4096},
		{"nothing", kDefault, {}, 0, 0, 0},
		{"a page above the bounce limit stands alone", {true, false, 65536, 0xFFFFFFFFUL, 2},
		 {{0x1000, 4096}, {0x2000, 4096}, {0x3000, 4096}}, 2, 8192, 4096},
		{"the piece after a high page stands alone too", {true, false, 65536, 0xFFFFFFFFUL, 2},
		 {{0x3000, 4096}, {0x4000, 4096}}, 2, 4096, 4096},
		{"pages up to the bounce limit still merge", {true, false, 65536, 0xFFFFFFFFUL, 3},
		 {{0x2000, 4096}, {0x3000, 4096}}, 1, 8192, 8192},
	};
	for (const auto &c : cases) {
		auto r = count(c.lim, c.pieces);
		EXPECT_EQ(r.segments, c.segments) << c.what;
		EXPECT_EQ(r.front_size, c.front) << c.what;
		EXPECT_EQ(r.back_size, c.back) << c.what;
	}
}

TEST(MergeDecisions, SizesAndSegmentsAgainstLimits)
{
	EXPECT_TRUE(blk_rules::fits_sectors(1016, 8, 1024));
	EXPECT_FALSE(blk_rules::fits_sectors(1017, 8, 1024));
	// No wrap-around for huge counts.
	EXPECT_FALSE(blk_rules::fits_sectors(0xFFFFFFFFU, 1, 0xFFFFFFFFU));
	EXPECT_EQ(blk_rules::joined_segments(3, 4, true), 6U);
	EXPECT_EQ(blk_rules::joined_segments(3, 4, false), 7U);
	EXPECT_TRUE(blk_rules::seg_boundary_ok(0xFFF, 0x1000, 0x1FFF));
	EXPECT_FALSE(blk_rules::seg_boundary_ok(0xFFF, 0x1800, 0x2000));
}

TEST(Deadline, DirectionChoiceWithDefaults)
{
	// Both directions busy: reads win twice, then writes, and over again.
	unsigned int starved = 0;
	using D = deadline_rules::Direction;
	D expected[] = {D::read, D::read, D::write, D::read, D::read, D::write};
	for (D want : expected)
		EXPECT_EQ(deadline_rules::choose_direction(true, true, starved, 2), want);
}

TEST(Deadline, DirectionChoiceTable)
{
	using D = deadline_rules::Direction;
	struct Case {
		bool reads, writes;
		unsigned int starved;
		int writes_starved;
		D want;
		unsigned int starved_after;
	} cases[] = {
		{false, false, 5, 2, D::none, 5},
		{true, false, 9, 2, D::read, 9},
		{false, true, 1, 2, D::write, 0},
		{true, true, 0, 2, D::read, 1},
		{true, true, 2, 2, D::write, 0},
		// A negative limit: writes win every choice while any wait.
		{true, true, 0, -3, D::write, 0},
	};
	for (const auto &c : cases) {
		unsigned int s = c.starved;
		EXPECT_EQ(deadline_rules::choose_direction(c.reads, c.writes, s, c.writes_starved), c.want);
		EXPECT_EQ(s, c.starved_after);
	}
}

TEST(Deadline, BatchesAndTunables)
{
	EXPECT_TRUE(deadline_rules::batch_continues(true, 15, 16));
	EXPECT_FALSE(deadline_rules::batch_continues(true, 16, 16));
	EXPECT_FALSE(deadline_rules::batch_continues(false, 0, 16));
	// fifo_batch 0: every dispatch starts a new batch.
	EXPECT_FALSE(deadline_rules::batch_continues(true, 0, 0));

	constexpr long long kMax = 0x7fffffff;
	EXPECT_EQ(deadline_rules::parse_clamped("-5", 0, kMax), 0);
	EXPECT_EQ(deadline_rules::parse_clamped("7", 0, 1), 1);
	EXPECT_EQ(deadline_rules::parse_clamped("-3", -kMax - 1, kMax), -3);
	EXPECT_EQ(deadline_rules::parse_clamped("abc", 0, kMax), 0);
	EXPECT_EQ(deadline_rules::parse_clamped("12xyz", 0, kMax), 12);
	EXPECT_EQ(deadline_rules::ticks_to_ms(1250), 5000);
	// The largest expiry written comes back without wrapping.
	EXPECT_EQ(deadline_rules::ms_to_ticks(0x7fffffff), 536870912);
	EXPECT_EQ(deadline_rules::ticks_to_ms(536870912), 2147483648LL);
	EXPECT_EQ(deadline_rules::ms_to_ticks(1), 1);
	EXPECT_EQ(deadline_rules::ms_to_ticks(500), 125);
	EXPECT_EQ(deadline_rules::ms_to_ticks(1), 1);
}

} // namespace

namespace {

// A tag bitmap in plain memory, as the search sees the kernel's.
struct HostBitmap {
	std::vector<unsigned long> words;
	std::vector<unsigned int> depths;
	HostBitmap(unsigned int depth)
	{
		unsigned int bits = blk_mq_rules::bits_per_word(depth);
		unsigned int n = blk_mq_rules::map_words(depth, bits);
		words.assign(n, 0);
		for (unsigned int i = 0; i < n; i++)
			depths.push_back(blk_mq_rules::word_depth(depth, bits, i));
	}
	unsigned int depth(unsigned int w) const { return depths[w]; }
	bool test(unsigned int w, unsigned int bit) const { return (words[w] >> bit) & 1; }
	bool test_and_set(unsigned int w, unsigned int bit)
	{
		bool was = test(w, bit);
		words[w] |= 1UL << bit;
		return was;
	}
	void clear(unsigned int tag, unsigned int bits)
	{
		words[tag >> bits] &= ~(1UL << (tag & ((1U << bits) - 1)));
	}
};

} // namespace

TEST(MqTags, BitmapLayoutTable)
{
	struct Case {
		unsigned int depth, per_word, words, last_word, wake;
	} cases[] = {
		{1, 64, 1, 1, 1},     // below four tags a word keeps 64 bits
		{3, 64, 1, 3, 1},
		{4, 1, 4, 1, 1},      // four words of one tag
		{32, 8, 4, 8, 4},
		{40, 8, 5, 8, 5},
		{100, 16, 7, 4, 8},   // six words of 16 and one of 4
		{256, 64, 4, 64, 8},
		{1000, 64, 16, 40, 8},
	};
	for (const auto &c : cases) {
		unsigned int bits = blk_mq_rules::bits_per_word(c.depth);
		EXPECT_EQ(blk_mq_rules::tags_per_word(bits), c.per_word) << c.depth;
		unsigned int words = blk_mq_rules::map_words(c.depth, bits);
		EXPECT_EQ(words, c.words) << c.depth;
		EXPECT_EQ(blk_mq_rules::word_depth(c.depth, bits, words - 1), c.last_word) << c.depth;
		EXPECT_EQ(blk_mq_rules::word_depth(c.depth, bits, words), 0U) << c.depth;
		EXPECT_EQ(blk_mq_rules::wake_batch(c.depth), c.wake) << c.depth;
	}
	EXPECT_EQ(blk_mq_rules::wake_batch(0), 1U);
}

TEST(MqTags, SearchFromTheHint)
{
	constexpr unsigned int depth = 32; // 8 tags a word
	const unsigned int bits = blk_mq_rules::bits_per_word(depth);
	HostBitmap map(depth);
	const unsigned int words = static_cast<unsigned int>(map.words.size());
	// A free hint is taken as it is.
	EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 13), 13);
	// Taken, the search goes on in its word, then wraps within the word.
	EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 13), 14);
	for (int t : {15, 8, 9, 10, 11, 12})
		EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 13), t);
	// The word is full: the next word.
	EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 13), 16);
	// From the last word the search wraps to word 0.
	for (unsigned int t = 16; t < 32; t++)
		map.test_and_set(t >> bits, t & 7);
	EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 31), 0);
	// Everything taken: none.
	for (unsigned int t = 0; t < 32; t++)
		map.test_and_set(t >> bits, t & 7);
	EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 5), -1);
	map.clear(21, bits);
	EXPECT_EQ(blk_mq_rules::claim_tag(map, words, bits, 5), 21);
	// A lowered depth leaves the upper bits of a word unused.
	HostBitmap low(32);
	low.depths = {8, 8, 2, 0};
	for (int t : {16, 17, 0})
		EXPECT_EQ(blk_mq_rules::claim_tag(low, 4, bits, 16), t);
}

TEST(MqTags, HintAndFairShare)
{
	struct {
		unsigned int tag, hint, depth, next;
	} hints[] = {
		{5, 5, 32, 6},	 // a hit moves on
		{30, 30, 32, 0}, // depth - 2 wraps to 0, not to depth - 1
		{31, 31, 32, 0},
		{7, 5, 32, 5}, // found elsewhere: kept
	};
	for (const auto &h : hints)
		EXPECT_EQ(blk_mq_rules::next_hint(h.tag, h.hint, h.depth), h.next) << h.tag;
	struct {
		unsigned int depth, active, share;
	} shares[] = {{64, 2, 32}, {64, 20, 4}, {64, 3, 22}, {10, 5, 4}};
	for (const auto &f : shares)
		EXPECT_EQ(blk_mq_rules::fair_share(f.depth, f.active), f.share) << f.depth << "/" << f.active;
	EXPECT_TRUE(blk_mq_rules::over_fair_share(64, 2, 32));
	EXPECT_FALSE(blk_mq_rules::over_fair_share(64, 2, 31));
	// Depth 1 and no active queue never limit.
	EXPECT_FALSE(blk_mq_rules::over_fair_share(1, 4, 100));
	EXPECT_FALSE(blk_mq_rules::over_fair_share(64, 0, 100));
}

TEST(MqCpuMap, Table)
{
	struct Case {
		const char *what;
		unsigned int nr_queues;
		std::vector<bool> online;
		std::vector<unsigned int> first_sibling;
		std::vector<unsigned int> map;
	} cases[] = {
		{"4 processors, 3 queues", 3, {1, 1, 1, 1}, {0, 1, 2, 3}, {0, 0, 1, 1}},
		{"4 processors, 4 queues", 4, {1, 1, 1, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}},
		{"more queues than processors", 8, {1, 1}, {0, 1}, {0, 1}},
		{"one queue", 1, {1, 1, 1}, {0, 1, 2}, {0, 0, 0}},
		{"offline processors map to 0", 2, {1, 0, 1, 1}, {0, 1, 2, 3}, {0, 0, 0, 1}},
		{"siblings share their core's queue", 2, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 2, 2, 4, 4, 6, 6},
		 {0, 0, 0, 0, 1, 1, 1, 1}},
	};
	for (const auto &c : cases) {
		std::vector<unsigned int> map(c.online.size(), 99);
		blk_mq_rules::update_queue_map(
			map.data(), c.nr_queues, static_cast<unsigned int>(c.online.size()),
			[&](unsigned int cpu) { return static_cast<bool>(c.online[cpu]); },
			[&](unsigned int cpu) { return c.first_sibling[cpu]; });
		EXPECT_EQ(map, c.map) << c.what;
	}
}

TEST(MqDispatch, HistogramBuckets)
{
	struct {
		unsigned long n;
		int bucket;
	} cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}, {511, 9}, {512, -1}, {600, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(blk_mq_rules::dispatched_bucket(c.n), c.bucket) << c.n;
}
