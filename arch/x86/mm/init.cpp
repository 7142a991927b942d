// The direct mapping of all physical memory: which page sizes it may use,
// how boot builds it top-down, and where its page-table pages come from.
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/gfp.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/range.h>
#include <varno/string.h>

#include "mm_internal.h"

#define INIT_PGT_BUF_SIZE (6 * PAGE_SIZE)

static_assert(E820_X_MAX == 320);

extern "C" {
// Use 1 GiB pages when the processor has them ("gbpages", "nogbpages").
int direct_gbpages = 1;
// PG_LEVEL_2M and PG_LEVEL_1G bits: the page sizes the direct mapping may use.
int page_size_mask;

// The early page-table buffer in the brk area, as frame numbers: first,
// next free, end.
unsigned long pgt_buf_start;
unsigned long pgt_buf_end;
unsigned long pgt_buf_top;

unsigned long max_pfn_mapped;
unsigned long max_low_pfn_mapped;

// Sorted, merged frame ranges that the direct mapping covers.
struct range pfn_mapped[E820_X_MAX];
int nr_pfn_mapped;
}

// The early page-table buffer's share of the brk area.
RESERVE_BRK(early_pgt_alloc, INIT_PGT_BUF_SIZE);

// Lowest frame mapped so far by the top-down build: page-table pages come
// from [min_pfn_mapped, max_pfn_mapped).
static unsigned long min_pfn_mapped;
// False while the range being mapped overlaps the part of the early
// buffer not yet handed out.
static bool can_use_brk_pgt = true;


early_boot_flag("gbpages", direct_gbpages, 1);

early_boot_flag("nogbpages", direct_gbpages, 0);

extern "C" void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = INIT_PGT_BUF_SIZE;
	phys_addr_t base = __pa(extend_brk(tables, PAGE_SIZE));

	pgt_buf_start = base >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

extern "C" void *alloc_low_pages(unsigned int num)
{
	unsigned long pfn;

	if (after_bootmem) {
		const unsigned int order = num > 1 ? static_cast<unsigned int>(fls_long(num - 1)) : 0;
		unsigned long addr = __get_free_pages(gfp_t{GFP_ATOMIC} | GFP_NOTRACK | GFP_ZERO, order);
		if (!addr)
			panic("alloc_low_pages: can not alloc memory");
		return reinterpret_cast<void *>(addr);
	}

	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		if (min_pfn_mapped >= max_pfn_mapped)
			panic("alloc_low_pages: ran out of memory");
		unsigned long ret = memblock_find_in_range(min_pfn_mapped << PAGE_SHIFT,
							   max_pfn_mapped << PAGE_SHIFT,
							   PAGE_SIZE * num, PAGE_SIZE);
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		if (memblock_reserve(ret, PAGE_SIZE * num))
			panic("alloc_low_pages: can not reserve the pages found");
		pfn = ret >> PAGE_SHIFT;
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
		printk(KERN_DEBUG "BRK [%#010lx, %#010lx] PGTABLE\n", pfn << PAGE_SHIFT,
		       ((pfn + num) << PAGE_SHIFT) - 1);
	}

	for (unsigned int i = 0; i < num; i++)
		clear_page(__va((pfn + i) << PAGE_SHIFT));

	return __va(pfn << PAGE_SHIFT);
}

// The page sizes the processor allows, and the control-register bits that
// go with them.
static void __init probe_page_size_mask(void)
{
	if (direct_gbpages && boot_cpu_has(X86_FEATURE_GBPAGES))
		printk(KERN_INFO "Using GB pages for direct mapping\n");
	else
		direct_gbpages = 0;

	if (direct_gbpages)
		page_size_mask |= 1 << PG_LEVEL_1G;

	if (boot_cpu_has(X86_FEATURE_PSE)) {
		page_size_mask |= 1 << PG_LEVEL_2M;
		set_in_cr4(X86_CR4_PSE);
	}

	if (boot_cpu_has(X86_FEATURE_PGE)) {
		set_in_cr4(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}
}

static bool region_is_memory(unsigned long start, unsigned long size)
{
	return memblock_is_region_memory(start, size) != 0;
}

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	nr_pfn_mapped = add_range_with_merge(pfn_mapped, E820_X_MAX, nr_pfn_mapped, start_pfn, end_pfn);
	nr_pfn_mapped = clean_sort_range(pfn_mapped, E820_X_MAX);

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);

	constexpr unsigned long four_gib_pfn = 1UL << (32 - PAGE_SHIFT);
	if (start_pfn < four_gib_pfn)
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, four_gib_pfn));
}

extern "C" int pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return 1;
	return 0;
}

// Maps [start, end) of physical memory at its direct-mapping address and
// returns the frame just past what was mapped.
extern "C" unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;

	printk(KERN_INFO "init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

	memset(mr, 0, sizeof(mr));
	int nr_range = split_mem_range(mr, start, end, static_cast<unsigned int>(page_size_mask),
				       after_bootmem ? nullptr : region_is_memory);

	for (int i = 0; i < nr_range; i++)
		printk(KERN_DEBUG " [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
		       page_size_string(&mr[i]));

	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);

	return ret >> PAGE_SHIFT;
}

// Maps the memory of the boot memory map inside [r_start, r_end); holes
// stay unmapped. Returns the bytes mapped.
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn;
	unsigned long mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp(static_cast<u64>(start_pfn) << PAGE_SHIFT, static_cast<u64>(r_start),
				  static_cast<u64>(r_end));
		u64 end = clamp(static_cast<u64>(end_pfn) << PAGE_SHIFT, static_cast<u64>(r_start),
				static_cast<u64>(r_end));
		if (start >= end)
			continue;

		// The buffer's remaining pages may not serve a range that
		// contains them.
		can_use_brk_pgt = max(start, static_cast<u64>(pgt_buf_end) << PAGE_SHIFT) >=
				  min(end, static_cast<u64>(pgt_buf_top) << PAGE_SHIFT);
		init_memory_mapping(start, end);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

// Maps [map_start, map_end) from the top down, in steps that grow 32-fold
// whenever a step mapped more than everything before it: each step's page
// tables come from memory the steps before it mapped.
static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	constexpr unsigned int step_size_shift = 5;

	unsigned long addr = memblock_find_in_range(map_start, map_end, PMD_SIZE, PMD_SIZE);
	unsigned long real_end = addr + PMD_SIZE;
	unsigned long step_size = PMD_SIZE;
	unsigned long mapped_ram_size = 0;

	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	unsigned long last_start = real_end;

	while (last_start > map_start) {
		unsigned long start;
		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		unsigned long new_mapped_ram_size = init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (new_mapped_ram_size > mapped_ram_size)
			step_size <<= step_size_shift;
		mapped_ram_size += new_mapped_ram_size;
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

extern "C" void __init init_mem_mapping(void)
{
	probe_page_size_mask();

	unsigned long end = max_pfn << PAGE_SHIFT;

	// The ISA range is mapped whatever the memory map says about it.
	init_memory_mapping(0, ISA_END_ADDRESS);

	memory_map_top_down(ISA_END_ADDRESS, end);

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	write_cr3(__pa_symbol(init_level4_pgt));
	__flush_tlb_all();

	early_memtest(0, max_pfn_mapped << PAGE_SHIFT);
}

// Zone limits as frame numbers: DMA below 16 MiB, DMA32 below 4 GiB,
// Normal up to the end of low memory (all of it on this machine).
extern "C" void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};

	max_zone_pfns[ZONE_DMA] = 0x1000;
	max_zone_pfns[ZONE_DMA32] = 0x100000;
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init_nodes(max_zone_pfns);
}
