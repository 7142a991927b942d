// Shared between the page-table files of this directory.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/types.h>

extern "C" {
void *alloc_low_pages(unsigned int num);
}

static inline void *alloc_low_page(void) { return alloc_low_pages(1); }

extern "C" {
extern int after_bootmem;
}

// One piece of a range of the direct mapping, mapped with the largest page
// size its mask allows (byte addresses, end exclusive).
struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};

// At most this many pieces come out of one range.
#define NR_RANGE_MR 5

// Splits [start, end) into a 4 KiB head, 2 MiB and 1 GiB middles and 2 MiB
// and 4 KiB tails as alignment and page_size_mask allow; widens pieces
// whose whole large-page span is memory (when region_is_memory is given:
// before the page allocator runs); joins neighbours with equal masks.
// Returns the number of pieces in mr, which holds NR_RANGE_MR entries.
int split_mem_range(struct map_range *mr, unsigned long start, unsigned long end,
		    unsigned int page_size_mask,
		    bool (*region_is_memory)(unsigned long start, unsigned long size));

// "1G", "2M" or "4k": the largest page size a piece is mapped with.
const char *page_size_string(const struct map_range *mr);
