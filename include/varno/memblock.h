// The boot memory map: sorted ranges of existing and reserved memory, used
// before the page allocator exists.
#pragma once

#include <varno/types.h>

#define INIT_MEMBLOCK_REGIONS 128
#define MAX_NUMNODES 64
#define MEMBLOCK_HOTPLUG 0x1UL

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	unsigned long flags;
	int nid;
};

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	struct memblock_region *regions;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

extern "C" {
extern struct memblock memblock;

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       unsigned long flags);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
}
