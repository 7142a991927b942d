// The kernel's page tables as boot left them: the direct mapping over all
// RAM with large pages, the trimmed image mapping and the fixmap slots.
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/irqflags.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/sched.h>

extern "C" {
extern int direct_gbpages;
extern int page_size_mask;
}

namespace {

// The leaf mapping a kernel address, and its level; PG_LEVEL_NONE when
// the address is not mapped.
struct leaf {
	enum pg_level level;
	unsigned long entry;
};

leaf lookup(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return {PG_LEVEL_NONE, 0};
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return {PG_LEVEL_NONE, 0};
	if (pud_large(*pud))
		return {PG_LEVEL_1G, pud_val(*pud)};
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!(pmd_val(*pmd) & _PAGE_PRESENT))
		return {PG_LEVEL_NONE, 0};
	if (pmd_large(*pmd))
		return {PG_LEVEL_2M, pmd_val(*pmd)};
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (!(pte_val(*pte) & _PAGE_PRESENT))
		return {PG_LEVEL_NONE, 0};
	return {PG_LEVEL_4K, pte_val(*pte)};
}

// The physical address a leaf gives for addr.
unsigned long leaf_phys(const leaf &l, unsigned long addr)
{
	unsigned long size = l.level == PG_LEVEL_1G ? PUD_SIZE : l.level == PG_LEVEL_2M ? PMD_SIZE : PAGE_SIZE;
	unsigned long frame = l.entry & PTE_PFN_MASK & ~(size - 1);
	return frame + (addr & (size - 1));
}

unsigned long dm(unsigned long phys) { return reinterpret_cast<unsigned long>(__va(phys)); }

} // namespace

KTEST(direct_mapping, every_ram_range_is_mapped_to_itself)
{
	for (const memblock_range &r : memblock_ranges(&memblock.memory, nullptr, NUMA_NO_NODE)) {
		KT_EXPECT(pfn_range_is_mapped(r.start >> PAGE_SHIFT, r.end >> PAGE_SHIFT));
		const unsigned long ends[] = {r.start, r.end - 1};
		for (unsigned long phys : ends) {
			leaf l = lookup(dm(phys));
			KT_EXPECT(l.level != PG_LEVEL_NONE);
			KT_EXPECT_EQ(leaf_phys(l, dm(phys)), phys);
		}
	}
}

KTEST(direct_mapping, last_ram_page_reads_back)
{
	KT_EXPECT(max_pfn_mapped >= max_pfn);
	volatile unsigned long *last = static_cast<volatile unsigned long *>(__va((max_pfn - 1) << PAGE_SHIFT));
	unsigned long saved = last[0];
	last[0] = 0x5a5aa5a5deadbeefUL;
	KT_EXPECT_EQ(last[0], 0x5a5aa5a5deadbeefUL);
	last[0] = saved;
}

KTEST(direct_mapping, ram_uses_the_largest_pages_allowed)
{
	bool has_2m = page_size_mask & (1 << PG_LEVEL_2M);
	bool has_1g = page_size_mask & (1 << PG_LEVEL_1G);
	KT_EXPECT_EQ(has_1g, direct_gbpages != 0);

	int checked_1g = 0, checked_2m = 0;
	for (unsigned long gib = 0; gib < (max_pfn << PAGE_SHIFT); gib += PUD_SIZE) {
		// A whole GiB of RAM gets one leaf when 1 GiB pages are allowed.
		if (has_1g && memblock_is_region_memory(gib, PUD_SIZE)) {
			KT_EXPECT_EQ(lookup(dm(gib)).level, PG_LEVEL_1G);
			checked_1g++;
		}
		for (unsigned long m = gib; m < gib + PUD_SIZE; m += PMD_SIZE) {
			if (!has_2m || !memblock_is_region_memory(m, PMD_SIZE))
				continue;
			KT_EXPECT(lookup(dm(m)).level >= PG_LEVEL_2M);
			checked_2m++;
		}
	}
	KT_EXPECT(!has_2m || checked_2m > 0);
	// Below the first GiB lies the ISA hole: a 1 GiB leaf is only
	// possible above it, on machines with more than 2 GiB.
	KT_EXPECT(!has_1g || (max_pfn << PAGE_SHIFT) < 2 * PUD_SIZE || checked_1g > 0);
}

