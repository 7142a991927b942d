// The boot memory map: sorted ranges of existing ("memory") and set-aside
// ("reserved") physical memory, used before the page allocator exists.
#pragma once

#include <varno/nodemask.h>
#include <varno/types.h>

#define INIT_MEMBLOCK_REGIONS 128
// MAX_NUMNODES (64), from nodemask.h, is also "no node" in a region.
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif
#define MEMBLOCK_HOTPLUG 0x1UL

// Special upper limits of a search: 0 means up to current_limit, all ones
// means anywhere (the virtual allocators still clip it to current_limit).
#define MEMBLOCK_ALLOC_ANYWHERE (~static_cast<phys_addr_t>(0))
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define BOOTMEM_ALLOC_ACCESSIBLE MEMBLOCK_ALLOC_ACCESSIBLE
#define BOOTMEM_ALLOC_ANYWHERE MEMBLOCK_ALLOC_ANYWHERE
#define BOOTMEM_LOW_LIMIT 0
// The highest address of the "low" allocations (the first 4 GiB).
#define ARCH_LOW_ADDRESS_LIMIT 0xffffffffUL

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	unsigned long flags;
	int nid;
};
static_assert(sizeof(struct memblock_region) == 32);

struct memblock_type {
	unsigned long cnt;       // regions in use; at least 1 (the dummy of an empty type)
	unsigned long max;       // capacity of the array
	phys_addr_t total_size;  // sum of the region sizes
	struct memblock_region *regions;
};

struct memblock {
	bool bottom_up; // kept for the record: searches are always top-down
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

extern "C" {
extern struct memblock memblock;
extern int memblock_debug;
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;

// Map changes: 0, or -ENOMEM when an array cannot grow.
int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       unsigned long flags);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			   int *start_rgn, int *end_rgn);
// The calls below return 0, or -ENOMEM when an array cannot grow; the map
// is then as it was before the call, so each caller says what that costs.
[[nodiscard]] int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
[[nodiscard]] int memblock_add(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_remove(phys_addr_t base, phys_addr_t size);
// A caller that goes on without the reservation hands the range out twice.
[[nodiscard]] int memblock_reserve(phys_addr_t base, phys_addr_t size);
// A failed free leaves the range reserved: its memory is lost, not shared.
[[nodiscard]] int memblock_free(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
[[nodiscard]] int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);

// Gap search and physical allocation: 0 means failure.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				 phys_addr_t end);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
// These three stop the system when nothing is found.
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);

// Zeroed boot memory, returned as a direct-mapping pointer.
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);

// Cursors: the low 32 bits index type_a, the high 32 bits the gaps of
// type_b; all ones marks the end.
void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start,
			  phys_addr_t *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);

// Queries.
phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
int memblock_is_memory(phys_addr_t addr);
int memblock_is_reserved(phys_addr_t addr);
int memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
int memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);

void __memblock_dump_all(void);
}

static inline void memblock_dump_all(void)
{
	if (memblock_debug)
		__memblock_dump_all();
}

