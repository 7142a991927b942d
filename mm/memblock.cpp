// The boot memory map.
//
// Invariants of each type: regions sorted by base, never overlapping, none
// of size 0 except the single dummy of an empty type, touching regions with
// the same node and flags merged, and total_size the sum of the sizes.
//
// There is no lock: the map is changed only while start-up runs on one
// processor (and later by memory hotplug under its own lock).
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr phys_addr_t phys_addr_max = ~static_cast<phys_addr_t>(0);
// The default alignment: one cache line.
constexpr phys_addr_t SMP_CACHE_BYTES = 64;

void *phys_to_virt(phys_addr_t phys)
{
#ifdef VARNO_HOST_TEST
	return host_phys_to_virt(phys);
#else
	return __va(phys);
#endif
}

phys_addr_t virt_to_phys(const void *virt)
{
#ifdef VARNO_HOST_TEST
	return host_virt_to_phys(virt);
#else
	return __pa(virt);
#endif
}

constexpr phys_addr_t page_align(phys_addr_t x) { return (x + PAGE_SIZE - 1) & ~(phys_addr_t{PAGE_SIZE} - 1); }
constexpr unsigned long pfn_up(phys_addr_t x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long pfn_down(phys_addr_t x) { return x >> PAGE_SHIFT; }

} // namespace

static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{0, 0, 0, MAX_NUMNODES}};
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{0, 0, 0, MAX_NUMNODES}};

// The map stays readable after start-up (queries, node walks of memory
// hotplug, the hand-over of the arrays themselves), so none of it is
// start-up data.
extern "C" {
struct memblock memblock = {
	false,
	phys_addr_max,
	{1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
	{1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};

int memblock_debug;
// Off until the platform has reserved everything that must not be handed
// out: a doubled array could otherwise land on it.
int memblock_can_resize;
int memblock_memory_in_slab;
int memblock_reserved_in_slab;

}

#define memblock_dbg(fmt, ...)                                                     \
	do {                                                                       \
		if (memblock_debug)                                                \
			pr_info(fmt, ##__VA_ARGS__);                               \
	} while (0)

static const char *memblock_type_name(const struct memblock_type *type)
{
	if (type == &memblock.memory)
		return "memory";
	if (type == &memblock.reserved)
		return "reserved";
	return "unknown";
}

// Clamps size so that base + size does not wrap.
static phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, phys_addr_max - base);
}

// Node 64 (MAX_NUMNODES) is an old spelling of "any node".
static int memblock_any_node(int nid)
{
	if (WARN_ONCE(nid == MAX_NUMNODES,
		      "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		return NUMA_NO_NODE;
	return nid;
}

// Index of the region of a type that holds addr, or -1.
static int memblock_search(const struct memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;
	while (left < right) {
		unsigned long mid = left + (right - left) / 2;
		const struct memblock_region *r = &type->regions[mid];
		if (addr < r->base)
			right = mid;
		else if (addr >= r->base + r->size)
			left = mid + 1;
		else
			return static_cast<int>(mid);
	}
	return -1;
}

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	// An empty type keeps one dummy region.
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->cnt = 1;
		type->regions[0] = {0, 0, 0, MAX_NUMNODES};
	}
}

// Doubles the array of a type. new_start/new_size is the range about to be
// added, which the new array of the reserved type must not overlap.
// Returns 0 or -ENOMEM.
static int memblock_double_array(struct memblock_type *type, phys_addr_t new_start,
				 phys_addr_t new_size)
{
	if (!memblock_can_resize)
		return -ENOMEM;

	phys_addr_t old_size = type->max * sizeof(struct memblock_region);
	phys_addr_t new_bytes = old_size << 1;
	phys_addr_t old_alloc_size = page_align(old_size);
	phys_addr_t new_alloc_size = page_align(new_bytes);
	int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab
						 : &memblock_reserved_in_slab;
	bool use_slab = slab_is_available();

	struct memblock_region *new_array;
	phys_addr_t addr;
	if (use_slab) {
		new_array = static_cast<struct memblock_region *>(kmalloc(new_bytes, GFP_KERNEL));
		addr = new_array ? virt_to_phys(new_array) : 0;
	} else {
		if (type != &memblock.reserved)
			new_start = new_size = 0;
		addr = memblock_find_in_range(new_start + new_size, memblock.current_limit,
					      new_alloc_size, PAGE_SIZE);
		if (!addr && new_size)
			addr = memblock_find_in_range(0, min(new_start, memblock.current_limit),
						      new_alloc_size, PAGE_SIZE);
		new_array = addr ? static_cast<struct memblock_region *>(phys_to_virt(addr)) : nullptr;
	}
	if (!new_array) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n",
		       memblock_type_name(type), static_cast<long>(type->max),
		       static_cast<long>(type->max * 2));
		return -ENOMEM;
	}

	memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]",
		     memblock_type_name(type), static_cast<long>(type->max * 2),
		     static_cast<unsigned long long>(addr),
		     static_cast<unsigned long long>(addr + new_bytes - 1));

	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	struct memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		// Freeing only shrinks the reserved map: it cannot fail here.
		WARN_ON(memblock_free(virt_to_phys(old_array), old_alloc_size));

	// The type already uses the new array, so this reservation may itself
	// rely on the doubled reserved array.
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));

	*in_slab = use_slab;
	return 0;
}

