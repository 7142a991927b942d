// The DMA back end's rules: the "iommu=" words, the detection table's
// order and its consistency report, and the mask checks.
#include <asm/pci_dma_rules.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pci_dma_rules;

namespace {

constexpr u64 DMA_BITS(unsigned n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

struct Switches {
	int no_iommu = 0, force_iommu = 0, iommu_merge = 0, panic_on_overflow = 0,
	    iommu_sac_force = 0, forbid_dac = 0, iommu_pass_through = 0, swiotlb = 0,
	    use_calgary = 0;
	IommuSwitches bind()
	{
		return {no_iommu,	 force_iommu, iommu_merge, panic_on_overflow, iommu_sac_force,
			forbid_dac, iommu_pass_through, swiotlb, use_calgary};
	}
};

struct Parsed {
	Switches s;
	int result;
	std::vector<std::string> gart_items;
};

Parsed parse(const char *value)
{
	Parsed p;
	p.result = parse_iommu_option(value, p.s.bind(),
				      [&](const char *item) { p.gart_items.emplace_back(item); });
	return p;
}

TEST(IommuOption, MissingValueIsInvalidButStillTurnsMergeOn)
{
	Parsed p = parse(nullptr);
	EXPECT_EQ(p.result, -22);
	EXPECT_EQ(p.s.iommu_merge, 1);
}

TEST(IommuOption, EachWordSetsItsSwitches)
{
	struct Case {
		const char *value;
		int Switches::*field;
		int want;
	};
	const Case cases[] = {
		{"off", &Switches::no_iommu, 1},
		{"force", &Switches::force_iommu, 1},
		{"noforce", &Switches::iommu_merge, 0},
		{"biomerge", &Switches::force_iommu, 1},
		{"panic", &Switches::panic_on_overflow, 1},
		{"merge", &Switches::force_iommu, 1},
		{"nomerge", &Switches::iommu_merge, 0},
		{"forcesac", &Switches::iommu_sac_force, 1},
		{"nodac", &Switches::forbid_dac, 1},
		{"soft", &Switches::swiotlb, 1},
		{"pt", &Switches::iommu_pass_through, 1},
		{"calgary", &Switches::use_calgary, 1},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.value);
		EXPECT_EQ(p.result, 0) << c.value;
		EXPECT_EQ(p.s.*c.field, c.want) << c.value;
	}
}

TEST(IommuOption, ForcesacAlsoSaysForce)
{
	Parsed p = parse("forcesac");
	EXPECT_EQ(p.s.iommu_sac_force, 1);
	EXPECT_EQ(p.s.force_iommu, 1);
}

TEST(IommuOption, NoforceUndoesAnEarlierForce)
{
	Parsed p = parse("force,noforce");
	EXPECT_EQ(p.s.force_iommu, 0);
	EXPECT_EQ(p.s.iommu_merge, 0);
}

TEST(IommuOption, NopanicClearsPanicOfTheSameList)
{
	EXPECT_EQ(parse("panic,nopanic").s.panic_on_overflow, 0);
}

TEST(IommuOption, AllowdacClearsAnEarlierNodac)
{
	EXPECT_EQ(parse("nodac,allowdac").s.forbid_dac, 0);
}

TEST(IommuOption, UsedacStopsTheListAndIgnoresWhatFollows)
{
	Parsed p = parse("usedac,off");
	EXPECT_EQ(p.result, 1);
	EXPECT_EQ(p.s.forbid_dac, -1);
	EXPECT_EQ(p.s.no_iommu, 0);
	EXPECT_TRUE(p.gart_items.empty());
}

TEST(IommuOption, EveryItemGoesToTheGartParserFromItsStart)
{
	Parsed p = parse("soft,64M,noagp");
	ASSERT_EQ(p.gart_items.size(), 3u);
	EXPECT_EQ(p.gart_items[0], "soft,64M,noagp");
	EXPECT_EQ(p.gart_items[1], "64M,noagp");
	EXPECT_EQ(p.gart_items[2], "noagp");
	EXPECT_EQ(p.s.swiotlb, 1);
}

TEST(IommuOption, EmptyItemsAndTrailingCommaAreSkipped)
{
	Parsed p = parse("off,,");
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.s.no_iommu, 1);
}

// Detection functions with distinct addresses.
int d_a() { return 1; }
int d_b() { return 2; }
int d_c() { return 3; }
int d_d() { return 4; }

struct Reports {
	std::vector<std::pair<int (*)(), int (*)()>> cyclic, order;
};

struct Recorder {
	Reports &r;
	void cyclic(int (*a)(), int (*b)()) { r.cyclic.emplace_back(a, b); }
	void order(int (*a)(), int (*b)()) { r.order.emplace_back(a, b); }
};

iommu_table_entry entry(int (*detect)(), int (*depend)())
{
	return {detect, depend, nullptr, nullptr, 0};
}

