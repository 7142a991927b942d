// Integrity payload arithmetic (protection bytes, tag intervals, the
// sysfs switches) and tblk's "tblk-tag" tuple: its CRC, layout, check and
// spoiling.
#include <gtest/gtest.h>

#include "kapi.h"

#include "../../block/blk-integrity-rules.h"
#include "../../drivers/block/tblk-tag-rules.h"

namespace {

TEST(IntegrityRules, ProtectionBytes)
{
	struct Case {
		unsigned int bytes;
		unsigned short sector_size, tuple_size;
		unsigned int prot;
	} cases[] = {
		{4096, 512, 8, 64},   // eight 512-byte intervals
		{4096, 4096, 8, 8},   // one 4096-byte interval
		{4096, 1024, 8, 64},  // other block sizes count 512-byte sectors
		{512, 4096, 8, 0},    // less than one interval
		{1 << 20, 512, 8, 16384},
		{0, 512, 8, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(blk_rules::integrity_bytes(c.bytes, c.sector_size, c.tuple_size), c.prot) << c.bytes;
		EXPECT_EQ(blk_rules::integrity_interval_bytes(c.sector_size), c.sector_size == 4096 ? 4096U : 512U);
	}
}

TEST(IntegrityRules, TagIntervalsAndSizes)
{
	EXPECT_EQ(blk_rules::tag_intervals(16, 2, 512), 8U);
	EXPECT_EQ(blk_rules::tag_intervals(17, 2, 512), 9U); // a part-filled interval counts
	EXPECT_EQ(blk_rules::tag_intervals(16, 2, 4096), 1U);
	EXPECT_EQ(blk_rules::tag_bytes(4096, 512, 2), 16U);
	EXPECT_EQ(blk_rules::tag_bytes(4096, 512, 0), 0U);
}

TEST(IntegrityRules, SysfsSwitches)
{
	EXPECT_EQ(blk_rules::switch_flag(6, 4, 0), 2);
	EXPECT_EQ(blk_rules::switch_flag(2, 4, 7), 6);
	EXPECT_EQ(blk_rules::switch_flag(6, 2, 1), 6);
	EXPECT_EQ(blk_rules::switch_flag(0, 2, 0), 0);
}

TEST(TblkTag, CrcIsTheUsualCrc32)
{
	EXPECT_EQ(tblk_tag::data_crc("123456789", 9), 0xCBF43926U);
	static const unsigned char zeroes[512] = {};
	EXPECT_EQ(tblk_tag::data_crc(zeroes, sizeof(zeroes)), 0xB2AA7578U);
}

TEST(TblkTag, LayoutCheckAndSpoiling)
{
	u8 t[tblk_tag::TUPLE_SIZE];
	tblk_tag::encode(t, 0x11223344U, 0x1234567890ULL);
	const u8 expect[] = {0x44, 0x33, 0x22, 0x11, 0x90, 0x78, 0x56, 0x34};
	EXPECT_EQ(memcmp(t, expect, sizeof(expect)), 0);
	struct Case {
		u32 crc;
		sector_t sector;
		bool match;
	} cases[] = {
		{0x11223344U, 0x1234567890ULL, true},
		{0x11223344U, 0x34567890ULL, true},    // only the low 32 bits are kept
		{0x11223345U, 0x1234567890ULL, false}, // other data
		{0x11223344U, 0x1234567891ULL, false}, // another sector
	};
	for (const Case &c : cases)
		EXPECT_EQ(tblk_tag::matches(t, c.crc, c.sector), c.match) << c.crc << " " << c.sector;
	tblk_tag::corrupt(t);
	EXPECT_FALSE(tblk_tag::matches(t, 0x11223344U, 0x1234567890ULL));
	EXPECT_TRUE(tblk_tag::matches(t, ~0x11223344U, 0x1234567890ULL));
}

} // namespace