// Merges touching neighbours of the same node and flags.
static void memblock_merge_regions(struct memblock_type *type)
{
	unsigned long i = 0;
	while (i + 1 < type->cnt) {
		struct memblock_region *this_r = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (this_r->base + this_r->size != next->base || this_r->nid != next->nid ||
		    this_r->flags != next->flags) {
			BUG_ON(this_r->base + this_r->size > next->base);
			i++;
			continue;
		}
		this_r->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

// Inserts a region at idx; the caller keeps the order and has made room.
static void memblock_insert_region(struct memblock_type *type, unsigned long idx,
				   phys_addr_t base, phys_addr_t size, int nid, unsigned long flags)
{
	BUG_ON(type->cnt >= type->max);
	struct memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	*rgn = {base, size, flags, nid};
	type->cnt++;
	type->total_size += size;
}

// Adds [base, base + size), filling only the parts not yet covered (those
// keep their node and flags). The first pass counts the new pieces and
// grows the array first, so that a failure leaves the type unchanged.
extern "C" int memblock_add_range(struct memblock_type *type, phys_addr_t base,
				  phys_addr_t size, int nid, unsigned long flags)
{
	const phys_addr_t obase = base;
	const phys_addr_t end = base + memblock_cap_size(base, &size);

	if (!size)
		return 0;

	// An empty type holds only its dummy: overwrite it.
	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0] = {base, size, flags, nid};
		type->total_size = size;
		return 0;
	}

	bool insert = false;
	for (;;) {
		unsigned long nr_new = 0;
		phys_addr_t cursor = obase;
		unsigned long i;
		for (i = 0; i < type->cnt; i++) {
			const struct memblock_region *rgn = &type->regions[i];
			phys_addr_t rbase = rgn->base;
			phys_addr_t rend = rbase + rgn->size;

			if (rbase >= end)
				break;
			if (rend <= cursor)
				continue;
			// The gap below this region is new.
			if (rbase > cursor) {
				nr_new++;
				if (insert) {
					memblock_insert_region(type, i++, cursor, rbase - cursor, nid,
							       flags);
				}
			}
			cursor = min(rend, end);
		}
		if (cursor < end) {
			nr_new++;
			if (insert)
				memblock_insert_region(type, i, cursor, end - cursor, nid, flags);
		}

		if (insert) {
			memblock_merge_regions(type);
			return 0;
		}
		while (type->cnt + nr_new > type->max) {
			int err = memblock_double_array(type, obase, size);
			if (err)
				return err;
		}
		insert = true;
	}
}

extern "C" int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

extern "C" int memblock_add(phys_addr_t base, phys_addr_t size)
{
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

// Splits the regions of a type at base and base + size, and gives the
// indices [*start_rgn, *end_rgn) of the regions inside the interval.
extern "C" int memblock_isolate_range(struct memblock_type *type, phys_addr_t base,
				      phys_addr_t size, int *start_rgn, int *end_rgn)
{
	const phys_addr_t end = base + memblock_cap_size(base, &size);

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	// Splitting may need two more regions.
	while (type->cnt + 2 > type->max) {
		int err = memblock_double_array(type, base, size);
		if (err)
			return err;
	}

	for (long i = 0; i < static_cast<long>(type->cnt); i++) {
		struct memblock_region *rgn = &type->regions[i];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			// Straddles the start: the lower part becomes its own region,
			// and the upper part is looked at next.
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, i, rbase, base - rbase, rgn->nid, rgn->flags);
		} else if (rend > end) {
			// Straddles the end: split there and look at the lower part again.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, i--, rbase, end - rbase, rgn->nid, rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = static_cast<int>(i);
			*end_rgn = static_cast<int>(i + 1);
		}
	}
	return 0;
}

