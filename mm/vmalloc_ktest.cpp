// vmalloc in the running kernel: pages mapped in the kernel page tables
// with the guard page after them left unmapped, and bad frees refused;
// vm_map_ram's small mappings from per-processor blocks.
#include <asm/pgtable.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/gfp.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>

namespace {

bool mapped(unsigned long addr)
{
	pte_t *pte = vmalloc_pte_lookup(addr);
	return pte && pte_present(*pte);
}

} // namespace

KTEST(vmalloc, pages_are_mapped_and_the_guard_page_is_not)
{
	static const unsigned long sizes[] = {1, PAGE_SIZE, 5 * PAGE_SIZE + 3, 600 * PAGE_SIZE};
	for (unsigned long size : sizes) {
		auto *p = static_cast<unsigned char *>(vmalloc(size));
		KT_EXPECT(p != nullptr);
		if (!p)
			continue;
		const unsigned long addr = reinterpret_cast<unsigned long>(p);
		const unsigned long pages = PAGE_ALIGN(size) >> PAGE_SHIFT;
		KT_EXPECT(addr >= VMALLOC_START && addr < VMALLOC_END);
		bool all_mapped = true, writable = true;
		for (unsigned long i = 0; i < pages; i++) {
			all_mapped &= mapped(addr + i * PAGE_SIZE);
			pte_t *pte = vmalloc_pte_lookup(addr + i * PAGE_SIZE);
			writable &= pte && (pte->pte & _PAGE_RW) && (pte->pte & _PAGE_NX);
		}
		KT_EXPECT(all_mapped);
		KT_EXPECT(writable);
		KT_EXPECT(!mapped(addr + pages * PAGE_SIZE));
		struct vm_struct *area = find_vm_area(p);
		KT_EXPECT(area != nullptr && area->size == (pages + 1) * PAGE_SIZE && area->nr_pages == pages);
		KT_EXPECT(area != nullptr && ((area->flags & VM_VPAGES) != 0) == (pages > 512));
		memset(p, 0x5c, size);
		KT_EXPECT(p[size - 1] == 0x5c);
		KT_EXPECT(vmalloc_to_page(p) != nullptr);
		vfree(p);
		KT_EXPECT(!mapped(addr));
		KT_EXPECT(find_vm_area(p) == nullptr);
	}
}

KTEST(vmalloc, zero_size_and_bad_frees_change_nothing)
{
	KT_EXPECT(vmalloc(0) == nullptr);
	vfree(nullptr);
	void *p = vzalloc(3 * PAGE_SIZE);
	KT_EXPECT(p != nullptr);
	bool zero = true;
	for (unsigned long i = 0; p && i < 3 * PAGE_SIZE; i++)
		zero &= static_cast<unsigned char *>(p)[i] == 0;
	KT_EXPECT(zero);
	vfree(static_cast<char *>(p) + 8);              // not page aligned: refused
	vfree(static_cast<char *>(p) + 64 * PAGE_SIZE); // no area: refused
	KT_EXPECT(find_vm_area(p) != nullptr);
	vfree(p);
}

KTEST(vmalloc, vmap_maps_given_pages_contiguously)
{
	struct page *pages[3];
	for (auto &pg : pages)
		pg = alloc_page(GFP_KERNEL);
	void *v = vmap(pages, 3, VM_MAP, PAGE_KERNEL);
	KT_EXPECT(v != nullptr);
	if (v) {
		for (int i = 0; i < 3; i++)
			KT_EXPECT(vmalloc_to_page(static_cast<char *>(v) + i * PAGE_SIZE) == pages[i]);
		static_cast<char *>(v)[PAGE_SIZE] = 42;
		KT_EXPECT(static_cast<char *>(page_address(pages[1]))[0] == 42);
		vunmap(v);
	}
	for (auto &pg : pages)
		__free_page(pg);
}

// A free from interrupt context is finished later by a work item, without
// any further vmalloc call.
KTEST(vmalloc, free_from_interrupt_is_finished_by_work)
{
	void *p = vmalloc(3 * PAGE_SIZE);
	KT_ASSERT(p != nullptr);
	{
		IrqSaveGuard irq;
		irq_enter();
		vfree(p);
		irq_exit();
	}
	unsigned long deadline = jiffies + 10 * HZ;
	while (find_vm_area(p) && time_before(jiffies, deadline))
		msleep(2);
	KT_EXPECT(find_vm_area(p) == nullptr);
}

namespace {

// Pages for the mappings, each filled with its number plus one.
struct page_set {
	struct page *pages[80];
	unsigned int n;

