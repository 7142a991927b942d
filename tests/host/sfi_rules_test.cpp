// The SFI table rules: length and checksum verification with the value
// the checksum should have, the SYST search's candidates and its page
// rule, entry counts and lookup keys.
#include <varno/sfi_rules.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace sfi_rules;

namespace {

std::vector<u8> table(const char *sig, u32 len, bool fix_sum = true)
{
	std::vector<u8> t(len < 24 ? 24 : len, 0);
	std::memcpy(t.data(), sig, 4);
	std::memcpy(t.data() + 4, &len, 4);
	t[8] = 1;
	std::memcpy(t.data() + 10, "VARNO ", 6);
	std::memcpy(t.data() + 16, "STANDIN ", 8);
	if (fix_sum)
		t[9] = static_cast<u8>(-sfi_sum(t.data(), static_cast<u32>(t.size())));
	return t;
}

TEST(SfiVerify, LengthAndChecksumRules)
{
	auto good = table("CPUS", 32);
	EXPECT_EQ(sfi_verify(good.data(), 32).verdict, Verdict::ok);

	auto bad = good;
	bad[30] = static_cast<u8>(bad[30] + 5);
	auto v = sfi_verify(bad.data(), 32);
	EXPECT_EQ(v.verdict, Verdict::bad_checksum);
	EXPECT_EQ(v.stored, good[9]);
	// The byte that would make the sum 0 again.
	EXPECT_EQ(v.expected, static_cast<u8>(good[9] - 5));
	bad[9] = v.expected;
	EXPECT_EQ(sfi_verify(bad.data(), 32).verdict, Verdict::ok);

	// Above 1 MiB, and shorter than the header, is no valid length.
	EXPECT_EQ(sfi_verify(good.data(), sfi_table_max_len + 1).verdict, Verdict::bad_length);
	std::vector<u8> zeros(24, 0);
	EXPECT_EQ(sfi_verify(zeros.data(), 0).verdict, Verdict::bad_length);
	EXPECT_EQ(sfi_verify(zeros.data(), 23).verdict, Verdict::bad_length);
}

TEST(SfiSyst, PageRuleTakesStartAndStartPlusLength)
{
	struct Case {
		u64 pa;
		u32 len;
		bool crosses;
	} cases[] = {
		{0xE0000, 32, false},
		{0xE0FF0, 32, true}, // 16 bytes before a page boundary, 32 long
		{0xE0FF0, 15, false},
		{0xE0FE0, 32, true}, // ends exactly at the boundary
		{0xE0000, 4096, true},
		{0xE0010, 64, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(syst_crosses_page(c.pa, c.len), c.crosses) << std::hex << c.pa << " " << c.len;
}

TEST(SfiSyst, CandidatesInsideTheSearchedArea)
{
	std::vector<u8> area(256, 0);
	// Each table is cut at the area's end, as the firmware area would be.
	auto put = [&](size_t off, const std::vector<u8> &t) {
		std::memcpy(area.data() + off, t.data(), std::min(t.size(), area.size() - off));
	};
	put(0, table("SYST", 40));
	put(64, table("CPUS", 24));
	auto too_long = table("SYST", 24);
	u32 len = 4097;
	std::memcpy(too_long.data() + 4, &len, 4);
	put(96, too_long);
	put(224, table("SYST", 40)); // runs past the area's end
	put(240, table("SYST", 24)); // header past the area's end
	EXPECT_EQ(syst_candidate(area.data(), area.size(), 0), SystCandidate::candidate);
	EXPECT_EQ(syst_candidate(area.data(), area.size(), 16), SystCandidate::none);
	EXPECT_EQ(syst_candidate(area.data(), area.size(), 64), SystCandidate::none);
	EXPECT_EQ(syst_candidate(area.data(), area.size(), 96), SystCandidate::too_long);
	EXPECT_EQ(syst_candidate(area.data(), area.size(), 224), SystCandidate::outside_area);
	EXPECT_EQ(syst_candidate(area.data(), 248, 240), SystCandidate::none);
}

TEST(SfiTables, EntryCounts)
{
	EXPECT_EQ(entry_count(24, 24, 8), 0u);
	EXPECT_EQ(entry_count(40, 24, 8), 2u);
	EXPECT_EQ(entry_count(44, 24, 8), 2u);
	EXPECT_EQ(entry_count(32, 24, 4), 2u);
	EXPECT_EQ(entry_count(12, 24, 8), 0u); // a length below the header
	EXPECT_EQ(entry_count(52, 36, 8), 2u); // an XSDT
}

TEST(SfiTables, OnPage)
{
	EXPECT_TRUE(on_page(0x1000, 0x1010, 24));
	EXPECT_TRUE(on_page(0x1fe8, 0x1fe8, 24));
	EXPECT_FALSE(on_page(0x1000, 0x1ff0, 24));
	EXPECT_FALSE(on_page(0x1000, 0x2000, 24));
	EXPECT_TRUE(on_page(0x1000, 0x1000, 4096));
	EXPECT_FALSE(on_page(0x1000, 0x1000, 4097));
}

TEST(SfiTables, KeyMatchesSignatureAndGivenIds)
{
	auto t = table("OEMB", 24);
	auto *th = reinterpret_cast<const struct sfi_table_header *>(t.data());
	struct Case {
		sfi_table_key key;
		bool match;
	} cases[] = {
		{{"OEMB", nullptr, nullptr}, true},
		{{"OEMBX", nullptr, nullptr}, true}, // four characters count
		{{"OEMA", nullptr, nullptr}, false},
		{{"OEMB", "VARNO ", nullptr}, true},
		{{"OEMB", "VARNOX", nullptr}, false},
		{{"OEMB", "VARNO ", "STANDIN "}, true},
		{{"OEMB", nullptr, "STANDOUT"}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(key_matches(th, &c.key), c.match) << c.key.sig;
}

} // namespace