extern "C" int memblock_remove_range(struct memblock_type *type, phys_addr_t base,
				     phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;

	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

extern "C" int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	return memblock_remove_range(&memblock.memory, base, size);
}

extern "C" int memblock_free(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n",
		     static_cast<unsigned long long>(base),
		     static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

extern "C" int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n",
		     static_cast<unsigned long long>(base),
		     static_cast<unsigned long long>(base + size - 1), 0UL,
		     __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

extern "C" int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type,
				 int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;

	for (int i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	memblock_merge_regions(type);
	return 0;
}

static int memblock_change_hotplug(phys_addr_t base, phys_addr_t size, bool set)
{
	struct memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;

	for (int i = start_rgn; i < end_rgn; i++) {
		if (set)
			type->regions[i].flags |= MEMBLOCK_HOTPLUG;
		else
			type->regions[i].flags &= ~MEMBLOCK_HOTPLUG;
	}
	memblock_merge_regions(type);
	return 0;
}

extern "C" int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_hotplug(base, size, true);
}

extern "C" int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_hotplug(base, size, false);
}

extern "C" void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *mem = &memblock.memory;
	unsigned long i = 0;
	while (i < mem->cnt) {
		struct memblock_region *r = &mem->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t start = round_up(orig_start, align);
		phys_addr_t end = round_down(orig_end, align);

		if (r->size == 0 || (start == orig_start && end == orig_end)) {
			i++;
			continue;
		}
		if (start < end) {
			r->base = start;
			r->size = end - start;
			mem->total_size -= (start - orig_start) + (orig_end - end);
			i++;
		} else {
			memblock_remove_region(mem, i);
		}
	}
}

extern "C" void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;

	// The cut point: where the first limit bytes of memory end.
	phys_addr_t max_addr = phys_addr_max;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}

	memblock_remove_range(&memblock.memory, max_addr, phys_addr_max);
	memblock_remove_range(&memblock.reserved, max_addr, phys_addr_max);
}

extern "C" void memblock_set_current_limit(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

extern "C" phys_addr_t memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

extern "C" void memblock_allow_resize(void)
{
	memblock_can_resize = 1;
}

// Walks the parts of type_a's ranges (of node nid, or all with
// NUMA_NO_NODE) not covered by type_b, from the bottom up or, Reverse, from
// the top down. Gap j of type_b runs from the end of its region j - 1 (0 for
// j = 0) to the start of its region j (all ones for j = cnt). The cursor
// holds the index into type_a in its low half and the gap in its high half;
// all ones ends the walk (and starts the reverse one).
template <bool Reverse>
static void next_mem_range(u64 *idx, int nid, struct memblock_type *type_a,
			   struct memblock_type *type_b, phys_addr_t *out_start,
			   phys_addr_t *out_end, int *out_nid)
{
	constexpr int step = Reverse ? -1 : 1;
	int idx_a = static_cast<int>(static_cast<u32>(*idx));
	int idx_b = static_cast<int>(static_cast<u32>(*idx >> 32));

	nid = memblock_any_node(nid);

	if (Reverse && *idx == ~0ULL) {
		idx_a = static_cast<int>(type_a->cnt) - 1;
		idx_b = type_b ? static_cast<int>(type_b->cnt) : 0;
	}

	auto emit = [&](phys_addr_t start, phys_addr_t end, int region_nid) {
		if (out_start)
			*out_start = start;
		if (out_end)
			*out_end = end;
		if (out_nid)
			*out_nid = region_nid;
		*idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
	};

	for (; Reverse ? idx_a >= 0 : idx_a < static_cast<int>(type_a->cnt); idx_a += step) {
		const struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = m->nid;

		if (nid != NUMA_NO_NODE && nid != m_nid)
			continue;
		// The dummy of an empty type holds nothing.
		if (!m->size)
			continue;

		if (!type_b) {
			idx_a += step;
			emit(m_start, m_end, m_nid);
			return;
		}

		for (; Reverse ? idx_b >= 0 : idx_b < static_cast<int>(type_b->cnt) + 1; idx_b += step) {
			const struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < static_cast<int>(type_b->cnt) ? r->base : phys_addr_max;

			// This gap and all later ones in the walk's direction lie
			// beyond m: next m.
			if (Reverse ? r_end <= m_start : r_start >= m_end)
				break;
			if (m_start < r_end && m_end > r_start) {
				// Move on past whichever of the two ends first in
				// the walk's direction.
				bool m_done = Reverse ? m_start >= r_start : m_end <= r_end;
				phys_addr_t piece_start = max(m_start, r_start);
				phys_addr_t piece_end = min(m_end, r_end);
				if (m_done)
					idx_a += step;
				else
					idx_b += step;
				emit(piece_start, piece_end, m_nid);
				return;
			}
		}
	}

	*idx = ~0ULL;
}

extern "C" void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a,
				 struct memblock_type *type_b, phys_addr_t *out_start,
				 phys_addr_t *out_end, int *out_nid)
{
	next_mem_range<false>(idx, nid, type_a, type_b, out_start, out_end, out_nid);
}

