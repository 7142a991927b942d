// The classic boot-allocator interface on top of the boot memory map, and
// the hand-over of every free boot page to the page allocator.
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/bootmem.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "internal.h"

extern "C" {
// The lowest page frame the boot allocator manages: on x86-64 all memory
// from frame 0 on.
unsigned long min_low_pfn;
}

namespace {

constexpr unsigned long PFN_UP(phys_addr_t x) { return static_cast<unsigned long>((x + PAGE_SIZE - 1) >> PAGE_SHIFT); }
constexpr unsigned long PFN_DOWN(phys_addr_t x) { return static_cast<unsigned long>(x >> PAGE_SHIFT); }
constexpr phys_addr_t PFN_PHYS(unsigned long pfn) { return static_cast<phys_addr_t>(pfn) << PAGE_SHIFT; }

int reset_managed_pages_done;

} // namespace

// One attempt: a free gap top-down in [goal, limit) on node nid, reserved
// and zeroed.
extern "C" void *__alloc_memory_core_early(int nid, u64 size, u64 align, u64 goal, u64 limit)
{
	if (limit > memblock.current_limit)
		limit = memblock.current_limit;
	const phys_addr_t addr = memblock_find_in_range_node(size, align, goal, limit, nid);
	if (!addr || memblock_reserve(addr, size))
		return nullptr;
	void *ptr = __va(addr);
	memset(ptr, 0, size);
	return ptr;
}

// Any node in [goal, limit); without goal when that fails.
extern "C" void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align,
					  unsigned long goal, unsigned long limit)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
	for (;;) {
		void *ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
		if (ptr || !goal)
			return ptr;
		goal = 0;
	}
}

// The node of pgdat, then any node, in [goal, limit); both again without
// goal when that fails.
extern "C" void *___alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size,
					       unsigned long align, unsigned long goal,
					       unsigned long limit)
{
	for (;;) {
		void *ptr = __alloc_memory_core_early(pgdat->node_id, size, align, goal, limit);
		if (!ptr)
			ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
		if (ptr || !goal)
			return ptr;
		goal = 0;
	}
}

namespace {

void *alloc_bootmem_or_panic(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	void *ptr = ___alloc_bootmem_nopanic(size, align, goal, limit);
	if (ptr)
		return ptr;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *alloc_bootmem_node_or_panic(pg_data_t *pgdat, unsigned long size, unsigned long align,
				  unsigned long goal, unsigned long limit)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return __kmalloc_node(size, gfp_t{GFP_NOWAIT} | GFP_ZERO, pgdat->node_id);
	void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);
	if (ptr)
		return ptr;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

} // namespace

extern "C" {

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, ~0UL);
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_bootmem_or_panic(size, align, goal, ~0UL);
}
EXPORT_SYMBOL(__alloc_bootmem);

void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_bootmem_or_panic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
				   unsigned long goal)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return __kmalloc_node(size, gfp_t{GFP_NOWAIT} | GFP_ZERO, pgdat->node_id);
	return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_bootmem_node_or_panic(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
				unsigned long goal)
{
	return __alloc_bootmem_node(pgdat, size, align, goal);
}

void *__alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_bootmem_node_or_panic(pgdat, size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void free_bootmem(unsigned long addr, unsigned long size)
{
	if (memblock_free(addr, size))
		pr_warn("bootmem: [mem %#018lx-%#018lx] stays reserved\n", addr, addr + size - 1);
}

void free_bootmem_node(pg_data_t *, unsigned long addr, unsigned long size)
{
	free_bootmem(addr, size);
}

// The page-allocator side of the hand-over: the block's pages stop being
// reserved, count as managed and join the free lists.
void __free_pages_bootmem(struct page *page, unsigned int order)
{
	const unsigned long nr_pages = 1UL << order;
	for (unsigned long i = 0; i < nr_pages; i++) {
		__ClearPageReserved(page + i);
		atomic_set(&page[i]._count, 0);
	}
	page_zone(page)->managed_pages += nr_pages;
	init_page_count(page);
	__free_pages(page, order);
}

void reset_node_managed_pages(pg_data_t *pgdat)
{
	for (int i = 0; i < MAX_NR_ZONES; i++)
		pgdat->node_zones[i].managed_pages = 0;
}

void reset_all_zones_managed_pages(void)
{
	if (reset_managed_pages_done)
		return;
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);
	reset_managed_pages_done = 1;
}

} // extern "C"

// Frees [start, end) in naturally aligned blocks of at most order 10.
static unsigned long __free_pages_memory(unsigned long start, unsigned long end)
{
	unsigned long count = 0;
	while (start < end) {
		unsigned int order = start ? min(static_cast<unsigned int>(MAX_ORDER - 1),
						 static_cast<unsigned int>(__builtin_ctzl(start)))
					   : MAX_ORDER - 1;
		while (start + (1UL << order) > end)
			order--;
		__free_pages_bootmem(pfn_to_page(start), order);
		start += 1UL << order;
		count += 1UL << order;
	}
	return count;
}

static unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	const unsigned long start_pfn = PFN_UP(start);
	const unsigned long end_pfn = min(PFN_DOWN(end), max_low_pfn);
	if (start_pfn > end_pfn)
		return 0;
	return __free_pages_memory(start_pfn, end_pfn);
}

// The arrays of the boot map that grew into boot memory stay where they
// are: the map remains readable after the hand-over.
extern "C" unsigned long __init free_all_bootmem(void)
{
	reset_all_zones_managed_pages();
	unsigned long count = 0;
	u64 i;
	phys_addr_t start, end;
	for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr)
		count += __free_memory_core(start, end);
	totalram_pages += count;
	return count;
}

extern "C" void free_bootmem_late(unsigned long addr, unsigned long size)
{
	const unsigned long end = PFN_DOWN(addr + size);
	for (unsigned long pfn = PFN_UP(addr); pfn < end; pfn++) {
		__free_pages_bootmem(pfn_to_page(pfn), 0);
		totalram_pages++;
	}
}

extern "C" void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("%s: [%#016llx-%#016llx] %pF\n", __func__,
			static_cast<unsigned long long>(base),
			static_cast<unsigned long long>(base + size - 1),
			__builtin_return_address(0));
	free_bootmem_late(static_cast<unsigned long>(base), static_cast<unsigned long>(size));
}

extern "C" void __init free_bootmem_with_active_regions(int nid, unsigned long max_low)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;
	for (i = -1, __next_mem_pfn_range(&i, nid, &start_pfn, &end_pfn, &this_nid); i >= 0;
	     __next_mem_pfn_range(&i, nid, &start_pfn, &end_pfn, &this_nid)) {
		start_pfn = min(start_pfn, max_low);
		end_pfn = min(end_pfn, max_low);
		if (start_pfn < end_pfn)
			__memblock_free_early(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn));
	}
}
