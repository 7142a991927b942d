// Page blocks: aligned runs of 512 pages, each with 4 bits kept in its
// memory section (migrate type and the compaction skip hint).
#pragma once

#include <varno/types.h>

struct page;

enum pageblock_bits {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1,
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS,
};
static_assert(NR_PAGEBLOCK_BITS == 4);

#define pageblock_order 9
#define pageblock_nr_pages (1UL << pageblock_order)

extern "C" {
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
}
