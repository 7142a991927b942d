// VT-d translation rules: widths and levels, the super-page choice, the
// invalidation mask, direction protection, the "intel_iommu=" words, the
// chipset checks, and the page-table walks on heap pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "../../drivers/iommu/intel-iommu-rules.h"

using namespace vtd;

namespace {

TEST(VtdWidths, IndexWidthAndLevels)
{
	struct Case {
		int agaw, width, levels;
	} cases[] = {{0, 30, 2}, {1, 39, 3}, {2, 48, 4}, {3, 57, 5}, {4, 64, 6}};
	for (const Case &c : cases) {
		EXPECT_EQ(width_of(c.agaw), c.width) << c.agaw;
		EXPECT_EQ(levels_of(c.agaw), c.levels) << c.agaw;
	}
	EXPECT_EQ(index_for_width(48), 2);
	EXPECT_EQ(index_for_width(39), 1);
	EXPECT_EQ(index_for_width(40), 2);
	EXPECT_EQ(index_for_width(64), 4);
}

TEST(VtdWidths, GuestWidthRoundsUpToWholeLevels)
{
	EXPECT_EQ(rounded_guest_width(48), 48);
	EXPECT_EQ(rounded_guest_width(39), 39);
	EXPECT_EQ(rounded_guest_width(40), 48);
	EXPECT_EQ(rounded_guest_width(36), 39);
	EXPECT_EQ(rounded_guest_width(60), 64); // 66 capped
}

TEST(VtdWidths, LevelSpansAndIndexes)
{
	EXPECT_EQ(level_pages(1), 1UL);
	EXPECT_EQ(level_pages(2), 512UL);
	EXPECT_EQ(level_pages(3), 512UL * 512);
	EXPECT_EQ(level_bytes(2), 2ULL << 20);
	EXPECT_EQ(level_bytes(3), 1ULL << 30);
	EXPECT_EQ(level_index(0x12345, 1), 0x145U);
	EXPECT_EQ(level_index(0x12345, 2), 0x091U);
	EXPECT_EQ(level_block_start(1000, 2), 512UL);
	EXPECT_TRUE(pfn_fits_width(48, (1UL << 36) - 1));
	EXPECT_FALSE(pfn_fits_width(48, 1UL << 36));
	EXPECT_TRUE(pfn_fits_width(64, (1UL << 52) - 1));
	EXPECT_FALSE(pfn_fits_width(64, 1UL << 52));
	EXPECT_EQ(last_pfn_of_width(39), (1UL << 27) - 1);
}

TEST(VtdSuperPage, LevelNeedsAlignmentOfBothFramesAndAWholeBlock)
{
	struct Case {
		int support;
		unsigned long iov, phys, pages;
		int level;
	} cases[] = {
		{1, 512, 1024, 1024, 2},      // both 2 MiB aligned, two blocks
		{1, 512, 1024, 513, 2},       // one block and a page
		{1, 512, 1024, 511, 1},       // not a whole block
		{1, 513, 1024, 1024, 1},      // I/O frame unaligned
		{1, 512, 1025, 1024, 1},      // physical frame unaligned
		{0, 512, 1024, 1024, 1},      // super pages off
		{1, 0x40000, 0x40000, 0x40000, 2}, // 1 GiB aligned, support stops at 2 MiB
		{2, 0x40000, 0x40000, 0x40000, 3},
		{2, 0x40000, 0x40000, 0x3FFFF, 2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(super_page_level(c.support, c.iov, c.phys, c.pages), c.level)
			<< c.iov << " " << c.phys << " " << c.pages;
}

TEST(VtdFlush, PageSelectiveMaskRoundsUpToAPowerOfTwo)
{
	unsigned long pages[] = {1, 2, 3, 4, 5, 8, 9, 250, 256, 257};
	unsigned masks[] = {0, 1, 2, 2, 3, 3, 4, 8, 8, 9};
	for (size_t i = 0; i < std::size(pages); i++)
		EXPECT_EQ(psi_mask(pages[i]), masks[i]) << pages[i];
}

TEST(VtdCaps, SuperPageSizesFromTheCommonField)
{
	EXPECT_EQ(super_page_sizes(0), 0);
	EXPECT_EQ(super_page_sizes(1), 1);
	EXPECT_EQ(super_page_sizes(3), 2);
	EXPECT_EQ(super_page_sizes(0xF), 4);
}

TEST(VtdDma, ProtectionOfEachDirection)
{
	const int r = int(pte_read), w = int(pte_write);
	struct Case {
		int dir;
		bool zlr;
		int prot;
	} cases[] = {
		{dma_bidirectional, true, r | w}, {dma_to_device, true, r}, {dma_from_device, true, w},
		{dma_bidirectional, false, r | w}, {dma_to_device, false, r}, {dma_from_device, false, r | w},
	};
	for (const Case &c : cases)
		EXPECT_EQ(direction_prot(c.dir, c.zlr), c.prot) << c.dir << c.zlr;
}

TEST(VtdDma, InterfaceProtectionSnoopsOnlyWhenTheDomainCan)
{
	EXPECT_EQ(api_prot(1, true), int(pte_read));
	EXPECT_EQ(api_prot(3, false), int(pte_read | pte_write));
	EXPECT_EQ(api_prot(7, false), int(pte_read | pte_write));
	EXPECT_EQ(api_prot(7, true), int(pte_read | pte_write | pte_snoop));
}

TEST(VtdDma, LimitOfAMaskInsideTheDomain)
{
	EXPECT_EQ(dma_limit_pfn(0xFFFFFFFFULL, 48), 0xFFFFFUL);
	EXPECT_EQ(dma_limit_pfn(~0ULL, 48), (1UL << 36) - 1);
	EXPECT_EQ(dma_limit_pfn(~0ULL, 39), (1UL << 27) - 1);
	EXPECT_EQ(aligned_pages(0xFF0, 100), 2UL);
	EXPECT_EQ(aligned_pages(0x1000, 0x1000), 1UL);
	EXPECT_EQ(aligned_pages(0x1, 0x1000), 2UL);
}

TEST(VtdContext, EntryWords)
{
	EXPECT_EQ(context_low(0x12345000, VTD_TRANSLATE_DEVICE_IOTLB), 0x12345000ULL | (1 << 2) | 1);
	EXPECT_EQ(context_low(0x12345FFF, VTD_TRANSLATE_MULTI_LEVEL), 0x12345000ULL | 1);
	EXPECT_EQ(context_low(0, VTD_TRANSLATE_PASS_THROUGH), (2ULL << 2) | 1);
	EXPECT_EQ(context_high(2, 0x1234), 2ULL | (0x1234ULL << 8));
	EXPECT_EQ(context_high(9, 0xFFFF), 1ULL | (0xFFFFULL << 8));
}

std::vector<option_item> items_of(const char *s)
{
	std::vector<option_item> v;
	for_each_option_item(s, [&](option_item i) { v.push_back(i); });
	return v;
}

TEST(VtdOption, ItemsMatchedByTheirBeginning)
{
	using I = option_item;
	struct Case {
		const char *text;
		std::vector<I> items;
	} cases[] = {
		{"on", {I::on}},
		{"off", {I::off}},
		{"on,strict", {I::on, I::strict}},
		{",,igfx_off", {I::igfx_off}},
		{"bogus,sp_off,,forcedac", {I::sp_off, I::forcedac}},
		{"onward", {I::on}},
		{"", {}},
		{",,,", {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(items_of(c.text), c.items) << c.text;
}

TEST(VtdQuirks, IsochronousUnitTlbCheck)
{
	EXPECT_EQ(isoch_tlb_verdict(1), isoch_verdict::normal_unit);
	EXPECT_EQ(isoch_tlb_verdict(0x10), isoch_verdict::fine);
	EXPECT_EQ(isoch_tlb_verdict(0), isoch_verdict::no_tlb);
	EXPECT_EQ(isoch_tlb_verdict(0x8), isoch_verdict::unusual);
	EXPECT_EQ(isoch_tlb_entries(0xFF), 0x1CU);
	EXPECT_EQ(quickdata_unit_base(0xFED9ABCD), 0xFED90000ULL + 0xA000);
}

// ---------------------------------------------------------------------
// The walks, on heap pages whose address stands for their physical one.

struct HostEnv {
	static inline std::set<void *> live;
	static inline int allocs, frees, flushes;
	static inline bool fail_alloc;
	struct report {
		unsigned long pfn;
		u64 found, wanted;
	};
	static inline std::vector<report> already_set;

	static void *alloc_table(int)
	{
		if (fail_alloc)
			return nullptr;
		void *p = std::aligned_alloc(page_size, page_size);
		std::memset(p, 0, page_size);
		live.insert(p);
		allocs++;
		return p;
	}
	static void free_table(void *p)
	{
		ASSERT_EQ(live.erase(p), 1U);
		frees++;
		std::free(p);
	}
	static u64 to_phys(const void *p) { return reinterpret_cast<u64>(p); }
	static void *to_virt(u64 a) { return reinterpret_cast<void *>(a); }
	static void flush_cache(const void *, size_t) { flushes++; }
	using freelist = std::vector<void *>;
	static void freelist_push(freelist &l, void *t) { l.push_back(t); }
	static void report_already_set(unsigned long pfn, u64 found, u64 wanted)
	{
		already_set.push_back({pfn, found, wanted});
	}
	struct sg_type {
		unsigned int offset, length;
		u64 dma_address;
		unsigned int dma_length;
		u64 page_phys;
		sg_type *next;
	};
	static sg_type *sg_next(sg_type *s) { return s->next; }
	static u64 sg_page_phys(const sg_type *s) { return s->page_phys; }
};

struct Domain {
	dma_pte *pgd = nullptr;
	int agaw = 2, gaw = 48, nid = -1, iommu_coherency = 1, iommu_superpage = 1;
};

class VtdPageTable : public ::testing::Test {
protected:
	Domain d;
	void SetUp() override
	{
		HostEnv::allocs = HostEnv::frees = HostEnv::flushes = 0;
		HostEnv::fail_alloc = false;
		HostEnv::already_set.clear();
		d.pgd = static_cast<dma_pte *>(HostEnv::alloc_table(-1));
		HostEnv::allocs = 0;
	}
	void TearDown() override
	{
		if (d.pgd)
			free_list(vtd::domain_unmap<HostEnv>(&d, 0, last_pfn_of_width(d.gaw)));
		EXPECT_EQ(d.pgd, nullptr);
		EXPECT_TRUE(HostEnv::live.empty()) << HostEnv::live.size() << " tables leaked";
	}
	static void free_list(const HostEnv::freelist &l)
	{
		for (void *p : l)
			HostEnv::free_table(p);
	}
	// The entry mapping pfn, and its level.
	u64 leaf(unsigned long pfn, int *level)
	{
		*level = 0;
		dma_pte *p = vtd::pfn_to_dma_pte<HostEnv>(&d, pfn, level);
		return p ? p->val : 0;
	}
	static constexpr int rw = int(pte_read | pte_write);
};

TEST_F(VtdPageTable, AlignedRunOfTwoBlocksUsesTwoSuperPagesAndNoLeafTable)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 1024, nullptr, 2048, 1024, rw), 0);
	// Level 3 and level 2 tables only.
	EXPECT_EQ(HostEnv::allocs, 2);
	for (unsigned long pfn : {1024UL, 1535UL, 1536UL, 2047UL}) {
		int level;
		u64 v = leaf(pfn, &level);
		EXPECT_EQ(level, 2) << pfn;
		EXPECT_TRUE(pte_is_super(v));
		EXPECT_EQ(pte_address(v), u64(level_block_start(pfn, 2) + 1024) << page_shift);
	}
}

TEST_F(VtdPageTable, RunOfABlockAndAPageUsesOneSuperPageAndOneLeaf)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 1024, 513, rw), 0);
	int level;
	u64 v = leaf(512, &level);
	EXPECT_EQ(level, 2);
	EXPECT_TRUE(pte_is_super(v));
	v = leaf(1024, &level);
	EXPECT_EQ(level, 1);
	EXPECT_FALSE(pte_is_super(v));
	EXPECT_EQ(pte_address(v), u64(1536) << page_shift);
	EXPECT_EQ(HostEnv::allocs, 3);
}

