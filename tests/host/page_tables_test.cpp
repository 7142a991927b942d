// The direct mapping's range splitter, page-table entry helpers, access
// and dirty tracking on entries, and fixed-address slots.
#include <gtest/gtest.h>

#include "case_names.h"

#include <string>
#include <vector>

#include "kapi.h"
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/processor.h>

#include "../../arch/x86/mm/mm_internal.h"

namespace {

constexpr unsigned long KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr unsigned int M4K = 0, M2M = 1U << PG_LEVEL_2M, M1G = 1U << PG_LEVEL_1G;

struct Piece {
	unsigned long start, end;
	unsigned int mask;
	bool operator==(const Piece &o) const { return start == o.start && end == o.end && mask == o.mask; }
};

std::ostream &operator<<(std::ostream &os, const Piece &p)
{
	return os << std::hex << "[" << p.start << "," << p.end << ") mask " << p.mask;
}

// Memory of the boot map for the widening step; empty: no widening.
std::vector<std::pair<unsigned long, unsigned long>> boot_memory;

bool in_boot_memory(unsigned long start, unsigned long size)
{
	for (auto &[s, e] : boot_memory)
		if (start >= s && start + size <= e)
			return true;
	return false;
}

struct SplitCase {
	const char *name;
	unsigned long start, end;
	unsigned int mask;
	std::vector<std::pair<unsigned long, unsigned long>> memory; // empty: after boot
	std::vector<Piece> pieces;
};

class DirectMapSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DirectMapSplit, CutsRangesByAlignmentAndAllowedPageSizes)
{
	const SplitCase &c = GetParam();
	boot_memory = c.memory;
	map_range mr[NR_RANGE_MR] = {};
	int n = split_mem_range(mr, c.start, c.end, c.mask, c.memory.empty() ? nullptr : in_boot_memory);
	std::vector<Piece> got;
	for (int i = 0; i < n; i++)
		got.push_back({mr[i].start, mr[i].end, mr[i].page_size_mask});
	EXPECT_EQ(got, c.pieces);
}

const std::vector<std::pair<unsigned long, unsigned long>> AFTER_BOOT = {};