KTEST(direct_mapping, entries_carry_the_supported_bits)
{
	leaf l = lookup(dm(__pa_symbol(_text)));
	KT_EXPECT(l.level != PG_LEVEL_NONE);
	KT_EXPECT(l.entry & _PAGE_RW);
	KT_EXPECT_EQ(l.entry & _PAGE_NX, __supported_pte_mask & _PAGE_NX);
	// The tables loaded are the kernel's own, or, for a kernel thread that
	// last ran after a user task, that task's, which it borrows; a flush
	// of the borrowed tables (their task exiting elsewhere) puts the
	// kernel's own back while the borrow stands. Read with interrupts off,
	// so that no flush comes between the two reads.
	IrqSaveGuard irqs;
	const unsigned long cr3 = native_read_cr3();
	const unsigned long own = __pa_symbol(init_level4_pgt);
	KT_EXPECT(cr3 == own || (current->active_mm != &init_mm && cr3 == __pa(current->active_mm->pgd)));
}

KTEST(direct_mapping, mapping_an_existing_range_again_changes_nothing)
{
	unsigned long addr = dm(16UL << 20);
	leaf before = lookup(addr);
	KT_EXPECT_EQ(init_memory_mapping(16UL << 20, 18UL << 20), (18UL << 20) >> PAGE_SHIFT);
	leaf after = lookup(addr);
	KT_EXPECT_EQ(after.level, before.level);
	KT_EXPECT_EQ(after.entry, before.entry);
}

KTEST(direct_mapping, image_mapping_keeps_only_the_image)
{
	unsigned long text = reinterpret_cast<unsigned long>(_text);
	unsigned long end = round_up(reinterpret_cast<unsigned long>(_brk_end), PMD_SIZE);
	KT_EXPECT(pmd_val(level2_kernel_pgt[pmd_index(text)]) & _PAGE_PRESENT);
	KT_EXPECT(pmd_val(level2_kernel_pgt[pmd_index(end - 1)]) & _PAGE_PRESENT);
	unsigned long limit = __START_KERNEL_map + min(max_pfn_mapped << PAGE_SHIFT, KERNEL_IMAGE_SIZE);
	for (unsigned long v = end; v + PMD_SIZE <= limit; v += PMD_SIZE)
		KT_EXPECT(pmd_none(level2_kernel_pgt[pmd_index(v)]));
	for (unsigned long v = __START_KERNEL_map; v < (text & PMD_MASK); v += PMD_SIZE)
		KT_EXPECT(pmd_none(level2_kernel_pgt[pmd_index(v)]));
}

namespace {
alignas(4096) unsigned long fixmap_target[512];
}

KTEST(fixmap, set_and_clear_round_trip)
{
	// A permanent slot (table built into the image) and one in the
	// table-less PMD above it.
	const enum fixed_addresses slots[] = {FIX_TEXT_POKE0, static_cast<enum fixed_addresses>(100)};
	for (enum fixed_addresses idx : slots) {
		fixmap_target[3] = 0x1122334455667788UL;
		int before = fixmaps_set;
		auto *through = static_cast<volatile unsigned long *>(
			set_fixmap_offset(idx, __pa_symbol(fixmap_target) + 3 * sizeof(unsigned long)));
		KT_EXPECT_EQ(fixmaps_set, before + 1);
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(through) & PAGE_MASK, fix_to_virt(idx));
		KT_EXPECT_EQ(*through, 0x1122334455667788UL);
		*through = 0x8877665544332211UL;
		KT_EXPECT_EQ(READ_ONCE(fixmap_target[3]), 0x8877665544332211UL);

		leaf l = lookup(fix_to_virt(idx));
		KT_EXPECT_EQ(l.level, PG_LEVEL_4K);
		KT_EXPECT_EQ(l.entry & PTE_PFN_MASK, __pa_symbol(fixmap_target));

		clear_fixmap(idx);
		KT_EXPECT_EQ(lookup(fix_to_virt(idx)).level, PG_LEVEL_NONE);
	}
}

KTEST(virt_addr_valid, image_and_direct_mapping_addresses)
{
	const unsigned long too_wide = PAGE_OFFSET + (1UL << boot_cpu_data.x86_phys_bits);
	const struct {
		unsigned long addr;
		bool valid;
	} cases[] = {
		{reinterpret_cast<unsigned long>(_text), true},
		{reinterpret_cast<unsigned long>(__va(__pa_symbol(_text))), true},
		{reinterpret_cast<unsigned long>(__va((max_pfn - 1) << PAGE_SHIFT)), true},
		// 512 MiB into the image mapping is past its end.
		{0xffffffffa0000000UL, false},
		{PAGE_OFFSET - 1, false},
		{0, false},
		{too_wide, false},
		// A frame beyond every memory section with a map.
		{PAGE_OFFSET + (1UL << MAX_PHYSMEM_BITS) - PAGE_SIZE, false},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(__virt_addr_valid(c.addr), c.valid);
}
