// The boot memory map.
//
// Invariants of each type: regions sorted by base, never overlapping, none
// of size 0 except the single dummy of an empty type, and touching regions
// with the same node and flags merged.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>

static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {
	{0, 0, 0, MAX_NUMNODES}};
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {
	{0, 0, 0, MAX_NUMNODES}};

extern "C" {
struct memblock memblock __initdata = {
	false,
	~static_cast<phys_addr_t>(0),
	{1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
	{1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};
}

// Clamps size so that base + size does not wrap.
static phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, ~static_cast<phys_addr_t>(0) - base);
}

static void __init memblock_merge_regions(struct memblock_type *type)
{
	unsigned long i = 0;
	while (i + 1 < type->cnt) {
		struct memblock_region *this_r = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];
		if (this_r->base + this_r->size != next->base || this_r->nid != next->nid ||
		    this_r->flags != next->flags) {
			i++;
			continue;
		}
		this_r->size += next->size;
		for (unsigned long j = i + 1; j + 1 < type->cnt; j++)
			type->regions[j] = type->regions[j + 1];
		type->cnt--;
	}
}

static void __init memblock_insert_region(struct memblock_type *type, unsigned long idx,
					  phys_addr_t base, phys_addr_t size, int nid,
					  unsigned long flags)
{
	for (unsigned long i = type->cnt; i > idx; i--)
		type->regions[i] = type->regions[i - 1];
	type->regions[idx] = {base, size, flags, nid};
	type->cnt++;
	type->total_size += size;
}

// Adds [base, base + size) to a type, filling only the parts not yet
// covered. The array does not grow yet: a type that would overflow its
// static array reports -ENOMEM and stays unchanged.
extern "C" int __init memblock_add_range(struct memblock_type *type, phys_addr_t base,
					 phys_addr_t size, int nid, unsigned long flags)
{
	if (!size)
		return 0;
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (type->regions[0].size == 0) {
		type->regions[0] = {base, size, flags, nid};
		type->total_size = size;
		return 0;
	}

	// Count the pieces first so a failure leaves the map untouched.
	unsigned long needed = 0;
	phys_addr_t cursor = base;
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];
		if (r->base >= end)
			break;
		if (r->base + r->size <= cursor)
			continue;
		if (r->base > cursor)
			needed++;
		cursor = min(r->base + r->size, end);
	}
	if (cursor < end)
		needed++;
	if (type->cnt + needed > type->max)
		return -ENOMEM;

	cursor = base;
	unsigned long i = 0;
	while (i < type->cnt && cursor < end) {
		const struct memblock_region *r = &type->regions[i];
		phys_addr_t rbase = r->base, rend = r->base + r->size;
		if (rbase >= end)
			break;
		if (rend <= cursor) {
			i++;
			continue;
		}
		if (rbase > cursor) {
			memblock_insert_region(type, i, cursor, rbase - cursor, nid, flags);
			i++;
		}
		cursor = min(rend, end);
		i++;
	}
	if (cursor < end)
		memblock_insert_region(type, i, cursor, end - cursor, nid, flags);

	memblock_merge_regions(type);
	return 0;
}

extern "C" int __init memblock_add(phys_addr_t base, phys_addr_t size)
{
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

extern "C" int __init memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}
