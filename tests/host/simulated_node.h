// A simulated node for the page and slab allocator tests: memory ranges
// in the host's physical window, one memory section, the zones sized and
// the boot memory handed over.
#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "memory_map_support.h"
#include "zones_kernel.h"

#include "kapi_rename_on.h"
#include <varno/bootmem.h>
#include <varno/gfp.h>
#include <varno/vmstat.h>
#include "kapi_rename_off.h"

extern "C" {
extern struct page *host_vmemmap;
extern unsigned long max_low_pfn;
extern int host_warnings;
extern unsigned host_taints;
// The allocator's own controls (mm/internal.h and the sysctl actions).
extern int percpu_pagelist_fraction;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
void setup_pageset(struct per_cpu_pageset *p, unsigned long batch);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
int percpu_pagelist_fraction_written(int value);
int min_free_kbytes_written(int value);
int lowmem_reserve_ratio_accessed(void);
}
extern struct per_cpu_pageset boot_pageset;

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr unsigned long window = 64 * MiB;
constexpr unsigned long window_pages = window >> PAGE_SHIFT;
constexpr unsigned long spare_start = 56 * MiB, spare_end = 64 * MiB;

unsigned long pageblock_bits[64];
struct mem_section section_root[SECTIONS_PER_ROOT];

// A node whose memory is the listed ranges (bytes), all in the first
// section, zones sized at 16 MiB (DMA, or the frame given) and 4 GiB
// (DMA32), boot memory reserved as listed, then handed over. The zones' wait tables come from
// a spare range at the top of memory that stays reserved.
// The fixture's own reservations cannot fail on a fresh list; a failure
// would make every later check meaningless, so it stops the program.
// A map change that fails leaves the fixture wrong: stop at once.
inline void or_abort(int err)
{
	if (err)
		std::abort();
}

inline void reserve_or_abort(phys_addr_t base, phys_addr_t size)
{
	or_abort(memblock_reserve(base, size));
}

struct SimulatedNode {
	std::vector<struct page> pages;

	SimulatedNode(const std::vector<std::pair<unsigned long, unsigned long>> &memory,
		      const std::vector<std::pair<unsigned long, unsigned long>> &reserved = {},
		      unsigned long dma_end_pfn = 0x1000)
		: pages(window_pages)
	{
		memblock_host_reset();
		host_phys_window_set(window);
		for (auto [start, end] : memory)
			or_abort(memblock_add(start, end - start));
		or_abort(memblock_add(spare_start, spare_end - spare_start));
		for (auto [start, end] : reserved)
			reserve_or_abort(start, end - start);
		or_abort(memblock_set_node(0, ~0UL, &memblock.memory, 0));
		memblock_set_current_limit(window);

		host_vmemmap = pages.data();
		std::memset(mem_section, 0, sizeof(mem_section));
		std::memset(section_root, 0, sizeof(section_root));
		std::memset(pageblock_bits, 0, sizeof(pageblock_bits));
		section_root[0].section_mem_map = SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
		section_root[0].pageblock_flags = pageblock_bits;
		mem_section[0] = section_root;

		std::memset(&contig_page_data, 0, sizeof(contig_page_data));
		for (int n = 1; n < MAX_NUMNODES; n++)
			node_data[n] = nullptr;
		nodes_clear(node_states[N_ONLINE]);
		nodes_clear(node_states[N_MEMORY]);
		node_set_online(0);
		required_kernelcore = required_movablecore = 0;
		nr_kernel_pages = nr_all_pages = dma_reserve = 0;
		std::memset(vm_stat, 0, sizeof(vm_stat));
		totalram_pages = 0;
		percpu_pagelist_fraction = 0;
		min_free_kbytes = 1024;
		user_min_free_kbytes = -1;

		unsigned long max_zone_pfns[MAX_NR_ZONES] = {dma_end_pfn, 0x100000, window_pages, 0};
		free_area_init_nodes(max_zone_pfns);
		reserve_or_abort(spare_start, spare_end - spare_start);
		build_all_zonelists(nullptr, nullptr);
		setup_pageset(&boot_pageset, 0);
		for (int z = 0; z < MAX_NR_ZONES; z++)
			contig_page_data.node_zones[z].pageset = &boot_pageset;
		max_low_pfn = window_pages;
		handed_over = free_all_bootmem();
		host_warnings = 0;
		host_taints = 0;
		kernel_messages.clear();
	}
	~SimulatedNode() { host_vmemmap = nullptr; }

	struct zone *zone(int type) { return &contig_page_data.node_zones[type]; }
	unsigned long free_pages(int type) { return zone_page_state(zone(type), NR_FREE_PAGES); }
	std::vector<unsigned long> nr_free(int type)
	{
		std::vector<unsigned long> v;
		for (int o = 0; o < MAX_ORDER; o++)
			v.push_back(zone(type)->free_area[o].nr_free);
		return v;
	}
	unsigned long handed_over;
};

} // namespace
