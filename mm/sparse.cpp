// The sparse memory model: the table of 128 MiB memory sections, which
// of them hold memory, and each present section's page-block bits and
// share of the page array.
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

extern "C" {
// Section n is record n % 128 of root n / 128; roots are allocated on
// demand. Written only at boot and under the node's resize lock.
struct mem_section *mem_section[NR_SECTION_ROOTS];
}

namespace {

// The highest frame the model can describe: 2^46 bytes of physical space.
constexpr unsigned long max_model_pfn = 1UL << (MAX_PHYSADDR_BITS - PAGE_SHIFT);
static_assert(max_model_pfn == 0x400000000UL);

constexpr unsigned long usemap_bytes = 64 / 8 * NR_PAGEBLOCK_BITS;

// Start of the boot memory the scratch arrays and bit maps come from.
constexpr phys_addr_t boot_goal_above_dma = 16UL << 20;

struct mem_section *sparse_index_alloc(int nid)
{
	const unsigned long bytes = SECTIONS_PER_ROOT * sizeof(struct mem_section);

	if (slab_is_available()) {
		// On the node itself once it has memory of its own.
		if (nid >= 0 && node_state(nid, N_HIGH_MEMORY))
			return static_cast<struct mem_section *>(kzalloc_node(bytes, GFP_KERNEL, nid));
		return static_cast<struct mem_section *>(kzalloc(bytes, GFP_KERNEL));
	}
	return static_cast<struct mem_section *>(memblock_virt_alloc_node(bytes, nid));
}

int sparse_index_init(unsigned long section_nr, int nid)
{
	const unsigned long root = SECTION_NR_TO_ROOT(section_nr);

	if (mem_section[root])
		return -EEXIST;
	struct mem_section *section = sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	mem_section[root] = section;
	return 0;
}

int sparse_early_nid(const struct mem_section *section)
{
	return static_cast<int>(section->section_mem_map >> SECTION_NID_SHIFT);
}

// Before the page array exists, the record carries the node id.
unsigned long sparse_encode_early_nid(int nid)
{
	return static_cast<unsigned long>(nid) << SECTION_NID_SHIFT;
}

// The coded page array: the address the descriptor of frame 0 would have,
// so that the section's frame f is found at coded + f.
unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	return reinterpret_cast<unsigned long>(mem_map) - section_nr_to_pfn(pnum) * sizeof(struct page);
}

int sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *mem_map,
			    unsigned long *pageblock_bitmap)
{
	if (!present_section(ms))
		return -EINVAL;
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
	ms->pageblock_flags = pageblock_bitmap;
	return 1;
}

// Repeated reports for the same pair of sections are skipped.
unsigned long old_usemap_snr = ~0UL;
unsigned long old_pgdat_snr = ~0UL;

void check_usemap_section_nr(int nid, unsigned long *usemap)
{
	const unsigned long usemap_snr = pfn_to_section_nr(__pa(usemap) >> PAGE_SHIFT);
	const unsigned long pgdat_snr = pfn_to_section_nr(__pa(NODE_DATA(nid)) >> PAGE_SHIFT);

	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	const int usemap_nid = sparse_early_nid(__nr_to_section(usemap_snr));
	if (usemap_nid != nid) {
		printk(KERN_INFO "node %d must be removed before remove section %ld\n", nid,
		       static_cast<long>(usemap_snr));
		return;
	}
	printk(KERN_INFO "Section %ld and %ld (node %d)", static_cast<long>(usemap_snr),
	       static_cast<long>(pgdat_snr), nid);
	pr_cont(" have a circular dependency on usemap and pgdat allocations\n");
}

// Bit maps of a run, packed next to the node record when possible.
unsigned long *sparse_early_usemaps_alloc_pgdat_section(struct pglist_data *pgdat, unsigned long size)
{
	const phys_addr_t goal = __pa(pgdat) & (PAGE_SECTION_MASK << PAGE_SHIFT);
	phys_addr_t limit = goal + (1UL << SECTION_SIZE_BITS);
	const int nid = early_pfn_to_nid(goal >> PAGE_SHIFT);

	for (;;) {
		void *p = memblock_virt_alloc_try_nid_nopanic(size, 64, goal, limit, nid);
		if (p || !limit)
			return static_cast<unsigned long *>(p);
		limit = 0;
	}
}

using run_fn = void (*)(void *data, unsigned long pnum_begin, unsigned long pnum_end,
			unsigned long map_count, int nodeid);

