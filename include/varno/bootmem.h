// The classic boot-allocator interface, served from the boot memory map,
// and the hand-over of free boot memory to the page allocator.
#pragma once

#include <varno/mmzone.h>
#include <varno/types.h>

struct page;

extern "C" {
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
				   unsigned long goal);
void *__alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
				unsigned long goal);
void *__alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal);
// The general forms below the ones above (limit 0: the boot map's current
// limit; all ones: none), and the single attempt below them.
void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
			       unsigned long limit);
void *___alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
				    unsigned long goal, unsigned long limit);
void *__alloc_memory_core_early(int nid, u64 size, u64 align, u64 goal, u64 limit);
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_node(pg_data_t *pgdat, unsigned long addr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);

// Frees every free boot page into the page allocator; the number freed.
unsigned long free_all_bootmem(void);
void reset_all_zones_managed_pages(void);
void reset_node_managed_pages(pg_data_t *pgdat);
void __free_pages_bootmem(struct page *page, unsigned int order);
}
