// Multicast routing arithmetic as tables: the forwarding cache's hash line
// and the output interfaces an entry gets from its requested thresholds.
#include <gtest/gtest.h>

#include <varno/mroute_rules.h>

namespace {

TEST(MrouteRules, CacheHashLine)
{
	struct Case {
		u32 group, origin; // as they lie in memory on a little-endian machine
		unsigned int line;
	} cases[] = {
		{0, 0, 0},                    // (*, *)
		{0x01015FEF, 0, 0x2F},        // (*, 239.95.1.1)
		{0x01015FEF, 0x02015F0A, 0x2D}, // (10.95.1.2, 239.95.1.1)
		{0x010000E0, 0x0100007F, 0x3F}, // (127.0.0.1, 224.0.0.1)
		{0xFFFFFFFF, 0xFFFFFFFF, 0x00},
		{0x0000003F, 0x00000100, 0x3F}, // the source's low two bits drop out
		{0x0000003F, 0x00000003, 0x3F},
	};
	for (const Case &c : cases)
		EXPECT_EQ(MFC_HASH(c.group, c.origin), c.line) << std::hex << c.group << " " << c.origin;
	for (u32 g = 0xE0000000; g < 0xE0000000 + 50000; g += 13)
		EXPECT_LT(MFC_HASH(g, g * 7), static_cast<unsigned int>(MFC_LINES));
}

TEST(MrouteRules, ThresholdsAndOutputRange)
{
	struct Case {
		const char *what;
		std::initializer_list<int> used;
		int maxvif;
		std::initializer_list<std::pair<int, int>> req; // index, TTL
		int minvif, maxvif_out;
		std::initializer_list<std::pair<int, int>> out; // index, TTL stored
	} cases[] = {
		{"none asked", {0, 1}, 2, {}, MAXVIFS, 0, {}},
		{"one output", {0, 1}, 2, {{1, 1}}, 1, 2, {{1, 1}}},
		{"0 and 255 are not outputs", {0, 1, 2}, 3, {{0, 0}, {1, 255}, {2, 3}}, 2, 3, {{2, 3}}},
		{"unused slots are skipped", {0, 5}, 6, {{3, 1}, {5, 2}}, 5, 6, {{5, 2}}},
		{"slots at or above maxvif are skipped", {0, 1, 2}, 2, {{2, 1}}, MAXVIFS, 0, {}},
		{"range spans the outputs", {1, 4, 31}, 32, {{1, 9}, {31, 254}}, 1, 32, {{1, 9}, {31, 254}}},
	};
	for (const Case &c : cases) {
		bool used[MAXVIFS] = {};
		for (int i : c.used)
			used[i] = true;
		unsigned char req[MAXVIFS] = {};
		for (auto [i, t] : c.req)
			req[i] = static_cast<unsigned char>(t);
		unsigned char ttls[MAXVIFS];
		int minvif = -1, maxvif = -1;
		mfc_set_thresholds(used, c.maxvif, req, ttls, &minvif, &maxvif);
		EXPECT_EQ(minvif, c.minvif) << c.what;
		EXPECT_EQ(maxvif, c.maxvif_out) << c.what;
		unsigned char want[MAXVIFS];
		for (auto &w : want)
			w = MFC_TTL_NONE;
		for (auto [i, t] : c.out)
			want[i] = static_cast<unsigned char>(t);
		for (int i = 0; i < MAXVIFS; i++)
			EXPECT_EQ(ttls[i], want[i]) << c.what << " slot " << i;
	}
}

// IPv6 pairs: the XOR of the eight words, modulo 64, in the order the
// machine reads them.
TEST(MrouteRules, Ipv6LineXorsTheEightWords)
{
	struct Case {
		const char *what;
		u32 grp[4], origin[4];
		unsigned int line;
	};
	const Case cases[] = {
		{"(::, ::) is on line 0", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
		{"one word of the group", {0, 0, 0, 0x01000000 | 5}, {0, 0, 0, 0}, 5},
		{"words of both cancel", {7, 0, 0, 0}, {0, 0, 7, 0}, 0},
		{"every word counts", {1, 2, 4, 8}, {16, 32, 0, 0}, 63},
		{"only the low six bits stay", {0x12345678, 0, 0, 0}, {0, 0, 0, 0x9abcdef0}, (0x12345678U ^ 0x9abcdef0U) % 64},
		{"group and origin are alike", {0, 0, 0, 0}, {0, 0x40, 0, 3}, 3},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(mfc6_hash_line(c.grp, c.origin), c.line) << c.what;
		EXPECT_EQ(mfc6_hash_line(c.origin, c.grp), c.line) << c.what << " (swapped)";
		EXPECT_LT(mfc6_hash_line(c.grp, c.origin), static_cast<unsigned int>(MFC_LINES)) << c.what;
	}
}

} // namespace
