// Early I/O remapping windows: slot choice, page counts and offsets, the
// limits of a window, unmapping rules, the leak check, and the switch to
// the normal fixmap setter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e820_support.h"
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>

namespace {

constexpr unsigned long slot_base(int slot)
{
	return __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot);
}

class EarlyIoremap : public ::testing::Test {
protected:
	void SetUp() override
	{
		kernel_messages.clear();
		early_fixmap.clear();
		early_ioremap_setup();
	}
	void TearDown() override
	{
		for (auto &m : mapped)
			early_iounmap(m.first, m.second);
		EXPECT_TRUE(early_fixmap.empty());
	}

	void *map(unsigned long long phys, unsigned long size, bool io = false)
	{
		void *p = io ? early_ioremap(phys, size) : early_memremap(phys, size);
		if (p)
			mapped.push_back({p, size});
		return p;
	}
	void unmap(void *p, unsigned long size)
	{
		early_iounmap(p, size);
		std::erase_if(mapped, [&](auto &m) { return m.first == p; });
	}

	std::vector<std::pair<void *, unsigned long>> mapped;
};

TEST_F(EarlyIoremap, EightSlotsThenNoneAndAFreedSlotIsReusedLowestFirst)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		EXPECT_EQ(map(0x100000 + i * 0x10000, 0x1000), reinterpret_cast<void *>(slot_base(i))) << i;
	EXPECT_EQ(map(0x900000, 0x1000), nullptr);
	EXPECT_EQ(kernel_messages.back(), "WARNING: __early_ioremap(00900000, 00001000) not found slot\n");

	unmap(reinterpret_cast<void *>(slot_base(5)), 0x1000);
	unmap(reinterpret_cast<void *>(slot_base(2)), 0x1000);
	EXPECT_EQ(map(0x900000, 0x1000), reinterpret_cast<void *>(slot_base(2)));
}

TEST_F(EarlyIoremap, RangeAcrossAPageBoundaryMapsTwoPagesAtTheOffset)
{
	void *p = map(0x12345ffc, 10);
	EXPECT_EQ(p, reinterpret_cast<void *>(slot_base(0) + 0xffc));
	ASSERT_EQ(early_fixmap.size(), 2u);
	// The slot's pages lie at ascending addresses: indexes count down.
	EXPECT_EQ(early_fixmap[FIX_BTMAP_BEGIN], 0x12345000 | __PAGE_KERNEL);
	EXPECT_EQ(early_fixmap[FIX_BTMAP_BEGIN - 1], 0x12346000 | __PAGE_KERNEL);
}

TEST_F(EarlyIoremap, DeviceMappingsUseTheIoProtection)
{
	map(0xfee00000, 0x400, true);
	EXPECT_EQ(early_fixmap[FIX_BTMAP_BEGIN], 0xfee00000 | 0x8000000000000563UL);
}

TEST_F(EarlyIoremap, AWindowHoldsAtMost256K)
{
	void *p = map(0x200000, 256 * 1024);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(early_fixmap.size(), 64u);
	EXPECT_EQ(map(0x200000, 256 * 1024 + 1), nullptr);
	EXPECT_EQ(map(0x200001, 256 * 1024), nullptr);
	EXPECT_EQ(early_fixmap.size(), 64u);
	// The refused requests left their slot free.
	EXPECT_EQ(map(0x300000, 1), reinterpret_cast<void *>(slot_base(1)));
}

TEST_F(EarlyIoremap, EmptyAndWrappingRangesAreRefused)
{
	EXPECT_EQ(map(0x100000, 0), nullptr);
	EXPECT_EQ(map(~0ULL - 10, 100), nullptr);
	EXPECT_TRUE(early_fixmap.empty());
	EXPECT_EQ(map(0x100000, 1), reinterpret_cast<void *>(slot_base(0)));
}

TEST_F(EarlyIoremap, UnmapWithAnotherSizeIsReportedAndKeepsTheMapping)
{
	void *p = map(0x100010, 0x100);
	early_iounmap(p, 0x200);
	const std::string &m = kernel_messages.back();
	EXPECT_EQ(m.rfind("WARNING: early_iounmap(", 0), 0u) << m;
	EXPECT_NE(m.find(", 00000200) [0] size not consistent 00000100\n"), std::string::npos) << m;
	EXPECT_EQ(early_fixmap.size(), 1u);
}

TEST_F(EarlyIoremap, UnmapOfAnAddressNeverMappedIsReported)
{
	int x;
	early_iounmap(&x, 4);
	EXPECT_NE(kernel_messages.back().find("not found slot"), std::string::npos);
	early_iounmap(nullptr, 0);
	EXPECT_NE(kernel_messages.back().find("not found slot"), std::string::npos);
}

TEST_F(EarlyIoremap, LeakCheckCountsMappingsStillHeld)
{
	EXPECT_EQ(check_early_ioremap_leak(), 0);
	map(0x100000, 1);
	map(0x200000, 1);
	kernel_messages.clear();
	EXPECT_EQ(check_early_ioremap_leak(), 1);
	EXPECT_EQ(kernel_log(), "WARNING: Debug warning: early ioremap leak of 2 areas detected.\n"
				"please boot with early_ioremap_debug and report the dmesg.\n");
}

TEST_F(EarlyIoremap, DebugOptionReportsEachMappingAndUnmapping)
{
	early_ioremap_debug = 1;
	void *p = map(0x12345ffc, 10);
	EXPECT_EQ(kernel_messages.back(), "WARNING: __early_ioremap(12345000, 00002000) [0] => 00000ffc + ffffffffff200000\n");
	early_ioremap_debug = 0;
	(void)p;
}

using EarlyIoremapDeathTest = EarlyIoremap;

// After the final page tables exist, windows go through the normal fixmap
// setter. (Run in a child: the switch cannot be undone.)
TEST_F(EarlyIoremapDeathTest, AfterResetTheNormalFixmapIsUsed)
{
	EXPECT_EXIT(
		{
			early_ioremap_reset();
			void *p = early_memremap(0x5000, 0x2000);
			bool ok = p == reinterpret_cast<void *>(slot_base(0)) && early_fixmap.empty() &&
				  late_fixmap.size() == 2 && late_fixmap[FIX_BTMAP_BEGIN] == (0x5000 | __PAGE_KERNEL);
			early_memunmap(p, 0x2000);
			ok = ok && late_fixmap.empty();
			std::exit(ok ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

} // namespace
