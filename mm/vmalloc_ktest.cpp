// vmalloc in the running kernel: pages mapped in the kernel page tables
// with the guard page after them left unmapped, and bad frees refused.
#include <asm/pgtable.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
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