TEST_F(VtdPageTable, SuperPageOverASmallerTableClearsAndFreesIt)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 515, nullptr, 7, 1, rw), 0);
	EXPECT_EQ(HostEnv::allocs, 3);
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 1024, 512, rw), 0);
	EXPECT_EQ(HostEnv::frees, 1);
	EXPECT_TRUE(HostEnv::already_set.empty());
	int level;
	u64 v = leaf(515, &level);
	EXPECT_EQ(level, 2);
	EXPECT_EQ(pte_address(v), u64(1024) << page_shift);
}

TEST_F(VtdPageTable, MappingASetEntryKeepsItAndReports)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 10, nullptr, 100, 1, rw), 0);
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 10, nullptr, 200, 1, int(pte_read)), 0);
	ASSERT_EQ(HostEnv::already_set.size(), 1U);
	EXPECT_EQ(HostEnv::already_set[0].pfn, 10UL);
	EXPECT_EQ(HostEnv::already_set[0].found, (u64(100) << 12) | u64(rw));
	EXPECT_EQ(HostEnv::already_set[0].wanted, (u64(200) << 12) | pte_read);
	int level;
	EXPECT_EQ(pte_address(leaf(10, &level)), u64(100) << 12);
}

TEST_F(VtdPageTable, RefusedArguments)
{
	EXPECT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 0, 1, 0), -EINVAL);
	EXPECT_EQ(vtd::map_range<HostEnv>(&d, 1UL << 36, nullptr, 0, 1, rw), -EINVAL);
	EXPECT_EQ(vtd::map_range<HostEnv>(&d, (1UL << 36) - 1, nullptr, 0, 2, rw), -EINVAL);
	EXPECT_EQ(vtd::map_range<HostEnv>(&d, ~0UL, nullptr, 0, 2, rw), -EINVAL);
	HostEnv::fail_alloc = true;
	EXPECT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 0, 1, rw), -ENOMEM);
	EXPECT_EQ(HostEnv::allocs, 0);
}

