// The boot memory test's pure parts: the pattern of each pass (the last
// pass always 0) and the grouping of bad words into reported runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/memtest.h>

namespace {

struct run {
	u64 pattern, start, end;
	bool operator==(const run &o) const { return pattern == o.pattern && start == o.start && end == o.end; }
};

void collect(void *context, u64 pattern, u64 start, u64 end)
{
	static_cast<std::vector<run> *>(context)->push_back({pattern, start, end});
}

// count words at phys 0x100000 holding pattern except at the bad indexes.
std::vector<run> scan(unsigned long count, std::vector<unsigned long> bad, u64 pattern = 0x5555555555555555ULL)
{
	std::vector<u64> words(count, pattern);
	for (unsigned long i : bad)
		words[i] = ~pattern;
	std::vector<run> runs;
	memtest_find_bad_runs(words.data(), count, 0x100000, pattern, collect, &runs);
	return runs;
}

TEST(Memtest, PassesEndWithPatternZero)
{
	EXPECT_EQ(memtest_pattern_of_pass(0), 0ULL);
	EXPECT_EQ(memtest_pattern_of_pass(1), 0xffffffffffffffffULL);
	EXPECT_EQ(memtest_pattern_of_pass(16), 0x7a6c724f4e524156ULL);
	char text[9] = {};
	u64 last = memtest_pattern_of_pass(16);
	std::memcpy(text, &last, 8);
	EXPECT_STREQ(text, "VARNOrlz");
	// memtest=20: passes 19 down to 0 use patterns 2, 1, 0, 16, 15, ..., 0.
	std::vector<u64> order;
	for (unsigned int i = 20; i-- > 0;)
		order.push_back(memtest_pattern_of_pass(i));
	EXPECT_EQ(order[0], memtest_pattern_of_pass(2));
	EXPECT_EQ(order[1], memtest_pattern_of_pass(1));
	EXPECT_EQ(order[2], 0ULL);
	EXPECT_EQ(order[3], memtest_pattern_of_pass(16));
	EXPECT_EQ(order.back(), 0ULL);
}

TEST(Memtest, BadWordsAreReportedAsRuns)
{
	const u64 p = 0x5555555555555555ULL;
	struct {
		std::vector<unsigned long> bad;
		std::vector<run> runs;
	} cases[] = {
		{{}, {}},
		{{0, 1, 2}, {{p, 0x100000, 0x100018}}},
		{{0, 2}, {{p, 0x100000, 0x100008}, {p, 0x100010, 0x100018}}},
		{{5}, {{p, 0x100028, 0x100030}}},
		{{7, 8, 9, 15}, {{p, 0x100038, 0x100050}, {p, 0x100078, 0x100080}}},
		{{15}, {{p, 0x100078, 0x100080}}}, // the last word: the open run
	};
	for (auto &c : cases)
		EXPECT_EQ(scan(16, c.bad), c.runs);
	// Pattern 0 and the all-ones pattern are compared exactly as well.
	EXPECT_EQ(scan(4, {3}, 0).size(), 1u);
	EXPECT_EQ(scan(4, {1, 2}, ~0ULL).size(), 1u);
}

} // namespace