TEST(IommuTable, SortPutsEachEntryAfterItsDependency)
{
	// c depends on b, b on a, d on a; given backwards.
	std::vector<iommu_table_entry> t = {entry(d_c, d_b), entry(d_d, d_a), entry(d_b, d_a),
					    entry(d_a, nullptr)};
	sort_iommu_table(t.data(), t.data() + t.size());
	auto pos = [&](int (*f)()) {
		for (size_t i = 0; i < t.size(); i++)
			if (t[i].detect == f)
				return static_cast<int>(i);
		return -1;
	};
	EXPECT_LT(pos(d_a), pos(d_b));
	EXPECT_LT(pos(d_b), pos(d_c));
	EXPECT_LT(pos(d_a), pos(d_d));
	Reports r;
	check_iommu_entries(t.data(), t.data() + t.size(), Recorder{r});
	EXPECT_TRUE(r.cyclic.empty());
	EXPECT_TRUE(r.order.empty());
}

TEST(IommuTable, SelfDependencyIsReportedOnceAsCyclicAndCleared)
{
	std::vector<iommu_table_entry> t = {entry(d_a, nullptr), entry(d_b, d_b)};
	sort_iommu_table(t.data(), t.data() + t.size());
	EXPECT_EQ(t[1].detect, d_b);
	Reports r;
	check_iommu_entries(t.data(), t.data() + t.size(), Recorder{r});
	ASSERT_EQ(r.cyclic.size(), 1u);
	EXPECT_EQ(r.cyclic[0].first, d_b);
	EXPECT_EQ(r.cyclic[0].second, d_b);
	EXPECT_EQ(t[1].depend, nullptr);
	EXPECT_TRUE(r.order.empty());
}

TEST(IommuTable, TwoEntryCycleEndsTheSortAndIsBroken)
{
	std::vector<iommu_table_entry> t = {entry(d_a, d_b), entry(d_b, d_a), entry(d_c, nullptr)};
	sort_iommu_table(t.data(), t.data() + t.size());
	Reports r;
	check_iommu_entries(t.data(), t.data() + t.size(), Recorder{r});
	EXPECT_EQ(r.cyclic.size(), 1u);
}

TEST(IommuTable, UnsortedTableIsReportedOutOfOrder)
{
	std::vector<iommu_table_entry> t = {entry(d_b, d_a), entry(d_a, nullptr)};
	Reports r;
	check_iommu_entries(t.data(), t.data() + t.size(), Recorder{r});
	ASSERT_EQ(r.order.size(), 1u);
	EXPECT_EQ(r.order[0].first, d_a);
	EXPECT_EQ(r.order[0].second, d_b);
}

TEST(IommuTable, MissingDependencyLeavesTheEntryInPlace)
{
	std::vector<iommu_table_entry> t = {entry(d_b, d_d), entry(d_a, nullptr)};
	sort_iommu_table(t.data(), t.data() + t.size());
	EXPECT_EQ(t[0].detect, d_b);
}

TEST(DmaMask, GenericChecksInOrder)
{
	struct Case {
		u64 mask;
		int forbid_dac;
		bool backend;
		int sac;
		MaskCheck want;
	};
	const Case cases[] = {
		{DMA_BITS(64), 1, true, 0, MaskCheck::DacForbidden},
		{DMA_BITS(32), 1, false, 0, MaskCheck::Usable},
		{DMA_BITS(64), 0, true, 0, MaskCheck::BackendDecides},
		{DMA_BITS(64), -1, false, 0, MaskCheck::Usable},
		{0xfffffe, 0, false, 0, MaskCheck::BelowIsa},
		{0xffffff, 0, false, 0, MaskCheck::Usable},
		{DMA_BITS(40), 0, false, 1, MaskCheck::ForceSac},
		{DMA_BITS(39), 0, false, 1, MaskCheck::Usable},
		{DMA_BITS(40), 0, false, 0, MaskCheck::Usable},
	};
	for (const Case &c : cases)
		EXPECT_EQ(check_dma_mask(c.mask, c.forbid_dac, c.backend, c.sac), c.want) << c.mask;
}

TEST(DmaMask, RangeFitsUpToTheLastByte)
{
	EXPECT_TRUE(dma_range_fits(0xfffff000, 0x1000, DMA_BITS(32)));
	EXPECT_FALSE(dma_range_fits(0xfffff001, 0x1000, DMA_BITS(32)));
	EXPECT_TRUE(overflow_is_reported(DMA_BITS(32)));
	EXPECT_FALSE(overflow_is_reported(DMA_BITS(24)));
}

TEST(DmaMask, MemoryAbove4GiBIsPastPageFrame0x100000)
{
	EXPECT_FALSE(memory_above_4g(0x100000));
	EXPECT_TRUE(memory_above_4g(0x100001));
}

} // namespace