TEST_F(VtdPageTable, OnlyReadWriteAndSnoopReachTheEntries)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 3, nullptr, 9, 1, rw | int(pte_snoop) | int(pte_super_page) | 0x300), 0);
	int level;
	EXPECT_EQ(leaf(3, &level), (u64(9) << 12) | u64(rw) | pte_snoop);
}

TEST_F(VtdPageTable, ClearRangeCrossesAMissingBlockAndKeepsTables)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 5, nullptr, 50, 1, rw), 0);
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 1027, nullptr, 60, 1, rw), 0); // level-2 entry 1 stays missing
	int allocs = HostEnv::allocs;
	vtd::clear_range<HostEnv>(&d, 0, 2047);
	int level;
	EXPECT_EQ(leaf(5, &level), 0ULL);
	EXPECT_EQ(leaf(1027, &level), 0ULL);
	EXPECT_EQ(level, 1); // the leaf table is still there
	EXPECT_EQ(HostEnv::frees, 0);
	EXPECT_EQ(HostEnv::allocs, allocs);
}

TEST_F(VtdPageTable, ClearRangeStopsAtItsEnd)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 50, 8, rw), 0);
	vtd::clear_range<HostEnv>(&d, 2, 5);
	int level;
	for (unsigned long pfn = 0; pfn < 8; pfn++)
		EXPECT_EQ(leaf(pfn, &level) != 0, pfn < 2 || pfn > 5) << pfn;
}