// The walk starts with the cursor at all ones.
extern "C" void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a,
				     struct memblock_type *type_b, phys_addr_t *out_start,
				     phys_addr_t *out_end, int *out_nid)
{
	next_mem_range<true>(idx, nid, type_a, type_b, out_start, out_end, out_nid);
}

extern "C" void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
				     unsigned long *out_end_pfn, int *out_nid)
{
	const struct memblock_type *type = &memblock.memory;
	const struct memblock_region *r = nullptr;

	while (++*idx < static_cast<int>(type->cnt)) {
		r = &type->regions[*idx];
		if (pfn_up(r->base) >= pfn_down(r->base + r->size))
			continue;
		if (nid == MAX_NUMNODES || nid == r->nid)
			break;
	}
	if (*idx >= static_cast<int>(type->cnt)) {
		*idx = -1;
		return;
	}

	if (out_start_pfn)
		*out_start_pfn = pfn_up(r->base);
	if (out_end_pfn)
		*out_end_pfn = pfn_down(r->base + r->size);
	if (out_nid)
		*out_nid = r->nid;
}

// Top-down search of the free memory of a node inside [start, end).
extern "C" phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
						   phys_addr_t start, phys_addr_t end, int nid)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
		end = memblock.current_limit;

	// The first page is never handed out: address 0 means failure.
	start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
	end = max(start, end);

	for (const memblock_range &r : memblock_free_ranges_reverse(nid)) {
		phys_addr_t this_start = clamp(r.start, start, end);
		phys_addr_t this_end = clamp(r.end, start, end);

		if (this_end < size)
			continue;
		phys_addr_t cand = round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

extern "C" phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end,
					      phys_addr_t size, phys_addr_t align)
{
	return memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE);
}

extern "C" phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align,
						phys_addr_t start, phys_addr_t end, int nid)
{
	if (!align)
		align = SMP_CACHE_BYTES;

	phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

extern "C" phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align,
					    phys_addr_t start, phys_addr_t end)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE);
}

extern "C" phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

extern "C" phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align,
					     phys_addr_t max_addr)
{
	return memblock_alloc_range_nid(size, align, 0, max_addr, NUMA_NO_NODE);
}

extern "C" phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align,
					   phys_addr_t max_addr)
{
	phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
	if (alloc == 0)
		panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n",
		      static_cast<unsigned long long>(size), static_cast<unsigned long long>(max_addr));
	return alloc;
}

extern "C" phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

extern "C" phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	phys_addr_t res = memblock_alloc_nid(size, align, nid);
	if (res)
		return res;
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

static void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	nid = memblock_any_node(nid);

	// Too late for boot memory: the slab allocator serves from now on.
	if (WARN_ON_ONCE(slab_is_available()))
		return __kmalloc_node(size, GFP_ZERO, nid);

	if (!align)
		align = SMP_CACHE_BYTES;
	max_addr = min(max_addr, memblock.current_limit);

	phys_addr_t alloc;
	for (;;) {
		alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid);
		if (alloc)
			break;
		if (nid != NUMA_NO_NODE) {
			alloc = memblock_find_in_range_node(size, align, min_addr, max_addr,
							    NUMA_NO_NODE);
			if (alloc)
				break;
		}
		if (!min_addr)
			return nullptr;
		min_addr = 0;
	}

	if (memblock_reserve(alloc, size))
		return nullptr;
	void *ptr = phys_to_virt(alloc);
	memset(ptr, 0, size);
	return ptr;
}