INSTANTIATE_TEST_SUITE_P(
	Ranges, DirectMapSplit,
	::testing::Values(
		SplitCase{"isa_range_below_2m", 0, 1 * MiB, M2M | M1G, AFTER_BOOT, {{0, 1 * MiB, M4K}}},
		SplitCase{"small_unaligned_region_below_2m", 0x1000, 0x9f000, M2M | M1G, AFTER_BOOT,
			  {{0x1000, 0x9f000, M4K}}},
		// The 2 MiB piece and the 2 MiB tail join across the 1 GiB line.
		SplitCase{"end_not_gib_aligned_joins_2m_pieces", 1 * MiB, 1 * GiB + 2 * MiB, M2M | M1G,
			  AFTER_BOOT, {{1 * MiB, 2 * MiB, M4K}, {2 * MiB, 1 * GiB + 2 * MiB, M2M}}},
		SplitCase{"head_widened_when_first_2m_is_memory", 1 * MiB, 1 * GiB + 2 * MiB, M2M,
			  {{0, 4 * GiB}}, {{1 * MiB, 1 * GiB + 2 * MiB, M2M}}},
		SplitCase{"head_stays_4k_when_first_2m_has_a_hole", 1 * MiB, 1 * GiB + 2 * MiB, M2M,
			  {{0, 0x9f000}, {1 * MiB, 4 * GiB}}, {{1 * MiB, 2 * MiB, M4K}, {2 * MiB, 1 * GiB + 2 * MiB, M2M}}},
		SplitCase{"region_below_1g_crossing_2m", 1 * MiB, 512 * MiB, M2M | M1G, AFTER_BOOT,
			  {{1 * MiB, 2 * MiB, M4K}, {2 * MiB, 512 * MiB, M2M}}},
		SplitCase{"all_ram_to_4g_without_gib_pages", 0, 4 * GiB, M2M, AFTER_BOOT, {{0, 4 * GiB, M2M}}},
		SplitCase{"all_ram_to_4g_with_gib_pages", 0, 4 * GiB, M2M | M1G, AFTER_BOOT,
			  {{0, 4 * GiB, M2M | M1G}}},
		SplitCase{"ram_above_4g_with_gib_pages", 1 * MiB, 5 * GiB, M2M | M1G, AFTER_BOOT,
			  {{1 * MiB, 2 * MiB, M4K}, {2 * MiB, 1 * GiB, M2M}, {1 * GiB, 5 * GiB, M2M | M1G}}},
		SplitCase{"unaligned_both_ends_needs_all_five_pieces", 0x1ff000, 0x80201000, M2M | M1G,
			  AFTER_BOOT,
			  {{0x1ff000, 2 * MiB, M4K},
			   {2 * MiB, 1 * GiB, M2M},
			   {1 * GiB, 2 * GiB, M2M | M1G},
			   {2 * GiB, 2 * GiB + 2 * MiB, M2M},
			   {2 * GiB + 2 * MiB, 0x80201000, M4K}}},
		SplitCase{"unaligned_both_ends_without_large_pages", 0x1ff000, 0x80201000, M4K, AFTER_BOOT,
			  {{0x1ff000, 0x80201000, M4K}}},
		SplitCase{"one_page_past_a_gib_line", 1 * GiB, 1 * GiB + 4 * KiB, M2M | M1G, AFTER_BOOT,
			  {{1 * GiB, 1 * GiB + 4 * KiB, M4K}}},
		SplitCase{"tail_widened_to_gib_when_whole_gib_is_memory", 0, 1 * GiB + 4 * KiB, M2M | M1G,
			  {{0, 2 * GiB}}, {{0, 1 * GiB + 4 * KiB, M2M | M1G}}}),
	CaseName{});

TEST(DirectMapSplit, NamesTheLargestPageSize)
{
	map_range r = {0, 1, M2M | M1G};
	EXPECT_STREQ(page_size_string(&r), "1G");
	r.page_size_mask = M2M;
	EXPECT_STREQ(page_size_string(&r), "2M");
	r.page_size_mask = M4K;
	EXPECT_STREQ(page_size_string(&r), "4k");
}

// Restores the supported-bits mask a test changed.
struct SupportedMaskGuard {
	pteval_t saved = __supported_pte_mask;
	~SupportedMaskGuard() { __supported_pte_mask = saved; }
};

TEST(PageTableEntry, PresentProtectionsLoseUnsupportedBits)
{
	SupportedMaskGuard guard;
	__supported_pte_mask = ~(_PAGE_SPLITTING | _PAGE_NX);
	pte_t pte = pfn_pte(0x12345, PAGE_KERNEL);
	EXPECT_EQ(pte_val(pte), 0x12345000UL | 0x163);
	EXPECT_TRUE(pte_exec(pte));
	// A non-present protection keeps every bit.
	pte = pfn_pte(0x12345, __pgprot(_PAGE_PROTNONE | _PAGE_NX));
	EXPECT_EQ(pte_val(pte), 0x12345000UL | _PAGE_PROTNONE | _PAGE_NX);

	__supported_pte_mask = ~_PAGE_SPLITTING;
	EXPECT_EQ(pte_val(pfn_pte(0x12345, PAGE_KERNEL)), 0x8000000012345163UL);
	EXPECT_EQ(pmd_val(pfn_pmd(0x200, PAGE_KERNEL_LARGE)), 0x80000000002001e3UL);
}

TEST(PageTableEntry, FramesOutsideThePhysicalMaskAreDropped)
{
	SupportedMaskGuard guard;
	__supported_pte_mask = ~_PAGE_SPLITTING;
	pte_t pte = pfn_pte(~0UL, PAGE_KERNEL);
	EXPECT_EQ(pte_pfn(pte), PTE_PFN_MASK >> PAGE_SHIFT);
	EXPECT_EQ(pte_flags(pte), __PAGE_KERNEL);
}