	bool get(unsigned int count)
	{
		n = 0;
		for (; n < count; n++) {
			pages[n] = alloc_page(GFP_KERNEL);
			if (!pages[n])
				return false;
			memset(page_address(pages[n]), static_cast<int>(n + 1), PAGE_SIZE);
		}
		return true;
	}
	void put()
	{
		for (unsigned int i = 0; i < n; i++)
			__free_page(pages[i]);
		n = 0;
	}
};

// Every page of the mapping shows its own page's bytes, and writes reach it.
bool shows_pages(const unsigned char *mem, const page_set &s, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		const unsigned char *p = mem + i * PAGE_SIZE;
		if (p[0] != static_cast<unsigned char>(i + 1) || p[PAGE_SIZE - 1] != static_cast<unsigned char>(i + 1))
			return false;
	}
	const_cast<unsigned char *>(mem)[5] = 0xee;
	return static_cast<unsigned char *>(page_address(s.pages[0]))[5] == 0xee;
}

} // namespace

KTEST(vmalloc, vm_map_ram_maps_small_requests_from_blocks_and_large_ones_alone)
{
	static page_set s;
	KT_ASSERT(s.get(80));
	// 1, 3 (rounded to 4) and 64 pages come from one 4 MiB block in turn.
	auto *a = static_cast<unsigned char *>(vm_map_ram(s.pages, 1, NUMA_NO_NODE, PAGE_KERNEL));
	auto *b = static_cast<unsigned char *>(vm_map_ram(s.pages, 3, NUMA_NO_NODE, PAGE_KERNEL));
	auto *c = static_cast<unsigned char *>(vm_map_ram(s.pages, 64, NUMA_NO_NODE, PAGE_KERNEL));
	KT_ASSERT(a && b && c);
	void *const maps[] = {a, b, c};
	for (void *m : maps)
		KT_EXPECT(reinterpret_cast<unsigned long>(m) >= VMALLOC_START &&
			  reinterpret_cast<unsigned long>(m) <= VMALLOC_END);
	KT_EXPECT_EQ(b - a, static_cast<long>(PAGE_SIZE));
	KT_EXPECT_EQ(c - b, static_cast<long>(4 * PAGE_SIZE));
	KT_EXPECT(shows_pages(a, s, 1));
	KT_EXPECT(shows_pages(b, s, 3));
	KT_EXPECT(shows_pages(c, s, 64));
	// More than 64 pages: an area of their own.
	auto *d = static_cast<unsigned char *>(vm_map_ram(s.pages, 80, NUMA_NO_NODE, PAGE_KERNEL));
	KT_ASSERT(d);
	KT_EXPECT(shows_pages(d, s, 80));

	vm_unmap_ram(b, 3);
	KT_EXPECT(!mapped(reinterpret_cast<unsigned long>(b)));
	KT_EXPECT(mapped(reinterpret_cast<unsigned long>(a)));
	vm_unmap_ram(a, 1);
	vm_unmap_ram(c, 64);
	vm_unmap_ram(d, 80);
	KT_EXPECT(!mapped(reinterpret_cast<unsigned long>(c)));
	KT_EXPECT(!mapped(reinterpret_cast<unsigned long>(d)));
	vm_unmap_aliases();
	s.put();
}

KTEST(vmalloc, vm_map_ram_block_pages_are_not_reused_until_the_block_goes)
{
	static page_set s;
	KT_ASSERT(s.get(64));
	// Sixteen 64-page mappings use up one block; the next comes from
	// another. Giving every page back drops the full block.
	void *maps[17];
	for (auto &m : maps) {
		m = vm_map_ram(s.pages, 64, NUMA_NO_NODE, PAGE_KERNEL);
		KT_ASSERT(m != nullptr);
	}
	unsigned long block = reinterpret_cast<unsigned long>(maps[0]) & ~(1024 * PAGE_SIZE - 1);
	for (int i = 0; i < 16; i++)
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(maps[i]) & ~(1024 * PAGE_SIZE - 1), block);
	KT_EXPECT(reinterpret_cast<unsigned long>(maps[16]) - block >= 1024 * PAGE_SIZE);
	// A page given back is not handed out again while its block lives.
	vm_unmap_ram(maps[16], 64);
	void *again = vm_map_ram(s.pages, 64, NUMA_NO_NODE, PAGE_KERNEL);
	KT_ASSERT(again != nullptr);
	KT_EXPECT(again != maps[16]);
	vm_unmap_ram(again, 64);
	for (int i = 0; i < 16; i++)
		vm_unmap_ram(maps[i], 64);
	vm_unmap_aliases();
	s.put();
	KT_EXPECT(vm_map_ram(s.pages, 0, NUMA_NO_NODE, PAGE_KERNEL) == nullptr);
}
