// The input core's arithmetic: the noise filter of absolute axes, the
// estimate of values per packet, the text of capability bitmaps for 64-
// and 32-bit readers, the modalias string and the id-table bitmap test.
#include <gtest/gtest.h>

#include <string>

#include <varno/input_rules.h>

namespace {

using namespace input_rules;

TEST(input_rules, defuzz_pulls_near_values_towards_the_old_one)
{
	struct Case {
		int old_value, value, fuzz, expected;
	};
	const Case cases[] = {
		{100, 150, 0, 150},  // no fuzz: every value stands
		{100, 100, 0, 100},
		{100, 103, 8, 100},  // within half the fuzz
		{100, 97, 8, 100},
		{100, 104, 8, 101},  // at half the fuzz: the quarter step
		{100, 106, 8, 101},  // (3 * 100 + 106) / 4
		{100, 94, 8, 98},    // (300 + 94) / 4 = 98
		{100, 108, 8, 104},  // at the fuzz: the half step
		{100, 115, 8, 107},  // (100 + 115) / 2, truncated
		{100, 116, 8, 116},  // at twice the fuzz: the value itself
		{-100, -115, 8, -107}, // truncation toward zero
		{0, 1, 1, 0},        // fuzz 1: no dead band, the half step truncates
	};
	for (const Case &c : cases)
		EXPECT_EQ(defuzz(c.old_value, c.value, c.fuzz), c.expected)
			<< c.old_value << " -> " << c.value << " fuzz " << c.fuzz;
}

struct Maps {
	unsigned long abs[1] = {};
	unsigned long rel[1] = {};
};

TEST(input_rules, packet_estimate)
{
	struct Case {
		const char *name;
		unsigned long abs, rel;
		int mt_slots, tracking_min, tracking_max;
		unsigned int expected;
	};
	const unsigned long x = 1UL << 0, y = 1UL << 1, slot = 1UL << input_code::abs_mt_slot,
			    mt_x = 1UL << input_code::abs_mt_position_x, mt_id = 1UL << input_code::abs_mt_tracking_id;
	const Case cases[] = {
		{"keys only", 0, 0, -1, 0, 0, 8},
		{"mouse", 0, 0x3, -1, 0, 0, 10},
		{"tablet", x | y, 0, -1, 0, 0, 10},
		{"position without tracking: two slots", mt_x, 0, -1, 0, 0, 3 + 2 + 7},
		{"tracking range of ten", mt_x | mt_id, 0, -1, 0, 9, 11 + 10 + 10 + 7},
		{"tracking range clamped to 2", mt_id, 0, -1, 5, 5, 3 + 2 + 7},
		{"tracking range clamped to 32", mt_id, 0, -1, 0, 1000, 33 + 32 + 7},
		{"multi-touch state wins", slot | mt_x | mt_id, 0, 4, 0, 1000, 5 + 12 + 7},
	};
	for (const Case &c : cases) {
		const unsigned long abs[1] = {c.abs}, rel[1] = {c.rel};
		const PacketShape shape = {abs, rel, c.mt_slots, c.tracking_min, c.tracking_max};
		EXPECT_EQ(estimate_events_per_packet(shape), c.expected) << c.name;
	}
}

std::string bitmap_text(const unsigned long *map, unsigned int max, bool compat)
{
	char buf[512];
	TextSink out{buf, sizeof(buf)};
	format_bitmap(out, map, max, compat);
	return buf;
}

TEST(input_rules, bitmap_text)
{
	unsigned long keys[12] = {};
	EXPECT_EQ(bitmap_text(keys, input_max::key, false), "0");
	EXPECT_EQ(bitmap_text(keys, input_max::key, true), "0");
	keys[0] = 0x1e;
	EXPECT_EQ(bitmap_text(keys, input_max::key, false), "1e");
	keys[1] = 1;
	EXPECT_EQ(bitmap_text(keys, input_max::key, false), "1 1e");
	keys[3] = 0x100;
	EXPECT_EQ(bitmap_text(keys, input_max::key, false), "100 0 1 1e");
	// A 32-bit reader: halves, the high one first, zero halves printed
	// once output has begun.
	EXPECT_EQ(bitmap_text(keys, input_max::key, true), "100 0 0 0 1 0 1e");

	unsigned long word[1] = {1UL << 32};
	EXPECT_EQ(bitmap_text(word, input_max::abs, false), "100000000");
	EXPECT_EQ(bitmap_text(word, input_max::abs, true), "1 0");
	// The highest codes below a word's size print that one word.
	unsigned long ev[1] = {0x13};
	EXPECT_EQ(bitmap_text(ev, input_max::ev, false), "13");
	unsigned long ff[2] = {0x5, 0x80};
	EXPECT_EQ(bitmap_text(ff, input_max::ff, false), "80 5");
}

TEST(input_rules, text_sink_reports_overflow)
{
	char buf[4];
	TextSink out{buf, sizeof(buf)};
	out.puts("abcdef");
	EXPECT_EQ(out.len, 6U);
	EXPECT_STREQ(buf, "abc");
}

std::string modalias(const ModaliasSource &s)
{
	char buf[4096];
	TextSink out{buf, sizeof(buf)};
	format_modalias(out, s);
	return buf;
}

TEST(input_rules, modalias)
{
	unsigned long ev[1] = {0x3}, key[12] = {}, rel[1] = {}, abs[1] = {}, msc[1] = {}, led[1] = {}, snd[1] = {},
		      ff[2] = {}, sw[1] = {};
	const ModaliasSource s = {0x11, 0x1, 0xab, 0xcdef, ev, key, rel, abs, msc, led, snd, ff, sw};
	// Keys below 113 are never listed: the section is the bare letter.
	key[0] = 1UL << 30;
	EXPECT_EQ(modalias(s), "input:b0011v0001p00ABeCDEF-e0,1,kramlsfw");
	key[113 / 64] |= 1UL << (113 % 64);
	key[766 / 64] |= 1UL << (766 % 64);
	key[767 / 64] |= 1UL << (767 % 64); // the highest code itself is never printed
	rel[0] = 0x3 | (1UL << 15);
	sw[0] = 1UL << 14;
	ff[1] = 1UL << (126 - 64);
	EXPECT_EQ(modalias(s), "input:b0011v0001p00ABeCDEF-e0,1,k71,2FE,r0,1,amlsf7E,wE,");
}

TEST(input_rules, bitmap_covers_only_below_the_highest_code)
{
	const unsigned long want[1] = {0x6}, have[1] = {0x7}, less[1] = {0x2};
	EXPECT_TRUE(bitmap_covers(want, have, input_max::rel));
	EXPECT_FALSE(bitmap_covers(want, less, input_max::rel));
	const unsigned long top[1] = {1UL << 15}, none[1] = {0};
	EXPECT_TRUE(bitmap_covers(top, none, input_max::rel));
	EXPECT_TRUE(bitmap_covers(none, none, input_max::rel));
}

} // namespace