TEST(PageTableEntry, PresenceAndLeafTests)
{
	struct Case {
		pteval_t v;
		bool pte_present, pmd_present, pmd_large, pud_large;
	} cases[] = {
		{0, false, false, false, false},
		{_PAGE_PRESENT, true, true, false, false},
		{_PAGE_PROTNONE, true, true, false, false},
		{_PAGE_NUMA, true, true, false, false},
		// A large PMD being split is present though bit 0 is clear.
		{_PAGE_PSE, false, true, true, false},
		{_PAGE_PSE | _PAGE_PRESENT, true, true, true, true},
		{_PAGE_RW | _PAGE_DIRTY, false, false, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.v);
		EXPECT_EQ(pte_present(__pte(c.v)), c.pte_present);
		EXPECT_EQ(pmd_present(__pmd(c.v)), c.pmd_present);
		EXPECT_EQ(pmd_large(__pmd(c.v)), c.pmd_large);
		EXPECT_EQ(pud_large(__pud(c.v)), c.pud_large);
	}
}

TEST(PageTableEntry, IndexesOfEachLevel)
{
	unsigned long a = 0xffff880123456789UL;
	EXPECT_EQ(pgd_index(a), 272u);
	EXPECT_EQ(pud_index(a), 4u);
	EXPECT_EQ(pmd_index(a), 0x11au);
	EXPECT_EQ(pte_index(a), 0x56u);
	EXPECT_EQ(pgd_index(0xffffffffff600000UL), 511u);
}

TEST(PageTableEntry, FlagChangesTouchOnlyTheirBit)
{
	pte_t pte = __pte(0x8000000012345163UL);
	EXPECT_EQ(pte_val(pte_mkold(pte)), 0x8000000012345143UL);
	EXPECT_EQ(pte_val(pte_mkclean(pte)), 0x8000000012345123UL);
	EXPECT_EQ(pte_val(pte_wrprotect(pte)), 0x8000000012345161UL);
	EXPECT_EQ(pte_val(pte_mkexec(pte)), 0x12345163UL);
	EXPECT_TRUE(pte_young(pte) && pte_dirty(pte) && pte_write(pte) && pte_global(pte));
}

TEST(AccessFlags, SetAccessFlagsWritesOnlyChangedDirtyEntries)
{
	pte_t slot = __pte(0x1000 | _PAGE_PRESENT);
	// Equal entry: nothing changed, nothing written.
	EXPECT_EQ(ptep_set_access_flags(nullptr, 0, &slot, __pte(0x1000 | _PAGE_PRESENT), 1), 0);
	// Different entry without dirty: reported, not written.
	pte_t newer = __pte(0x1000 | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY);
	EXPECT_EQ(ptep_set_access_flags(nullptr, 0, &slot, newer, 0), 1);
	EXPECT_EQ(pte_val(slot), 0x1000 | _PAGE_PRESENT);
	EXPECT_EQ(ptep_set_access_flags(nullptr, 0, &slot, newer, 1), 1);
	EXPECT_EQ(pte_val(slot), pte_val(newer));

	pmd_t pmd = __pmd(0x200000 | _PAGE_PRESENT | _PAGE_PSE);
	pmd_t newer_pmd = __pmd(pmd_val(pmd) | _PAGE_ACCESSED);
	EXPECT_EQ(pmdp_set_access_flags(nullptr, 0, &pmd, newer_pmd, 1), 1);
	EXPECT_EQ(pmd_val(pmd), pmd_val(newer_pmd));
}