void sparse_early_usemaps_alloc_node(void *data, unsigned long pnum_begin, unsigned long pnum_end,
				     unsigned long usemap_count, int nodeid)
{
	auto **usemap_map = static_cast<unsigned long **>(data);
	unsigned long *usemap = sparse_early_usemaps_alloc_pgdat_section(
		NODE_DATA(nodeid), usemap_size() * usemap_count);

	if (!usemap) {
		printk(KERN_WARNING "%s: allocation failed\n", __func__);
		return;
	}
	for_each_present_section_nr(pnum_begin, pnum, pnum_end) {
		usemap_map[pnum] = usemap;
		usemap += usemap_size() / sizeof(unsigned long);
		check_usemap_section_nr(nodeid, usemap_map[pnum]);
	}
}

void sparse_mem_maps_node_step(void *data, unsigned long pnum_begin, unsigned long pnum_end,
			       unsigned long map_count, int nodeid)
{
	sparse_mem_maps_populate_node(static_cast<struct page **>(data), pnum_begin, pnum_end,
				      map_count, nodeid);
}

// Walks the present sections below end in runs with the same node and
// calls fn for each run; the last run ends at end.
void alloc_usemap_and_memmap(run_fn fn, void *data, unsigned long end)
{
	const unsigned long first = next_present_section_nr(0, end);
	if (first >= end)
		return;

	unsigned long pnum_begin = first;
	int nodeid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
	unsigned long map_count = 1;

	for_each_present_section_nr(first + 1, pnum, end) {
		const int nodeid = sparse_early_nid(__nr_to_section(pnum));
		if (nodeid == nodeid_begin) {
			map_count++;
			continue;
		}
		fn(data, pnum_begin, pnum, map_count, nodeid_begin);
		nodeid_begin = nodeid;
		pnum_begin = pnum;
		map_count = 1;
	}
	fn(data, pnum_begin, end, map_count, nodeid_begin);
}

// One past the highest present section: the scratch arrays of sparse_init
// cover the sections up to there, not every section the model could have.
unsigned long present_sections_end()
{
	for (unsigned long root = NR_SECTION_ROOTS; root-- > 0;) {
		if (!mem_section[root])
			continue;
		for (unsigned long i = SECTIONS_PER_ROOT; i-- > 0;) {
			if (present_section(&mem_section[root][i]))
				return root * SECTIONS_PER_ROOT + i + 1;
		}
	}
	return 0;
}

} // namespace

extern "C" unsigned long usemap_size(void)
{
	return usemap_bytes;
}
static_assert(usemap_bytes == 32);

extern "C" unsigned long __section_nr(struct mem_section *ms)
{
	for (unsigned long root = 0; root < NR_SECTION_ROOTS; root++) {
		struct mem_section *base = mem_section[root];
		if (base && ms >= base && ms < base + SECTIONS_PER_ROOT)
			return root * SECTIONS_PER_ROOT + static_cast<unsigned long>(ms - base);
	}
	BUG();
	return 0;
}

extern "C" struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return reinterpret_cast<struct page *>(coded_mem_map) + section_nr_to_pfn(pnum);
}

extern "C" void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	if (*start_pfn > max_model_pfn) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
			       "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
			       *end_pfn, max_model_pfn);
		WARN_ON_ONCE(1);
		*start_pfn = max_model_pfn;
		*end_pfn = max_model_pfn;
	} else if (*end_pfn > max_model_pfn) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
			       "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
			       *end_pfn, max_model_pfn);
		WARN_ON_ONCE(1);
		*end_pfn = max_model_pfn;
	}
}

extern "C" void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		const unsigned long section = pfn_to_section_nr(pfn);

		// An existing root is fine; a missing one that cannot be
		// allocated has already panicked in the boot allocator.
		sparse_index_init(section, nid);
		struct mem_section *ms = __nr_to_section(section);
		if (ms && !ms->section_mem_map)
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_MARKED_PRESENT;
	}
}

extern "C" unsigned long __init node_memmap_size_bytes(int nid, unsigned long start_pfn,
						      unsigned long end_pfn)
{
	unsigned long nr_pages = 0;

	mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		if (nid != early_pfn_to_nid(pfn))
			continue;
		if (pfn_present(pfn))
			nr_pages += PAGES_PER_SECTION;
	}
	return nr_pages * sizeof(struct page);
}

