// The block layer's arithmetic: physical segment counting against the
// queue limits, merge size checks, and the deadline scheduler's direction
// choice, batches and tunable parsing.
#include <gtest/gtest.h>

#include <vector>

#include "kapi.h"

#include "../../block/blk-merge-rules.h"
#include "../../block/deadline-rules.h"

namespace {

using blk_rules::phys_piece;
using blk_rules::segment_limits;

blk_rules::segment_count count(const segment_limits &lim, const std::vector<phys_piece> &pieces)
{
	return blk_rules::count_segments(lim, static_cast<unsigned int>(pieces.size()),
					 [&](unsigned int i) { return pieces[i]; });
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
	EXPECT_EQ(deadline_rules::ms_to_ticks(500), 125);
	EXPECT_EQ(deadline_rules::ms_to_ticks(1), 1);
}

} // namespace
