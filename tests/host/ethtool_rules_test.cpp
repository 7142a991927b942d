// The device tool's arithmetic: the default receive-hash table, the
// EEPROM range check and the chunks of a transfer.
#include <gtest/gtest.h>

#include <vector>

#include "../../net/core/ethtool_rules.h"

namespace {

using namespace ethtool_rules;

TEST(EthtoolRules, DefaultIndirectionTableTakesTheRingsInTurn)
{
	const struct {
		u32 size, rings;
	} cases[] = {{128, 4}, {128, 1}, {128, 3}, {7, 16}, {1, 1}};
	for (const auto &c : cases) {
		std::vector<u32> indir(c.size, 0xdeadbeef);
		ASSERT_TRUE(default_indir(indir.data(), c.size, c.rings));
		for (u32 i = 0; i < c.size; i++)
			EXPECT_EQ(indir[i], i % c.rings) << "size " << c.size << " rings " << c.rings << " entry " << i;
	}
}

TEST(EthtoolRules, NoRingsLeaveTheTableAlone)
{
	u32 indir[4] = {9, 9, 9, 9};
	EXPECT_FALSE(default_indir(indir, 4, 0));
	for (u32 v : indir)
		EXPECT_EQ(v, 9u);
}

TEST(EthtoolRules, EepromRangesMustBeNonEmptyUnwrappedAndInside)
{
	const struct {
		u32 offset, len, total;
		bool ok;
	} cases[] = {
		{0, 0, 100, false},                    // empty
		{0, 1, 100, true},
		{0, 100, 100, true},                   // to the very end
		{0, 101, 100, false},                  // past the end
		{99, 1, 100, true},
		{100, 1, 100, false},
		{0xfffffff0, 0x20, 0xffffffff, false}, // wraps to 0x10
		{0x80000000, 0x80000000, 0xffffffff, false},
		{0xffffffff, 1, 0xffffffff, false},
		{5, 0xfffffffb, 0xffffffff, false},    // wraps to 0
		{9990, 20, 10000, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(eeprom_range_ok(c.offset, c.len, c.total), c.ok) << c.offset << "+" << c.len << " of " << c.total;
}

TEST(EthtoolRules, TenThousandBytesMoveInThreeChunks)
{
	std::vector<u32> chunks;
	for (u32 remaining = 10000; remaining;) {
		const u32 len = eeprom_chunk_len(remaining, 4096);
		chunks.push_back(len);
		remaining -= len;
	}
	EXPECT_EQ(chunks, (std::vector<u32>{4096, 4096, 1808}));
}

} // namespace
