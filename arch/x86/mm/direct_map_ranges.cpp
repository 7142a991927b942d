// How a physical range of the direct mapping is cut into pieces by the
// page size each piece can use.
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/string.h>

#include "mm_internal.h"

static constexpr unsigned long PMD_PFNS = PMD_SIZE >> PAGE_SHIFT;
static constexpr unsigned long PUD_PFNS = PUD_SIZE >> PAGE_SHIFT;
static constexpr unsigned int MASK_2M = 1U << PG_LEVEL_2M;
static constexpr unsigned int MASK_1G = 1U << PG_LEVEL_1G;

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn,
		   unsigned long end_pfn, unsigned int page_size_mask)
{
	if (start_pfn >= end_pfn)
		return nr_range;
	if (nr_range >= NR_RANGE_MR)
		panic("run out of range for init_memory_mapping\n");
	mr[nr_range].start = start_pfn << PAGE_SHIFT;
	mr[nr_range].end = end_pfn << PAGE_SHIFT;
	mr[nr_range].page_size_mask = page_size_mask;
	return nr_range + 1;
}

// A piece that cannot use a large page by its own alignment still can when
// the whole large page around it is memory.
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range,
					unsigned int page_size_mask,
					bool (*region_is_memory)(unsigned long, unsigned long))
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & MASK_2M) && !(mr[i].page_size_mask & MASK_2M)) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);
			if (region_is_memory(start, end - start))
				mr[i].page_size_mask |= MASK_2M;
		}
		if ((page_size_mask & MASK_1G) && !(mr[i].page_size_mask & MASK_1G)) {
			unsigned long start = round_down(mr[i].start, PUD_SIZE);
			unsigned long end = round_up(mr[i].end, PUD_SIZE);
			if (region_is_memory(start, end - start))
				mr[i].page_size_mask |= MASK_1G;
		}
	}
}

int split_mem_range(struct map_range *mr, unsigned long start, unsigned long end,
		    unsigned int page_size_mask,
		    bool (*region_is_memory)(unsigned long start, unsigned long size))
{
	int nr_range = 0;
	unsigned long limit_pfn = end >> PAGE_SHIFT;
	unsigned long pfn = start >> PAGE_SHIFT;

	// Head up to the first 2 MiB boundary, with 4 KiB pages.
	unsigned long start_pfn = pfn;
	unsigned long end_pfn = min(round_up(pfn, PMD_PFNS), limit_pfn);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	// 2 MiB pages up to the first 1 GiB boundary.
	start_pfn = round_up(pfn, PMD_PFNS);
	end_pfn = min(round_up(pfn, PUD_PFNS), round_down(limit_pfn, PMD_PFNS));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & MASK_2M);
		pfn = end_pfn;
	}

	// 1 GiB pages over the 1 GiB-aligned middle.
	start_pfn = round_up(pfn, PUD_PFNS);
	end_pfn = round_down(limit_pfn, PUD_PFNS);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & (MASK_2M | MASK_1G));
		pfn = end_pfn;
	}

	// 2 MiB tail.
	start_pfn = round_up(pfn, PMD_PFNS);
	end_pfn = round_down(limit_pfn, PMD_PFNS);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & MASK_2M);
		pfn = end_pfn;
	}

	// 4 KiB tail.
	nr_range = save_mr(mr, nr_range, pfn, limit_pfn, 0);

	if (region_is_memory)
		adjust_range_page_size_mask(mr, nr_range, page_size_mask, region_is_memory);

	// Join touching pieces that ended up with the same page sizes.
	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		unsigned long old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], static_cast<size_t>(nr_range - 1 - i) * sizeof(struct map_range));
		mr[i].start = old_start;
		i--;
		nr_range--;
	}
	return nr_range;
}

const char *page_size_string(const struct map_range *mr)
{
	if (mr->page_size_mask & MASK_1G)
		return "1G";
	if (mr->page_size_mask & MASK_2M)
		return "2M";
	return "4k";
}