TEST_F(VtdPageTable, FreePagetableFreesOnlyWhollyCoveredTables)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 50, 1, rw), 0);
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 50, 1, rw), 0);
	vtd::clear_range<HostEnv>(&d, 0, 1023);
	vtd::free_pagetable<HostEnv>(&d, 0, 700); // covers the first leaf table only
	EXPECT_EQ(HostEnv::frees, 1);
	int level;
	leaf(0, &level);
	EXPECT_EQ(level, 2); // its level-2 entry is gone
	leaf(512, &level);
	EXPECT_EQ(level, 1);
}

TEST_F(VtdPageTable, UnmapOfTheWholeSpaceListsTheTopTable)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 50, 600, rw), 0);
	dma_pte *top = d.pgd;
	HostEnv::freelist l = vtd::domain_unmap<HostEnv>(&d, 0, last_pfn_of_width(d.gaw));
	EXPECT_EQ(d.pgd, nullptr);
	EXPECT_NE(std::find(l.begin(), l.end(), static_cast<void *>(top)), l.end());
	EXPECT_EQ(l.size(), HostEnv::live.size());
	EXPECT_EQ(HostEnv::frees, 0); // nothing freed before the caller says so
	free_list(l);
}

TEST_F(VtdPageTable, UnmapOfPartOfATableClearsLeavesAndFreesNothing)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 50, 16, rw), 0);
	HostEnv::freelist l = vtd::domain_unmap<HostEnv>(&d, 4, 7);
	EXPECT_TRUE(l.empty());
	int level;
	for (unsigned long pfn = 0; pfn < 16; pfn++)
		EXPECT_EQ(leaf(pfn, &level) != 0, pfn < 4 || pfn > 7) << pfn;
}

