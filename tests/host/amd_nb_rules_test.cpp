// The AMD northbridges' rules: which functions are northbridges, the
// family features, the aperture and APSIZE decoders, the capability walk,
// the aperture check and the subcache arithmetic.
#include <asm/amd_nb_rules.h>
#include <gtest/gtest.h>

#include <map>

using namespace amd_nb_rules;

namespace {

TEST(AmdNb, MiscFunctionIdsAreNorthbridges)
{
	for (u16 id : amd_nb_misc_ids)
		EXPECT_TRUE(is_nb_misc_id(static_cast<u32>(id) << 16 | 0x1022)) << id;
	EXPECT_FALSE(is_nb_misc_id(0x1604u << 16 | 0x1022)); // a link function
	EXPECT_FALSE(is_nb_misc_id(0x1203u << 16 | 0x8086)); // another vendor
	EXPECT_FALSE(is_nb_misc_id(0xffffffff));
}

TEST(AmdNb, EarlyRangesEndAtTheirTerminator)
{
	const auto &last = amd_nb_bus_dev_ranges[sizeof(amd_nb_bus_dev_ranges) / sizeof(amd_nb_bus_dev_ranges[0]) - 1];
	EXPECT_EQ(last.dev_limit, 0);
	EXPECT_EQ(amd_nb_bus_dev_ranges[0].bus, 0);
	EXPECT_EQ(amd_nb_bus_dev_ranges[0].dev_base, 0x18);
	EXPECT_EQ(amd_nb_bus_dev_ranges[0].dev_limit, 0x20);
}

TEST(AmdNb, FamilyFeatures)
{
	struct Case {
		unsigned family, model, stepping;
		bool l3;
		u64 want;
	};
	const Case cases[] = {
		{0x0f, 0x41, 2, false, AMD_NB_GART},
		{0x10, 0x02, 3, true, AMD_NB_GART},
		{0x10, 0x08, 0, true, AMD_NB_GART},
		{0x10, 0x08, 1, true, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE},
		{0x10, 0x09, 1, true, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE},
		{0x10, 0x0a, 0, true, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE},
		{0x15, 0x02, 0, true, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING},
		{0x15, 0x10, 0, true, AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING},
		// Without an L3 neither L3 flag.
		{0x15, 0x02, 0, false, AMD_NB_GART},
		{0x16, 0x00, 0, true, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(amd_nb_flags(c.family, c.model, c.stepping, c.l3), c.want)
			<< c.family << " " << c.model << " " << c.stepping;
}

TEST(Aperture, RegistersDecode)
{
	EXPECT_EQ(aperture_order(0x90 & 0), 0u);
	EXPECT_EQ(aperture_order(0x0b), 5u); // GARTEN and order 5
	EXPECT_EQ(aperture_size(1), 64ULL << 20);
	EXPECT_EQ(aperture_size(5), 1ULL << 30);
	EXPECT_EQ(aperture_base(0x70), 0xe0000000ULL);
	EXPECT_EQ(aperture_base(0x18070), 0xe0000000ULL); // bits above 14 ignored
}

TEST(Aperture, ApsizeWithLowBitsIsWidened)
{
	// 0x0F3F becomes 0x0FFF: twelve bits, order 0 at least.
	EXPECT_EQ(agp_aperture_order(0x0f3f), 0u);
	EXPECT_EQ(agp_aperture_order(0x0f00), 3u);
	EXPECT_EQ(agp_aperture_order(0x0e00), 4u);
	EXPECT_EQ(agp_aperture_order(0x0000), 7u);
	EXPECT_EQ(agp_aperture_order(0xf000), 7u); // bits above 11 dropped
	EXPECT_EQ(agp_aperture_base(0xe03fffff, 0), 0xe0000000ULL);
	EXPECT_EQ(agp_aperture_base(0xe0000000, 1), 0x1e0000000ULL);
}

TEST(Aperture, CapabilityWalk)
{
	std::map<u8, u8> cfg;
	auto read8 = [&](u8 off) { auto it = cfg.find(off); return it == cfg.end() ? u8{0} : it->second; };
	cfg[0x34] = 0x50;
	cfg[0x50] = 0x01, cfg[0x51] = 0x62; // next rounded down to 0x60
	cfg[0x60] = 0x02, cfg[0x61] = 0x00;
	EXPECT_EQ(find_capability(read8, 0x02), 0x60);
	EXPECT_EQ(find_capability(read8, 0x05), 0);
	// A list pointing at itself stops after 48 steps.
	cfg[0x61] = 0x60;
	EXPECT_EQ(find_capability(read8, 0x05), 0);
	// 0xff ends the list; a start below 0x40 is no list.
	cfg[0x60] = 0xff;
	EXPECT_EQ(find_capability(read8, 0x02), 0);
	cfg[0x34] = 0x20;
	EXPECT_EQ(find_capability(read8, 0x01), 0);
}

TEST(Aperture, CheckOrder)
{
	auto no_ram = [](u64, u64) { return false; };
	auto ram = [](u64, u64) { return true; };
	EXPECT_EQ(check_aperture(0, 64u << 20, 64u << 20, no_ram), ApertureFault::Zero);
	EXPECT_EQ(check_aperture(0xfc000000, 128u << 20, 64u << 20, no_ram), ApertureFault::Beyond4G);
	EXPECT_EQ(check_aperture(0xfc000000, 64u << 20, 64u << 20, no_ram), ApertureFault::None);
	EXPECT_EQ(check_aperture(0x10000000, 64u << 20, 64u << 20, ram), ApertureFault::OverRam);
	EXPECT_EQ(check_aperture(0xe0000000, 32u << 20, 64u << 20, no_ram), ApertureFault::TooSmall);
}

TEST(AmdNb, SubcacheArithmetic)
{
	EXPECT_EQ(subcaches_of(0x00f3, 0), 0x3u);
	EXPECT_EQ(subcaches_of(0x00f3, 1), 0xfu);
	// Compute unit 1 gets mask 5, and only its selector bit is clear.
	EXPECT_EQ(subcache_write_value(0x5, 1), (0x5u << 4) | (0xdu << 26));
	EXPECT_EQ(subcache_write_value(0xf, 0), 0xfu | (0xeu << 26));
}

} // namespace
