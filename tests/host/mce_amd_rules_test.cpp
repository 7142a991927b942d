// AMD threshold blocks on register values: where a bank's blocks lie,
// which are usable, the limit written through the counter preset, the
// error count kept across a limit change, and the interrupt fields.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/mcheck/mce_amd_rules.h"

using namespace mce_amd_rules;

namespace {

constexpr u32 USABLE = MASK_VALID_HI | MASK_CNTP_HI;

TEST(MceAmdBlocks, BlockZeroIsMiscAndLaterBlocksFollowThePointer)
{
	EXPECT_EQ(block_address(0, 0, 0, 0), 0x403u);
	EXPECT_EQ(block_address(4, 0, 0, 0), 0x413u);
	// Pointer 0x01 in bits 24..31: 0x01000000 >> 21 = 8.
	EXPECT_EQ(block_address(4, 1, 0x413, 0x01000000), 0xc0000408u);
	EXPECT_EQ(block_address(4, 2, 0xc0000408, 0x01000000), 0xc0000409u);
	EXPECT_EQ(block_address(4, 1, 0x413, 0x00ffffff), 0u); // no pointer: no more blocks
}

TEST(MceAmdBlocks, InvalidBlockZeroEndsTheBankOthersAreSkipped)
{
	EXPECT_EQ(block_use(0, 0), BlockUse::end_of_bank);
	EXPECT_EQ(block_use(1, 0), BlockUse::skip);
	EXPECT_EQ(block_use(0, MASK_VALID_HI), BlockUse::skip); // no counter
	EXPECT_EQ(block_use(0, USABLE | MASK_LOCKED_HI), BlockUse::skip);
	EXPECT_EQ(block_use(2, USABLE), BlockUse::usable);
	EXPECT_TRUE(interrupt_capable(4, USABLE));
	EXPECT_TRUE(interrupt_capable(0, USABLE | MASK_INTP_HI));
	EXPECT_FALSE(interrupt_capable(0, USABLE));
}

TEST(MceAmdLimit, WrittenLimitsAreClampedToOneAndTheMaximum)
{
	EXPECT_EQ(clamp_limit(0), 1);
	EXPECT_EQ(clamp_limit(5000), 4095);
	EXPECT_EQ(clamp_limit(10), 10);
	EXPECT_EQ(clamp_limit(0xfff), 0xfff);
}

restart_request limit_request(u16 limit, u16 old_limit, bool reset = false)
{
	restart_request r = {};
	r.limit = limit;
	r.old_limit = old_limit;
	r.reset = reset;
	return r;
}

TEST(MceAmdLimit, ErrorsCountedKeepTheirCountWhenTheLimitChanges)
{
	// Limit 10: the counter is preset to 0xfff - 10.
	u32 hi = USABLE;
	hi = restart_high(hi, limit_request(10, 0, true)).high;
	EXPECT_EQ(hi & MASK_ERR_COUNT_HI, 0xfffu - 10);
	EXPECT_EQ(error_count(hi, 10), 0u);
	hi += 3; // three errors
	EXPECT_EQ(error_count(hi, 10), 3u);
	hi = restart_high(hi, limit_request(20, 10)).high;
	EXPECT_EQ(error_count(hi, 20), 3u);
	EXPECT_EQ(hi & MASK_ERR_COUNT_HI, 0xfffu - 20 + 3);
	EXPECT_TRUE(hi & MASK_COUNT_EN_HI);
}

TEST(MceAmdLimit, ALimitBelowTheErrorsCountedResetsTheCounterAndItsOverflow)
{
	// Limit 10 with 8 errors counted, and the overflow bit left set.
	const u32 hi = USABLE | MASK_OVERFLOW_HI | (0xfffu - 10 + 8);
	u32 out = restart_high(hi, limit_request(5, 10)).high;
	EXPECT_EQ(out & MASK_ERR_COUNT_HI, 0xfffu - 5);
	EXPECT_EQ(error_count(out, 5), 0u);
	EXPECT_FALSE(out & MASK_OVERFLOW_HI);
	// A limit at or above the count keeps it.
	out = restart_high(hi, limit_request(8, 10)).high;
	EXPECT_EQ(error_count(out, 8), 8u);
}

TEST(MceAmdInterrupt, TheOffsetIsWrittenOnlyWhenItMatchesTheBlocks)
{
	restart_request r = limit_request(0xfff, 0);
	r.interrupt_capable = true;
	r.set_lvt_off = true;
	const u32 hi = USABLE | (2u << LVT_OFF_SHIFT) | MASK_INT_TYPE_HI;
	r.lvt_off = 2;
	restart_result res = restart_high(hi, r);
	EXPECT_EQ(res.lvt, LvtCheck::set);
	EXPECT_EQ((res.high & MASK_LVTOFF_HI) >> LVT_OFF_SHIFT, 2u);
	EXPECT_EQ(res.high & MASK_INT_TYPE_HI, 0u); // interrupt off until enabled
	r.lvt_off = 1;
	res = restart_high(hi, r);
	EXPECT_EQ(res.lvt, LvtCheck::mismatch);
	EXPECT_EQ((res.high & MASK_LVTOFF_HI) >> LVT_OFF_SHIFT, 2u);
	r.lvt_off = -1;
	EXPECT_EQ(restart_high(hi, r).lvt, LvtCheck::no_offset);
	r.set_lvt_off = false;
	r.interrupt_enable = true;
	res = restart_high(hi, r);
	EXPECT_EQ(res.lvt, LvtCheck::unchanged);
	EXPECT_EQ(res.high & MASK_INT_TYPE_HI, INT_TYPE_APIC);
	// A block without an interrupt never gets one.
	r.interrupt_capable = false;
	EXPECT_EQ(restart_high(hi, r).high & MASK_INT_TYPE_HI, 0u);
}

TEST(MceAmdNames, BanksAndNorthbridgeBlocks)
{
	EXPECT_STREQ(bank_name(0), "load_store");
	EXPECT_STREQ(bank_name(4), "northbridge");
	EXPECT_STREQ(bank_name(5), "execution_unit");
	EXPECT_STREQ(bank_name(3), "");
	EXPECT_STREQ(bank_name(9), "");
	EXPECT_STREQ(northbridge_block_name(0x413), "dram");
	EXPECT_STREQ(northbridge_block_name(0xc0000408), "ht_links");
	EXPECT_STREQ(northbridge_block_name(0xc0000409), "l3_cache");
	EXPECT_EQ(northbridge_block_name(0xc000040a), nullptr);
}

} // namespace
