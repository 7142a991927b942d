// The base of the family-10h PCI configuration window, on made-up tops of
// memory and high MMIO ranges.
#include <gtest/gtest.h>

#include <vector>

#include <asm/amd_mmconf_rules.h>

using namespace amd_mmconf_rules;

namespace {

constexpr u64 MiB = 1ULL << 20;
constexpr u64 GiB = 1ULL << 30;

TEST(AmdMmconf, TopOfMemoryIsFourGibUnlessTopMem2IsValidAndHigher)
{
	EXPECT_EQ(top_of_memory(false, 0xfc00000000ULL), 4 * GiB);
	EXPECT_EQ(top_of_memory(true, 2 * GiB), 4 * GiB);
	// Bits below 23 do not count.
	EXPECT_EQ(top_of_memory(true, 0x2000000000ULL | 0x7fffff), 0x2000000000ULL);
}

TEST(AmdMmconf, RegisterPairsGiveRangesOnlyWhenInUse)
{
	mmio_range r{};
	EXPECT_FALSE(range_from_registers(0x12345600, 0x12345700, &r));
	ASSERT_TRUE(range_from_registers(0xfd000003, 0xfd0fff00, &r));
	EXPECT_EQ(r.start, 0xfd00000000ULL);
	EXPECT_EQ(r.end, 0xfd0fffffffULL);
}

TEST(AmdMmconf, BaseChoice)
{
	struct Case {
		const char *what;
		u64 tom2;
		std::vector<mmio_range> ranges;
		bool found;
		u64 base;
	} cases[] = {
		{"default base above a low top of memory", 4 * GiB, {}, true, 0xfc00000000ULL},
		// The top of memory reaches the default base: just above it.
		{"top of memory at the default base", 0xfc00000000ULL, {}, true, 0xfc00100000ULL},
		{"top of memory inside a unit rounds up", 0xfc00080000ULL, {}, true, 0xfc00200000ULL},
		{"ranges all below the base leave it", 4 * GiB, {{0x100000000ULL, 0x1ffffffffULL}}, true,
		 0xfc00000000ULL},
		{"ranges all above the window leave it", 4 * GiB, {{0xfd00000000ULL, 0xfdffffffffULL}}, true,
		 0xfc00000000ULL},
		// A range over the default: the whole window goes below the
		// first range.
		{"below the first range", 4 * GiB, {{0xfc00000000ULL, 0xfc0fffffffULL}}, true, 0xfbf0000000ULL},
		// Below the first range would be under the top of memory: after
		// the last range, if acceptable (at or above 1 TiB here).
		{"after the last range", 0xfc00000000ULL, {{0xfc00100000ULL, 0xffffffffffULL}}, true,
		 0x10000000000ULL},
		// No room below, after it would end above the low limit and
		// below 1 TiB: the gap between two ranges.
		{"in a gap between two ranges", 0xfb00000000ULL,
		 {{0xfc80000000ULL, 0xfcffffffffULL}, {0xfb00000000ULL, 0xfbffffffffULL}}, true, 0xfc00000000ULL},
		{"nowhere", 0xfb00000000ULL,
		 {{0xfb00000000ULL, 0xfc0fffffffULL}, {0xfc10000000ULL, 0xfcffffffffULL}}, false, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		u64 base = 0;
		EXPECT_EQ(choose_base(c.tom2, c.ranges.data(), static_cast<unsigned int>(c.ranges.size()), &base),
			  c.found);
		if (c.found) {
			EXPECT_EQ(base, c.base);
			EXPECT_EQ(base % MiB, 0u);
		}
	}
}

TEST(AmdMmconf, FirmwareWindowIsAdoptedKeptOrRewritten)
{
	const u64 on256 = 0xe0000000ULL | (8 << 2) | 1;
	const u64 on16 = 0xe0000000ULL | (4 << 2) | 1;
	struct Case {
		const char *what;
		u64 msr;
		bool acpi_pci_disabled;
		u64 chosen;
		MmconfAction want;
	} cases[] = {
		{"boot processor's full window becomes the base", on256, true, 0, MmconfAction::Adopt},
		{"the same window on another processor", on256, true, 0xe0000000ULL, MmconfAction::Keep},
		{"another processor disagrees", on256, false, 0xf0000000ULL, MmconfAction::Rewrite},
		{"fewer than 256 buses without ACPI PCI", on16, true, 0, MmconfAction::Rewrite},
		{"fewer than 256 buses with ACPI PCI", on16, false, 0, MmconfAction::Adopt},
		{"window off", 0xe0000000ULL | (8 << 2), false, 0, MmconfAction::Rewrite},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(mmconf_action(c.msr, c.acpi_pci_disabled, c.chosen), c.want);
	}
}

TEST(AmdMmconf, RewrittenRegisterKeepsOtherBits)
{
	const u64 old = (1ULL << 60) | 0xe0000000ULL | (4 << 2) | (1 << 1);
	EXPECT_EQ(mmconf_msr_value(old, 0xfc00000000ULL),
		  (1ULL << 60) | 0xfc00000000ULL | (8 << 2) | (1 << 1) | 1);
}

TEST(AmdMmconf, RangeOfTheRegister)
{
	mmconfig_range r{};
	EXPECT_FALSE(mmconfig_range_of(0xe0000020, &r)); // off
	ASSERT_TRUE(mmconfig_range_of(0xe0000021, &r)); // 256 buses at 0xe0000000
	EXPECT_EQ(r.start, 0xe0000000ULL);
	EXPECT_EQ(r.end, 0xefffffffULL);
	ASSERT_TRUE(mmconfig_range_of(0xfc00000000ULL | 1 | (1 << 2), &r)); // two buses
	EXPECT_EQ(r.end, 0xfc00000000ULL + (2 << 20) - 1);
}

} // namespace
