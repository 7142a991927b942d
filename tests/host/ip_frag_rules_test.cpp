// Fragment arithmetic: how a datagram is cut (offsets in units of 8, the
// more-fragments rules) and where a received fragment lies.
#include <gtest/gtest.h>

#include <vector>

#include <varno/ip_frag_rules.h>

namespace {

using namespace ip_frag_rules;

struct Piece {
	unsigned int len;
	u16 field;
	bool operator==(const Piece &) const = default;
};

// Cuts `data` bytes starting at byte `offset` the way output does.
std::vector<Piece> cut(unsigned int data, unsigned int space, unsigned int offset, bool datagram_more)
{
	std::vector<Piece> pieces;
	unsigned int left = data;
	while (left > 0) {
		const unsigned int len = next_fragment_len(left, space);
		left -= len;
		pieces.push_back({len, fragment_field(offset, left > 0, datagram_more)});
		offset += len;
	}
	return pieces;
}

TEST(ip_fragment_arithmetic, datagram_of_4000_over_mtu_1500)
{
	EXPECT_EQ(cut(3980, 1480, 0, false),
		  (std::vector<Piece>{{1480, 0x2000 | 0}, {1480, 0x2000 | 185}, {1020, 370}}));
}

TEST(ip_fragment_arithmetic, fragment_of_a_fragment_keeps_more_fragments)
{
	const auto pieces = cut(2500, 1000, 800, true);
	ASSERT_EQ(pieces.size(), 3u);
	EXPECT_EQ(pieces[0], (Piece{1000, 0x2000 | 100}));
	EXPECT_EQ(pieces[2].field, 0x2000 | 350);
}

TEST(ip_fragment_arithmetic, pieces_but_the_last_are_multiples_of_8)
{
	for (unsigned int space = 8; space < 100; space++) {
		const auto pieces = cut(1001, space, 0, false);
		unsigned int total = 0;
		for (size_t i = 0; i < pieces.size(); i++) {
			if (i + 1 < pieces.size()) {
				EXPECT_EQ(pieces[i].len % 8, 0u) << space;
			}
			EXPECT_LE(pieces[i].len, space);
			EXPECT_EQ((pieces[i].field & offset_mask) * 8u, total);
			total += pieces[i].len;
		}
		EXPECT_EQ(total, 1001u);
		EXPECT_EQ(pieces.back().field & flag_more_fragments, 0);
	}
}

TEST(ip_fragment_arithmetic, received_fragment_span)
{
	struct Case {
		u16 field;
		int payload;
		int offset, end;
		bool last, trimmed;
	} cases[] = {
		{0x2000, 1480, 0, 1480, false, false},
		{0x2000 | 185, 1480, 1480, 2960, false, false},
		{370, 1020, 2960, 3980, true, false},
		{0x2000, 13, 0, 8, false, true},   // not last: cut back to 8
		{5, 13, 40, 53, true, false},      // the last may end anywhere
		{0x2000 | 0x1FFF, 8, 65528, 65536, false, false},
		{0x2000, 0, 0, 0, false, false},
	};
	for (const auto &c : cases) {
		const Span s = fragment_span(c.field, c.payload);
		EXPECT_EQ(s.offset, c.offset) << c.field;
		EXPECT_EQ(s.end, c.end) << c.field;
		EXPECT_EQ(s.last, c.last) << c.field;
		EXPECT_EQ(s.trimmed, c.trimmed) << c.field;
	}
}

TEST(ip_fragment_arithmetic, ecn_merge)
{
	const u8 not_ect = ecn_kind(0), ect1 = ecn_kind(1), ect0 = ecn_kind(2), ce = ecn_kind(3);
	EXPECT_EQ(ecn_merge[not_ect], 0);
	EXPECT_EQ(ecn_merge[ect0 | ect1], 0);
	EXPECT_EQ(ecn_merge[ect0 | ce], 3);
	EXPECT_EQ(ecn_merge[ect1 | ce], 3);
	EXPECT_EQ(ecn_merge[ce], 0);
	for (u8 other : {ect1, ect0, ce})
		EXPECT_EQ(ecn_merge[not_ect | other], ecn_invalid);
}

} // namespace
