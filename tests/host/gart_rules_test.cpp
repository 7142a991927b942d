// The GART IOMMU's words of "iommu=".
#include <asm/gart_rules.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace gart_rules;

namespace {

struct Switches {
	unsigned long iommu_size = 0;
	int iommu_fullflush = 1, no_agp = 0, fix_aperture = 1, allowed = 0, force = 0, order = 1;
};

Switches parse(const char *item)
{
	Switches s;
	parse_gart_option(item,
			  {s.iommu_size, s.iommu_fullflush, s.no_agp, s.fix_aperture, s.allowed, s.force,
			   s.order},
			  [](const char *p, const char **end) {
				  char *e;
				  const unsigned long long n = strtoull(p, &e, 0);
				  *end = e;
				  return n;
			  });
	return s;
}

TEST(GartOption, Words)
{
	EXPECT_EQ(parse("nofullflush").iommu_fullflush, 0);
	EXPECT_EQ(parse("fullflush").iommu_fullflush, 1);
	EXPECT_EQ(parse("noagp").no_agp, 1);
	EXPECT_EQ(parse("noaperture").fix_aperture, 0);
	EXPECT_EQ(parse("allowed").allowed, 1);
	EXPECT_EQ(parse("forcesac").allowed, 1); // "force" by prefix
	EXPECT_EQ(parse("soft").allowed, 0);
}

TEST(GartOption, LeadingNumberIsTheAreaSizeAndTheRestIsMatched)
{
	Switches s = parse("0x4000000noagp");
	EXPECT_EQ(s.iommu_size, 0x4000000ul);
	EXPECT_EQ(s.no_agp, 1);
	EXPECT_EQ(parse("67108864").iommu_size, 67108864ul);
}

TEST(GartOption, MemaperForcesTheFallbackAndMaySetItsOrder)
{
	Switches s = parse("memaper");
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 1);
	s = parse("memaper=7");
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 7);
	s = parse("memaper=x");
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 1);
}

} // namespace