extern "C" void __init sparse_init(void)
{
	const unsigned long end = present_sections_end();
	if (!end)
		return;
	const unsigned long map_bytes = sizeof(void *) * end;

	auto **usemap_map = static_cast<unsigned long **>(memblock_virt_alloc_try_nid_nopanic(
		map_bytes, 0, BOOTMEM_LOW_LIMIT, BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	if (!usemap_map)
		panic("can not allocate usemap_map\n");
	alloc_usemap_and_memmap(sparse_early_usemaps_alloc_node, usemap_map, end);

	auto **map_map = static_cast<struct page **>(memblock_virt_alloc_try_nid_nopanic(
		map_bytes, 0, BOOTMEM_LOW_LIMIT, BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	if (!map_map)
		panic("can not allocate map_map\n");
	alloc_usemap_and_memmap(sparse_mem_maps_node_step, map_map, end);

	for_each_present_section_nr(0, pnum, end) {
		unsigned long *usemap = usemap_map[pnum];
		struct page *map = map_map[pnum];
		if (!usemap || !map)
			continue;
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
	}

	vmemmap_populate_print_last();
	__memblock_free_early(__pa(map_map), map_bytes);
	__memblock_free_early(__pa(usemap_map), map_bytes);
}

extern "C" int sparse_add_one_section(struct zone *zone, unsigned long start_pfn)
{
	const unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct pglist_data *pgdat = zone->zone_pgdat;

	int ret = sparse_index_init(section_nr, pgdat->node_id);
	if (ret < 0 && ret != -EEXIST)
		return ret;
	struct page *memmap = sparse_mem_map_populate(section_nr, pgdat->node_id);
	if (!memmap)
		return -ENOMEM;
	auto *usemap = static_cast<unsigned long *>(kzalloc(usemap_size(), GFP_KERNEL));
	if (!usemap) {
		vmemmap_free(reinterpret_cast<unsigned long>(memmap),
			     reinterpret_cast<unsigned long>(memmap + PAGES_PER_SECTION));
		return -ENOMEM;
	}

	{
		SpinLockIrqSaveGuard guard(pgdat->node_size_lock);
		struct mem_section *ms = __pfn_to_section(start_pfn);
		if (ms->section_mem_map & SECTION_MARKED_PRESENT) {
			ret = -EEXIST;
		} else {
			memset(static_cast<void *>(memmap), 0, sizeof(struct page) * PAGES_PER_SECTION);
			ms->section_mem_map |= SECTION_MARKED_PRESENT;
			ret = sparse_init_one_section(ms, section_nr, memmap, usemap);
		}
	}

	if (ret != 1) {
		kfree(usemap);
		vmemmap_free(reinterpret_cast<unsigned long>(memmap),
			     reinterpret_cast<unsigned long>(memmap + PAGES_PER_SECTION));
	}
	return ret;
}

extern "C" void sparse_remove_one_section(struct zone *zone, struct mem_section *ms)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	struct page *memmap = nullptr;
	unsigned long *usemap = nullptr;

	{
		SpinLockIrqSaveGuard guard(pgdat->node_size_lock);
		if (ms->section_mem_map) {
			usemap = ms->pageblock_flags;
			// A present section whose backing failed has only its node
			// id where the coded page array would be: nothing to decode.
			if (ms->section_mem_map & SECTION_HAS_MEM_MAP)
				memmap = sparse_decode_mem_map(ms->section_mem_map, __section_nr(ms));
			ms->section_mem_map = 0;
			ms->pageblock_flags = nullptr;
		}
	}

	if (memmap) {
		// The frames leave the system: their poison marks go, and so does
		// their share of the poisoned-page count, so that a re-added
		// section starts clean and the count names only frames still here.
		for (unsigned long i = 0; i < PAGES_PER_SECTION; i++) {
			if (!PageHWPoison(&memmap[i]))
				continue;
			ClearPageHWPoison(&memmap[i]);
			atomic_long_sub(1, &num_poisoned_pages);
		}
	}
	if (!usemap)
		return;
	// A bit map from hot-add came from kmalloc; one from boot memory shares
	// its page with other sections' bit maps and is kept.
	struct page *usemap_page = pfn_to_page(__pa(usemap) >> PAGE_SHIFT);
	if (PageSlab(usemap_page) || PageHead(usemap_page) || PageTail(usemap_page))
		kfree(usemap);
	if (memmap)
		vmemmap_free(reinterpret_cast<unsigned long>(memmap),
			     reinterpret_cast<unsigned long>(memmap + PAGES_PER_SECTION));
}