TEST(AccessFlags, TestAndClearYoungClearsOnlyTheAccessedBit)
{
	pte_t slot = __pte(0x1000 | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY);
	EXPECT_EQ(ptep_test_and_clear_young(nullptr, 0, &slot), 1);
	EXPECT_EQ(pte_val(slot), 0x1000 | _PAGE_PRESENT | _PAGE_DIRTY);
	EXPECT_EQ(ptep_test_and_clear_young(nullptr, 0, &slot), 0);
	EXPECT_EQ(ptep_clear_flush_young(nullptr, 0, &slot), 0);

	pmd_t pmd = __pmd(0x200000 | _PAGE_PRESENT | _PAGE_PSE | _PAGE_ACCESSED);
	EXPECT_EQ(pmdp_test_and_clear_young(nullptr, 0, &pmd), 1);
	EXPECT_EQ(pmd_val(pmd), 0x200000 | _PAGE_PRESENT | _PAGE_PSE);
}

// set_pte_vaddr as the fixmap code calls it.
std::vector<std::pair<unsigned long, pteval_t>> set_pte_vaddr_calls;

} // namespace

extern "C" {
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
// The boot processor's features, as x86_configure_nx reads them.
struct cpuinfo_x86 boot_cpu_data;
}

extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pte)
{
	set_pte_vaddr_calls.emplace_back(vaddr, pte_val(pte));
}

namespace {

TEST(Fixmap, SlotsCountDownFromTheTop)
{
	EXPECT_EQ(__fix_to_virt(0), 0xffffffffff7ff000UL);
	EXPECT_EQ(__fix_to_virt(VSYSCALL_PAGE), 0xffffffffff600000UL);
	EXPECT_EQ(__fix_to_virt(FIX_BTMAP_BEGIN), 0xffffffffff200000UL);
	EXPECT_EQ(virt_to_fix(__fix_to_virt(FIX_APIC_BASE) + 0x123), static_cast<unsigned long>(FIX_APIC_BASE));
	// The early-ioremap window lies inside one PMD.
	EXPECT_EQ(__fix_to_virt(FIX_BTMAP_BEGIN) & PMD_MASK, __fix_to_virt(FIX_BTMAP_END) & PMD_MASK);
}

TEST(Fixmap, SetAndClearMapTheSlotAddress)
{
	SupportedMaskGuard guard;
	__supported_pte_mask = ~_PAGE_SPLITTING;
	set_pte_vaddr_calls.clear();
	int before = fixmaps_set;

	set_fixmap(FIX_BTMAP_BEGIN, 0xfee00123);
	set_fixmap_nocache(FIX_APIC_BASE, 0xfee00000);
	clear_fixmap(FIX_BTMAP_BEGIN);

	ASSERT_EQ(set_pte_vaddr_calls.size(), 3u);
	EXPECT_EQ(set_pte_vaddr_calls[0].first, 0xffffffffff200000UL);
	EXPECT_EQ(set_pte_vaddr_calls[0].second, 0x80000000fee00163UL);
	EXPECT_EQ(set_pte_vaddr_calls[1].second, 0x80000000fee0017bUL);
	EXPECT_EQ(set_pte_vaddr_calls[2].first, 0xffffffffff200000UL);
	EXPECT_EQ(set_pte_vaddr_calls[2].second, 0UL);
	EXPECT_EQ(fixmaps_set, before + 3);
}

TEST(NoExecute, FollowsTheProcessorAndTheOption)
{
	SupportedMaskGuard guard;
	struct Case {
		bool cpu_nx;
		int disable;
		bool want_nx;
	} cases[] = {{true, 0, true}, {true, 1, false}, {false, 0, false}, {false, 1, false}};
	for (const Case &c : cases) {
		if (c.cpu_nx)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_NX);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_NX);
		disable_nx = c.disable;
		x86_configure_nx();
		EXPECT_EQ((__supported_pte_mask & _PAGE_NX) != 0, c.want_nx) << c.cpu_nx << c.disable;
	}
	disable_nx = 0;
}

TEST(FixmapDeathTest, IndexPastTheEndIsABug)
{
	EXPECT_DEATH(__native_set_fixmap(static_cast<enum fixed_addresses>(__end_of_fixed_addresses), __pte(0)), "");
}

} // namespace