TEST_F(VtdPageTable, UnmapOfAWholeBlockCollectsItsTable)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 50, 3, rw), 0);
	HostEnv::freelist l = vtd::domain_unmap<HostEnv>(&d, 512, 1023);
	EXPECT_EQ(l.size(), 1U);
	int level;
	leaf(512, &level);
	EXPECT_EQ(level, 2);
	free_list(l);
}

TEST_F(VtdPageTable, UnmapOfPartOfASuperPageTakesTheWholeBlock)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 1024, 512, rw), 0);
	HostEnv::freelist l = vtd::domain_unmap<HostEnv>(&d, 512, 512);
	EXPECT_TRUE(l.empty());
	int level;
	EXPECT_EQ(leaf(700, &level), 0ULL);
}

TEST_F(VtdPageTable, NoTableIsBuiltUnderASuperPage)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 1024, 512, rw), 0);
	int level = 1;
	EXPECT_EQ(vtd::pfn_to_dma_pte<HostEnv>(&d, 600, &level), nullptr);
	EXPECT_EQ(vtd::map_range<HostEnv>(&d, 600, nullptr, 5, 1, rw), -ENOMEM);
}

TEST_F(VtdPageTable, LookupOfAnyLevelFindsTheSuperPage)
{
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 512, nullptr, 1024, 512, rw), 0);
	int level;
	u64 v = leaf(512 + 77, &level);
	EXPECT_EQ(level, 2);
	EXPECT_EQ(pte_address(v), u64(1024) << 12); // the block's base, no offset
	EXPECT_EQ(leaf(5000, &level), 0ULL);
}

TEST_F(VtdPageTable, ScatterElementsGetTheirPlaceInTheRange)
{
	HostEnv::sg_type s[3] = {};
	s[0] = {0x10, 0x1000, 0, 0, 0x7000, &s[1]}; // touches 2 pages
	s[1] = {0, 0x800, 0, 0, 0x20000, &s[2]};     // 1 page
	s[2] = {0x800, 0x1800, 0, 0, 0x30000, nullptr}; // 2 pages
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 0x100, &s[0], 0, 5, rw), 0);
	EXPECT_EQ(s[0].dma_address, 0x100010ULL);
	EXPECT_EQ(s[1].dma_address, 0x102000ULL);
	EXPECT_EQ(s[2].dma_address, 0x103800ULL);
	EXPECT_EQ(s[2].dma_length, 0x1800U);
	int level;
	EXPECT_EQ(pte_address(leaf(0x101, &level)), 0x8000ULL);
	EXPECT_EQ(pte_address(leaf(0x102, &level)), 0x20000ULL);
	EXPECT_EQ(pte_address(leaf(0x104, &level)), 0x31000ULL);
}