// The usual shorthands of the virtual allocator.
static inline void *memblock_virt_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid(size, align, BOOTMEM_LOW_LIMIT, BOOTMEM_ALLOC_ACCESSIBLE,
					   NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_nopanic(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, BOOTMEM_LOW_LIMIT,
						   BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_low(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid(size, align, BOOTMEM_LOW_LIMIT, ARCH_LOW_ADDRESS_LIMIT,
					   NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_low_nopanic(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, BOOTMEM_LOW_LIMIT,
						   ARCH_LOW_ADDRESS_LIMIT, NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_from_nopanic(phys_addr_t size, phys_addr_t align,
						     phys_addr_t min_addr)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, min_addr, BOOTMEM_ALLOC_ACCESSIBLE,
						   NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_node(phys_addr_t size, int nid)
{
	return memblock_virt_alloc_try_nid(size, 0, BOOTMEM_LOW_LIMIT, BOOTMEM_ALLOC_ACCESSIBLE, nid);
}

static inline void *memblock_virt_alloc_node_nopanic(phys_addr_t size, int nid)
{
	return memblock_virt_alloc_try_nid_nopanic(size, 0, BOOTMEM_LOW_LIMIT,
						   BOOTMEM_ALLOC_ACCESSIBLE, nid);
}

static inline void memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	__memblock_free_early(base, size);
}

// Range walks. Each yields [start, end) with the range's node:
//   for (const memblock_range &r : memblock_free_ranges(nid)) ...
// walks memory minus reserved from the bottom; the _reverse form from the
// top; memblock_ranges(type_a, type_b, nid) is the general form (type_b
// may be null: then every range of type_a whole).
struct memblock_range {
	phys_addr_t start;
	phys_addr_t end;
	int nid;
};

template <bool Reverse>
class memblock_range_walk {
public:
	memblock_range_walk(struct memblock_type *a, struct memblock_type *b, int nid)
		: a_(a), b_(b), nid_(nid)
	{
	}

	class iterator {
	public:
		// The forward walk starts from cursor 0, the reverse one from all
		// ones; both end at all ones.
		iterator(const memblock_range_walk *walk, bool end)
			: walk_(walk), idx_(end || Reverse ? ~0ULL : 0)
		{
			if (!end)
				advance();
		}
		const memblock_range &operator*() const { return cur_; }
		iterator &operator++()
		{
			advance();
			return *this;
		}
		bool operator!=(const iterator &o) const { return idx_ != o.idx_; }

	private:
		void advance()
		{
			if (Reverse)
				__next_mem_range_rev(&idx_, walk_->nid_, walk_->a_, walk_->b_, &cur_.start,
						     &cur_.end, &cur_.nid);
			else
				__next_mem_range(&idx_, walk_->nid_, walk_->a_, walk_->b_, &cur_.start,
						 &cur_.end, &cur_.nid);
		}
		const memblock_range_walk *walk_;
		u64 idx_;
		memblock_range cur_{};
	};

	iterator begin() const { return iterator(this, false); }
	iterator end() const { return iterator(this, true); }

private:
	struct memblock_type *a_;
	struct memblock_type *b_;
	int nid_;
};

static inline memblock_range_walk<false> memblock_ranges(struct memblock_type *a,
							 struct memblock_type *b, int nid)
{
	return {a, b, nid};
}

static inline memblock_range_walk<false> memblock_free_ranges(int nid = NUMA_NO_NODE)
{
	return {&memblock.memory, &memblock.reserved, nid};
}

static inline memblock_range_walk<true> memblock_free_ranges_reverse(int nid = NUMA_NO_NODE)
{
	return {&memblock.memory, &memblock.reserved, nid};
}

// The same walks in the conventional loop form.
#define for_each_mem_range(i, type_a, type_b, nid, p_start, p_end, p_nid)            \
	for (i = 0, __next_mem_range(&i, nid, type_a, type_b, p_start, p_end, p_nid); \
	     i != ~0ULL; __next_mem_range(&i, nid, type_a, type_b, p_start, p_end, p_nid))

#define for_each_mem_range_rev(i, type_a, type_b, nid, p_start, p_end, p_nid)           \
	for (i = ~0ULL, __next_mem_range_rev(&i, nid, type_a, type_b, p_start, p_end, p_nid); \
	     i != ~0ULL; __next_mem_range_rev(&i, nid, type_a, type_b, p_start, p_end, p_nid))

#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid)                         \
	for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, p_start, p_end, p_nid)

#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid)                 \
	for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, p_start, p_end, \
			       p_nid)

// Memory ranges of node nid (every node when nid is MAX_NUMNODES) that hold
// at least one whole page, as page numbers.
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                          \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;     \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// Every region of memblock.memory or memblock.reserved, by name.
#define for_each_memblock(memblock_type, region)                                       \
	for (region = memblock.memblock_type.regions;                                  \
	     region < (memblock.memblock_type.regions + memblock.memblock_type.cnt); region++)