extern "C" void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
						     phys_addr_t min_addr, phys_addr_t max_addr,
						     int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n",
		     __func__, static_cast<unsigned long long>(size),
		     static_cast<unsigned long long>(align), nid,
		     static_cast<unsigned long long>(min_addr),
		     static_cast<unsigned long long>(max_addr), __builtin_return_address(0));
	return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

extern "C" void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align,
					     phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n",
		     __func__, static_cast<unsigned long long>(size),
		     static_cast<unsigned long long>(align), nid,
		     static_cast<unsigned long long>(min_addr),
		     static_cast<unsigned long long>(max_addr), __builtin_return_address(0));
	void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr)
		return ptr;

	panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n",
	      __func__, static_cast<unsigned long long>(size),
	      static_cast<unsigned long long>(align), nid,
	      static_cast<unsigned long long>(min_addr),
	      static_cast<unsigned long long>(max_addr));
}

extern "C" void __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__,
		     static_cast<unsigned long long>(base),
		     static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
	memblock_remove_range(&memblock.reserved, base, size);
}

extern "C" phys_addr_t memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

// Bytes of the whole pages of memory below limit_pfn.
extern "C" phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
	unsigned long pages = 0;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		unsigned long start_pfn = min(pfn_up(r->base), limit_pfn);
		unsigned long end_pfn = min(pfn_down(r->base + r->size), limit_pfn);
		if (end_pfn > start_pfn)
			pages += end_pfn - start_pfn;
	}
	return static_cast<phys_addr_t>(pages) << PAGE_SHIFT;
}

extern "C" phys_addr_t memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

extern "C" phys_addr_t memblock_end_of_DRAM(void)
{
	const struct memblock_region *last = &memblock.memory.regions[memblock.memory.cnt - 1];
	return last->base + last->size;
}

extern "C" int memblock_is_memory(phys_addr_t addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

extern "C" int memblock_is_reserved(phys_addr_t addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

// The whole interval lies inside one memory range.
extern "C" int memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (idx == -1)
		return 0;
	const struct memblock_region *r = &memblock.memory.regions[idx];
	return r->base <= base && r->base + r->size >= end;
}

// The interval overlaps some reserved range.
extern "C" int memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	const struct memblock_type *type = &memblock.reserved;
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];
		if (r->size && base < r->base + r->size && r->base < base + size)
			return 1;
	}
	return 0;
}

extern "C" int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn,
				       unsigned long *end_pfn)
{
	const struct memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, static_cast<phys_addr_t>(pfn) << PAGE_SHIFT);
	if (mid == -1)
		return -1;

	*start_pfn = pfn_down(type->regions[mid].base);
	*end_pfn = pfn_down(type->regions[mid].base + type->regions[mid].size);
	return type->regions[mid].nid;
}

extern "C" phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr)
{
	if (memblock.memory.regions == memblock_memory_init_regions)
		return 0;
	*addr = virt_to_phys(memblock.memory.regions);
	return page_align(sizeof(struct memblock_region) * memblock.memory.max);
}

extern "C" phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr)
{
	if (memblock.reserved.regions == memblock_reserved_init_regions)
		return 0;
	*addr = virt_to_phys(memblock.reserved.regions);
	return page_align(sizeof(struct memblock_region) * memblock.reserved.max);
}

static void memblock_dump(const struct memblock_type *type, const char *name)
{
	pr_info(" %s.cnt  = 0x%lx\n", name, type->cnt);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *rgn = &type->regions[i];
		char nid_buf[32] = "";
		if (rgn->nid != MAX_NUMNODES)
			snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
		pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name,
			static_cast<unsigned>(i), static_cast<unsigned long long>(rgn->base),
			static_cast<unsigned long long>(rgn->base + rgn->size - 1),
			static_cast<unsigned long long>(rgn->size), nid_buf, rgn->flags);
	}
}

extern "C" void __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %#llx reserved size = %#llx\n",
		static_cast<unsigned long long>(memblock.memory.total_size),
		static_cast<unsigned long long>(memblock.reserved.total_size));
	memblock_dump(&memblock.memory, "memory");
	memblock_dump(&memblock.reserved, "reserved");
}

// "memblock=debug" (any value containing "debug") turns on the messages.
static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);