TEST_F(VtdPageTable, NonCoherentDomainWritesEntriesBack)
{
	d.iommu_coherency = 0;
	ASSERT_EQ(vtd::map_range<HostEnv>(&d, 0, nullptr, 1, 4, rw), 0);
	// Two new tables (each page and its entry), and the four leaves once.
	EXPECT_EQ(HostEnv::flushes, 2 * 3 + 1);
}

} // namespace

namespace {

identity_facts pci_fn(u32 class_, bool pcie = true, bool root = true, int type = 0)
{
	identity_facts f = {};
	f.is_pci = true;
	f.vendor = 0x1234;
	f.device = 0x5678;
	f.class_ = class_;
	f.is_pcie = pcie;
	f.on_root_bus = root;
	f.pcie_type = type;
	return f;
}

TEST(VtdIdentity, WhichDevicesMayBeIdentityMapped)
{
	identity_facts azalia = pci_fn(0x040300);
	azalia.vendor = intel_vendor;
	azalia.device = azalia_device;
	identity_facts rmrr_storage = pci_fn(0x010601);
	rmrr_storage.has_rmrr = true;
	identity_facts rmrr_usb = pci_fn(0x0C0330);
	rmrr_usb.has_rmrr = true;
	identity_facts acpi = {};
	identity_facts acpi_rmrr = {};
	acpi_rmrr.has_rmrr = true;
	struct Case {
		const char *what;
		identity_facts f;
		int selection;
		bool want;
	} cases[] = {
		{"endpoint, all devices", pci_fn(0x020000), identmap_all, true},
		{"endpoint, graphics only", pci_fn(0x020000), identmap_gfx, false},
		{"display, graphics only", pci_fn(0x030000), identmap_gfx, true},
		{"azalia, azalia bit", azalia, identmap_azalia, true},
		{"azalia, no bit", azalia, 0, false},
		{"RMRR storage device, all", rmrr_storage, identmap_all, false},
		{"RMRR USB controller, all", rmrr_usb, identmap_all, true},
		{"conventional device off the root bus", pci_fn(0x020000, false, false), identmap_all, false},
		{"conventional device on the root bus", pci_fn(0x020000, false, true), identmap_all, true},
		{"conventional PCI-to-PCI bridge", pci_fn(0x060400, false, true), identmap_all, false},
		{"Express-to-PCI bridge", pci_fn(0x060400, true, true, pcie_type_pci_bridge), identmap_all, false},
		{"Express endpoint below a switch", pci_fn(0x020000, true, false), identmap_all, true},
		{"non-PCI device", acpi, 0, true},
		{"non-PCI device with an RMRR", acpi_rmrr, identmap_all, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(identity_candidate(c.f, c.selection), c.want) << c.what;
}

TEST(VtdIdentity, TheMaskMustCoverAllMemory)
{
	const u64 required = (1ULL << 33) - 1;
	EXPECT_TRUE(mask_covers_memory(~0ULL, 0, required));
	EXPECT_TRUE(mask_covers_memory(~0ULL, required, required));
	EXPECT_FALSE(mask_covers_memory(~0ULL, 0xFFFFFFFF, required)); // the coherent mask is smaller
	EXPECT_FALSE(mask_covers_memory(0xFFFFFFFF, 0, required));
	EXPECT_TRUE(mask_covers_memory(0xFFFFFFF, 0, 0x7FFFFFF));
}

} // namespace
