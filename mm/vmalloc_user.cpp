// vmalloc areas seen from outside the vmalloc space: an area whose page
// tables exist for a caller to fill, and areas made for user space mapped
// into a process. Kept apart from the area allocator, which needs neither
// process address spaces nor the generic page-table walker.
#include <asm/pgtable.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/vmalloc.h>

namespace {

// Hands out the area's page-table entries in address order.
int record_kernel_pte(pte_t *pte, struct page *, unsigned long, void *data)
{
	pte_t ***cursor = static_cast<pte_t ***>(data);
	if (*cursor)
		*(*cursor)++ = pte;
	return 0;
}

} // namespace

// An area whose page tables exist down to the last level with nothing
// mapped, for callers that fill the entries themselves; ptes, when given,
// receives a pointer to each entry of the area.
extern "C" struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
	struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	pte_t **cursor = ptes;
	if (apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(area->addr), size, record_kernel_pte,
				&cursor)) {
		free_vm_area(area);
		return nullptr;
	}
	return area;
}
EXPORT_SYMBOL_GPL(alloc_vm_area);

// Maps the pages behind kaddr into the user mapping from uaddr on. Only
// an area made for user space (VM_USERMAP) may be mapped, and never past
// its last mapped page, so no other kernel memory can reach the process.
extern "C" int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
					   unsigned long size)
{
	const unsigned long kstart = reinterpret_cast<unsigned long>(kaddr);
	// A size that page rounding would take past the top is no size.
	if ((uaddr | kstart) & ~PAGE_MASK || size > PAGE_MASK)
		return -EINVAL;
	size = PAGE_ALIGN(size);
	struct vm_struct *area = find_vm_area(kaddr);
	if (!area || !(area->flags & VM_USERMAP))
		return -EINVAL;
	const unsigned long area_start = reinterpret_cast<unsigned long>(area->addr);
	const unsigned long mapped = area->size - ((area->flags & VM_NO_GUARD) ? 0 : PAGE_SIZE);
	// Written so that no sum can wrap.
	if (kstart < area_start || size > mapped || kstart - area_start > mapped - size)
		return -EINVAL;
	for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
		struct page *page = vmalloc_to_page(reinterpret_cast<void *>(kstart + done));
		if (!page)
			return -EINVAL;
		const int ret = vm_insert_page(vma, uaddr + done, page);
		if (ret)
			return ret;
	}
	vma->vm_flags |= VMA_DONT_EXPAND | VMA_DONT_DUMP;
	return 0;
}
EXPORT_SYMBOL(remap_vmalloc_range_partial);

// The whole user mapping, from pgoff pages into the area at addr.
extern "C" int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	if (pgoff > (~0UL >> PAGE_SHIFT))
		return -EINVAL;
	const unsigned long offset = pgoff << PAGE_SHIFT;
	if (reinterpret_cast<unsigned long>(addr) + offset < reinterpret_cast<unsigned long>(addr))
		return -EINVAL;
	return remap_vmalloc_range_partial(vma, vma->vm_start, static_cast<char *>(addr) + offset,
					   vma->vm_end - vma->vm_start);
}
EXPORT_SYMBOL(remap_vmalloc_range);
