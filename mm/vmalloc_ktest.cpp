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

#include "memory_ktest.h"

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

// Sizes within a page of the top of the address space wrap when rounded
// or when the guard page is added; they must fail, not reach the range
// allocator with a size of 0.
KTEST(vmalloc, sizes_that_wrap_with_the_guard_page_are_refused)
{
	static const unsigned long sizes[] = {~0UL, ~0UL - PAGE_SIZE + 1, ~0UL & PAGE_MASK,
					      (~0UL & PAGE_MASK) - PAGE_SIZE + 1, ~0UL - 2 * PAGE_SIZE};
	for (unsigned long size : sizes) {
		KT_EXPECT(get_vm_area(size, VM_IOREMAP) == nullptr);
		KT_EXPECT(get_vm_area(size, VM_ALLOC) == nullptr);
		KT_EXPECT(__get_vm_area(size, VM_ALLOC, VMALLOC_START, VMALLOC_END) == nullptr);
		KT_EXPECT(__vmalloc(size, gfp_t{GFP_KERNEL} | GFP_NOWARN, PAGE_KERNEL) == nullptr);
	}
	KT_EXPECT(vmap(nullptr, ~0U, VM_MAP, PAGE_KERNEL) == nullptr);
}

// Reads and writes across areas: the guard page and the gap after an
// area read as zeros and take no write; a range that meets no area gives
// 0, and a count past the top of the address space is cut there.
KTEST(vmalloc, vread_and_vwrite_cross_areas_and_gaps)
{
	auto *a = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(a != nullptr);
	memset(a, 0x5a, PAGE_SIZE);
	char buf[64];
	memset(buf, 0xff, sizeof(buf));
	char *at = a + PAGE_SIZE - 16;
	KT_EXPECT_EQ(vread(buf, at, sizeof(buf)), static_cast<long>(sizeof(buf)));
	bool as_expected = true;
	for (unsigned int i = 0; i < sizeof(buf); i++)
		as_expected &= buf[i] == (i < 16 ? 0x5a : 0);
	KT_EXPECT(as_expected);

	for (unsigned int i = 0; i < sizeof(buf); i++)
		buf[i] = static_cast<char>(i);
	KT_EXPECT_EQ(vwrite(buf, at, sizeof(buf)), static_cast<long>(sizeof(buf)));
	as_expected = true;
	for (unsigned int i = 0; i < 16; i++)
		as_expected &= at[i] == static_cast<char>(i);
	KT_EXPECT(as_expected);
	KT_EXPECT_EQ(a[PAGE_SIZE - 17], 0x5a);

	// Nothing lies above the last page of the address space.
	char *top = reinterpret_cast<char *>(~0UL - 63);
	KT_EXPECT_EQ(vread(buf, top, 1000), 0L);
	KT_EXPECT_EQ(vwrite(buf, top, 1000), 0L);
	vfree(a);
}

// The area's page tables are there with nothing mapped, its entries come
// back in order; as an I/O area it reads as zeros and takes no write.
KTEST(vmalloc, alloc_vm_area_gives_the_entries_of_an_unmapped_io_area)
{
	pte_t *ptes[3] = {};
	struct vm_struct *area = alloc_vm_area(3 * PAGE_SIZE, ptes);
	KT_ASSERT(area != nullptr);
	const unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	KT_EXPECT(area->flags & VM_IOREMAP);
	KT_EXPECT_EQ(addr & (4 * PAGE_SIZE - 1), 0UL); // three pages align to 16 KiB
	bool entries = true;
	for (unsigned int i = 0; i < 3; i++)
		entries &= ptes[i] && ptes[i] == vmalloc_pte_lookup(addr + i * PAGE_SIZE) && pte_none(*ptes[i]);
	KT_EXPECT(entries);
	char buf[32];
	memset(buf, 0xff, sizeof(buf));
	KT_EXPECT_EQ(vread(buf, static_cast<char *>(area->addr), sizeof(buf)), static_cast<long>(sizeof(buf)));
	KT_EXPECT(buf[0] == 0 && buf[31] == 0);
	KT_EXPECT_EQ(vwrite(buf, static_cast<char *>(area->addr), sizeof(buf)), 0L);
	free_vm_area(area);
	struct vm_struct *unlisted = alloc_vm_area(PAGE_SIZE, nullptr);
	KT_EXPECT(unlisted != nullptr);
	if (unlisted)
		free_vm_area(unlisted);
}

// Only an area made for user space maps into a process, only whole pages
// of it, and never past its last page.
KTEST(vmalloc, remap_vmalloc_range_takes_only_user_areas_within_their_pages)
{
	TestMm t;
	constexpr unsigned long flags = VMA_READ | VMA_MAY_READ | VMA_SHARED | VMA_MAY_SHARE;
	struct vm_area_struct *vma = t.map(BASE, 2, flags);
	KT_ASSERT(vma);
	void *kernel_only = vmalloc(2 * PAGE_SIZE);
	void *small = vmalloc_user(PAGE_SIZE);
	auto *user = static_cast<unsigned char *>(vmalloc_user(2 * PAGE_SIZE));
	KT_ASSERT(kernel_only && small && user);
	user[PAGE_SIZE] = 0x3c;

	down_write(&t.mm()->mmap_sem);
	const int not_user = remap_vmalloc_range(vma, kernel_only, 0);
	const int too_small = remap_vmalloc_range(vma, small, 0);
	const int past_the_end = remap_vmalloc_range(vma, user, 1);
	const int huge_offset = remap_vmalloc_range(vma, user, ~0UL >> 1);
	const int unaligned = remap_vmalloc_range_partial(vma, BASE, user + 8, PAGE_SIZE);
	const int whole = remap_vmalloc_range(vma, user, 0);
	up_write(&t.mm()->mmap_sem);
	KT_EXPECT_EQ(not_user, -EINVAL);
	KT_EXPECT_EQ(too_small, -EINVAL);
	KT_EXPECT_EQ(past_the_end, -EINVAL);
	KT_EXPECT_EQ(huge_offset, -EINVAL);
	KT_EXPECT_EQ(unaligned, -EINVAL);
	KT_EXPECT_EQ(whole, 0);
	KT_EXPECT((vma->vm_flags & (VMA_DONT_EXPAND | VMA_DONT_DUMP)) == (VMA_DONT_EXPAND | VMA_DONT_DUMP));
	pte_t *pte = t.entry(BASE + PAGE_SIZE);
	KT_ASSERT(pte);
	KT_EXPECT(pte_present(*pte));
	KT_EXPECT_EQ(pte_pfn(*pte), vmalloc_to_pfn(user + PAGE_SIZE));

	zap_page_range(vma, BASE, 2 * PAGE_SIZE, nullptr);
	vfree(user);
	vfree(small);
	vfree(kernel_only);
}

// A free from interrupt context links the area through its own first
// word; an address that cannot start an area must be refused before that
// word is written, or the free corrupts what lies there.
KTEST(vmalloc, bad_free_from_interrupt_writes_nothing)
{
	auto *area = static_cast<unsigned char *>(vzalloc(PAGE_SIZE));
	auto *object = static_cast<unsigned char *>(kzalloc(64, GFP_KERNEL));
	KT_ASSERT(area && object);
	{
		IrqSaveGuard irq;
		irq_enter();
		vfree(area + 8);
		vfree(object);
		irq_exit();
	}
	bool untouched = true;
	for (unsigned int i = 0; i < 64; i++)
		untouched &= area[8 + i] == 0 && object[i] == 0;
	KT_EXPECT(untouched);
	KT_EXPECT(find_vm_area(area) != nullptr);
	kfree(object);
	vfree(area);
}
