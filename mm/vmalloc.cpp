// Kernel virtual areas: address ranges of the vmalloc space handed out
// first-fit in address order, mapped page by page in the kernel page
// tables, and freed lazily so that one TLB flush covers many areas; and
// vmalloc, vmap and vfree on top of them. Every area carries a trailing
// guard page that is never mapped.
#include <asm/pgtable.h>
#include <asm/numa.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/radix-tree.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/vmap_area.h>
#include <varno/workqueue.h>

#include "vmalloc_listing.h"

// Under vmap_area_lock.
extern "C" {
LIST_HEAD(vmap_area_list);
}

namespace {

constexpr unsigned long VM_LAZY_FREE = 0x1;
constexpr unsigned long VM_LAZY_FREEING = 0x2;
constexpr unsigned long VM_VM_AREA = 0x4;
constexpr unsigned long vmalloc_end = VMALLOC_END + 1; // exclusive

// Guards vmap_area_list and every area's flags and vm link. Not taken in
// interrupt context: frees from interrupts are deferred.
constinit DEFINE_SPINLOCK(vmap_area_lock);
long vmap_lazy_nr; // pages in lazily freed areas, under vmap_area_lock
// Per-CPU area groups are placed top down below this address; it rises
// again as areas above it are freed. Under vmap_area_lock.
unsigned long vmap_area_pcpu_hole = vmalloc_end;

// Areas freed from interrupt context, linked through their first word,
// freed by a work item of the system work queue (or the next
// vmalloc-space operation in process context, whichever comes first).
constinit DEFINE_SPINLOCK(vfree_deferred_lock);
void *vfree_deferred;

long lazy_max_pages()
{
	const unsigned int cpus = num_online_cpus();
	return static_cast<long>(fls_long(cpus ? cpus : 1)) * (32L * 1024 * 1024 / PAGE_SIZE);
}

void flush_kernel_range(unsigned long start, unsigned long end)
{
#ifndef VARNO_HOST_TEST
	flush_tlb_kernel_range(start, end);
#else
	(void)start;
	(void)end;
#endif
}

// Removes every lazily freed area after one TLB flush over all of them.
void purge_vmap_area_lazy_locked()
{
	lockdep_assert_held(&vmap_area_lock);
	unsigned long start = ~0UL, end = 0;
	LIST_HEAD(purge);
	struct vmap_area *va, *n;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!(va->flags & VM_LAZY_FREE))
			continue;
		start = min(start, va->va_start);
		end = max(end, va->va_end);
		va->flags = (va->flags & ~VM_LAZY_FREE) | VM_LAZY_FREEING;
		list_add_tail(&va->purge_list, &purge);
	}
	if (list_empty(&purge))
		return;
	flush_kernel_range(start, end);
	list_for_each_entry_safe(va, n, &purge, purge_list) {
		vmap_lazy_nr -= static_cast<long>((va->va_end - va->va_start) >> PAGE_SHIFT);
		if (va->va_end > VMALLOC_START && va->va_end <= vmalloc_end)
			vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);
		list_del(&va->list);
		kfree(va);
	}
}

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				 unsigned long vend, int node, gfp_t gfp)
{
	BUG_ON(!size || (size & ~PAGE_MASK) || (align & (align - 1)));
	auto *va = static_cast<struct vmap_area *>(
		kmalloc_node(sizeof(struct vmap_area), gfp & (GFP_WAIT | GFP_IO | GFP_FS | GFP_NOWARN), node));
	if (!va)
		return static_cast<struct vmap_area *>(ERR_PTR(-ENOMEM));
	for (int attempt = 0; attempt < 2; attempt++) {
		SpinLockGuard guard(vmap_area_lock);
		unsigned long addr = ALIGN(vstart, align);
		struct list_head *insert_after = &vmap_area_list;
		struct vmap_area *cur;
		bool fits = false;
		list_for_each_entry(cur, &vmap_area_list, list) {
			if (cur->va_end <= addr) {
				insert_after = &cur->list;
				continue;
			}
			if (addr + size > addr && addr + size <= cur->va_start) {
				fits = true;
				break;
			}
			addr = ALIGN(cur->va_end, align);
			insert_after = &cur->list;
		}
		if (!fits)
			fits = addr + size > addr && addr + size <= vend;
		if (fits && addr >= vstart) {
			va->va_start = addr;
			va->va_end = addr + size;
			va->flags = 0;
			va->vm = nullptr;
			list_add(&va->list, insert_after);
			return va;
		}
		// No room: give lazily freed areas back and try once more.
		purge_vmap_area_lazy_locked();
	}
	pr_warn_ratelimited("vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
	kfree(va);
	return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));
}

struct vmap_area *find_vmap_area_locked(unsigned long addr)
{
	lockdep_assert_held(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (addr >= va->va_start && addr < va->va_end)
			return va;
		if (va->va_start > addr)
			break;
	}
	return nullptr;
}

// ---- Page tables ---------------------------------------------------------

// Gives a missing (none) kernel table entry a new zeroed table through
// set(entry value); false when there is no memory for one.
template <typename Set>
bool fill_kernel_entry(bool none, Set set)
{
	if (!none)
		return true;
	const unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return false;
	set(__pa(page) | _KERNPG_TABLE);
	return true;
}

pte_t *kernel_pte_alloc(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!fill_kernel_entry(pgd_none(*pgd), [pgd](unsigned long entry) { set_pgd(pgd, __pgd(entry)); }))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!fill_kernel_entry(pud_none(*pud), [pud](unsigned long entry) { set_pud(pud, __pud(entry)); }))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!fill_kernel_entry(pmd_none(*pmd), [pmd](unsigned long entry) { set_pmd(pmd, __pmd(entry)); }))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

} // namespace

// The kernel page-table entry of a 4 KiB mapping, or NULL when a level is
// absent or maps a large page.
extern "C" pte_t *vmalloc_pte_lookup(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud) || pud_large(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

// Maps the pages from start; the number mapped, or -ENOMEM.
extern "C" int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot,
					struct page **pages)
{
	const unsigned long end = start + size;
	BUG_ON(start >= end);
	int nr = 0;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, nr++) {
		pte_t *pte = kernel_pte_alloc(addr);
		if (!pte)
			return -ENOMEM;
		struct page *page = pages[nr];
		if (WARN_ON(!pte_none(*pte)) || WARN_ON(!page))
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(page), prot));
	}
	return nr;
}

extern "C" void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	const unsigned long end = addr + size;
	BUG_ON(addr >= end);
	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *pte = vmalloc_pte_lookup(addr);
		if (!pte)
			continue;
		WARN_ON(!pte_none(*pte) && !pte_present(*pte));
		pte_clear(nullptr, addr, pte);
	}
}
EXPORT_SYMBOL_GPL(unmap_kernel_range_noflush);

extern "C" void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	unmap_kernel_range_noflush(addr, size);
	flush_kernel_range(addr, addr + size);
}
EXPORT_SYMBOL_GPL(unmap_kernel_range);

extern "C" void purge_vmap_area_lazy(void)
{
	SpinLockGuard guard(vmap_area_lock);
	purge_vmap_area_lazy_locked();
}

// Unmaps the area and leaves its addresses to the next purge.
static void free_unmap_vmap_area(struct vmap_area *va)
{
	unmap_kernel_range_noflush(va->va_start, va->va_end - va->va_start);
	SpinLockGuard guard(vmap_area_lock);
	va->flags |= VM_LAZY_FREE;
	vmap_lazy_nr += static_cast<long>((va->va_end - va->va_start) >> PAGE_SHIFT);
	if (vmap_lazy_nr > lazy_max_pages())
		purge_vmap_area_lazy_locked();
}

// ---- Areas -----------------------------------------------------------------

static void free_deferred_areas();

static struct vm_struct *get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
					  unsigned long start, unsigned long end, int node, gfp_t gfp,
					  const void *caller)
{
	BUG_ON(in_interrupt());
	free_deferred_areas();
	if (flags & VM_IOREMAP)
		align = 1UL << clamp(static_cast<int>(fls_long(size)), static_cast<int>(PAGE_SHIFT), 19);
	size = PAGE_ALIGN(size);
	// A size within a page of the top wraps to 0 when rounded, or when
	// the guard page is added: neither may reach the range allocator.
	if (!size || size > ~0UL - PAGE_SIZE)
		return nullptr;
	auto *area = static_cast<struct vm_struct *>(kzalloc_node(sizeof(struct vm_struct), gfp & (GFP_WAIT | GFP_IO | GFP_FS), node));
	if (!area)
		return nullptr;
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;
	struct vmap_area *va = alloc_vmap_area(size, max(align, PAGE_SIZE), start, end, node, gfp);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	SpinLockGuard guard(vmap_area_lock);
	area->flags = flags;
	area->addr = reinterpret_cast<void *>(va->va_start);
	area->size = size;
	area->caller = caller;
	va->vm = area;
	va->flags |= VM_VM_AREA;
	return area;
}

extern "C" struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
					   unsigned long end)
{
	return get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(__get_vm_area);

extern "C" struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return get_vm_area_node(size, 1, flags, VMALLOC_START, vmalloc_end, NUMA_NO_NODE, GFP_KERNEL,
				__builtin_return_address(0));
}

extern "C" struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return get_vm_area_node(size, 1, flags, VMALLOC_START, vmalloc_end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

extern "C" struct vm_struct *find_vm_area(const void *addr)
{
	SpinLockGuard guard(vmap_area_lock);
	struct vmap_area *va = find_vmap_area_locked(reinterpret_cast<unsigned long>(addr));
	return va && (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
	struct vmap_area *va;
	struct vm_struct *vm;
	{
		SpinLockGuard guard(vmap_area_lock);
		va = find_vmap_area_locked(reinterpret_cast<unsigned long>(addr));
		if (!va || !(va->flags & VM_VM_AREA) || (va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING)))
			return nullptr;
		vm = va->vm;
		va->vm = nullptr;
		va->flags &= ~VM_VM_AREA;
	}
	free_unmap_vmap_area(va);
	if (!(vm->flags & VM_NO_GUARD))
		vm->size -= PAGE_SIZE;
	return vm;
}

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}
EXPORT_SYMBOL_GPL(free_vm_area);

extern "C" int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	const unsigned long size = area->size - ((area->flags & VM_NO_GUARD) ? 0 : PAGE_SIZE);
	const int err = map_kernel_range_noflush(addr, size, prot, *pages);
	if (err > 0) {
		*pages += err;
		return 0;
	}
	return err;
}
EXPORT_SYMBOL_GPL(map_vm_area);

// ---- Freeing ---------------------------------------------------------------

static void __vunmap(const void *addr, bool deallocate_pages)
{
	if (!addr)
		return;
	if (WARN((reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK), "Trying to vfree() bad address (%p)\n",
		 addr))
		return;
	struct vm_struct *area = remove_vm_area(addr);
	if (!area) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			BUG_ON(!area->pages[i]);
			__free_page(area->pages[i]);
		}
		if (area->flags & VM_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

static void free_deferred_areas()
{
	void *list;
	{
		SpinLockIrqSaveGuard guard(vfree_deferred_lock);
		list = vfree_deferred;
		vfree_deferred = nullptr;
	}
	while (list) {
		void *next = *static_cast<void **>(list);
		__vunmap(list, true);
		list = next;
	}
}

static void free_deferred_work(struct work_struct *)
{
	free_deferred_areas();
}
static DECLARE_WORK(vfree_deferred_work, free_deferred_work);

extern "C" void vfree(const void *addr)
{
	// An NMI may have interrupted the very holder of the deferred list's
	// lock.
	BUG_ON(in_nmi());
	if (!addr)
		return;
	if (in_interrupt()) {
		// The area's own first word links it until process context
		// frees it: an address that cannot start an area is refused
		// here, before that word is written.
		const unsigned long start = reinterpret_cast<unsigned long>(addr);
		if (WARN(start & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n", addr) ||
		    WARN(!is_vmalloc_or_module_addr(addr), KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n",
			 addr))
			return;
		{
			SpinLockIrqSaveGuard guard(vfree_deferred_lock);
			*static_cast<void **>(const_cast<void *>(addr)) = vfree_deferred;
			vfree_deferred = const_cast<void *>(addr);
		}
		if (keventd_up())
			schedule_work(&vfree_deferred_work);
		return;
	}
	__vunmap(addr, true);
}
EXPORT_SYMBOL(vfree);

extern "C" void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	might_sleep();
	if (addr)
		__vunmap(addr, false);
}
EXPORT_SYMBOL(vunmap);

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	might_sleep();
	if (count > totalram_pages)
		return nullptr;
	struct vm_struct *area = get_vm_area_caller(static_cast<unsigned long>(count) << PAGE_SHIFT, flags,
						    __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, &pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}
EXPORT_SYMBOL(vmap);

// ---- Allocation --------------------------------------------------------------

static void *vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & (GFP_WAIT | GFP_IO | GFP_FS | GFP_NOWARN)) | GFP_ZERO;
	const unsigned int nr_pages = static_cast<unsigned int>((area->size - PAGE_SIZE) >> PAGE_SHIFT);
	const unsigned long array_size = nr_pages * sizeof(struct page *);
	struct page **pages;
	if (array_size > PAGE_SIZE) {
		pages = static_cast<struct page **>(
			__vmalloc_node(array_size, 1, nested_gfp | GFP_HIGHMEM, PAGE_KERNEL, node, area->caller));
		area->flags |= VM_VPAGES;
	} else {
		pages = static_cast<struct page **>(kmalloc_node(array_size, nested_gfp, node));
	}
	area->pages = pages;
	if (!pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}
	// From here the area frees what it holds, pages included.
	auto fail = [&]() -> void * {
		warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
				  static_cast<long>(area->nr_pages) * static_cast<long>(PAGE_SIZE),
				  static_cast<long>(area->size));
		vfree(area->addr);
		return nullptr;
	};
	area->nr_pages = 0;
	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = node < 0 ? alloc_page(gfp_mask | GFP_NOWARN)
					     : alloc_pages_node(node, gfp_mask | GFP_NOWARN, 0);
		if (!page)
			return fail();
		area->pages[i] = page;
		area->nr_pages = i + 1;
	}
	struct page **cursor = pages;
	if (map_vm_area(area, prot, &cursor))
		return fail();
	smp_wmb();
	area->flags &= ~VM_UNINITIALIZED;
	return area->addr;
}

extern "C" void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
				      unsigned long end, gfp_t gfp_mask, pgprot_t prot, int node, const void *caller)
{
	const unsigned long real_size = size;
	size = PAGE_ALIGN(size);
	if (!size || (size >> PAGE_SHIFT) > totalram_pages) {
		warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
		return nullptr;
	}
	struct vm_struct *area =
		get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED, start, end, node, gfp_mask, caller);
	if (!area) {
		warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
		return nullptr;
	}
	return vmalloc_area_node(area, gfp_mask, prot, node);
}

extern "C" void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
				const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, vmalloc_end, gfp_mask, prot, node, caller);
}

static constexpr gfp_t GFP_VMALLOC = gfp_t{GFP_KERNEL} | GFP_HIGHMEM;
static_assert(GFP_VMALLOC == 0xd2);

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}
EXPORT_SYMBOL(__vmalloc);

extern "C" void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc);

extern "C" void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC | GFP_ZERO, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}
EXPORT_SYMBOL(vzalloc);

extern "C" void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL, node, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc_node);

extern "C" void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC | GFP_ZERO, PAGE_KERNEL, node, __builtin_return_address(0));
}
EXPORT_SYMBOL(vzalloc_node);

static void *mark_user(void *ret)
{
	if (ret) {
		struct vm_struct *area = find_vm_area(ret);
		if (area)
			area->flags |= VM_USERMAP;
	}
	return ret;
}

extern "C" void *vmalloc_user(unsigned long size)
{
	return mark_user(__vmalloc_node(size, PAGE_SIZE, GFP_VMALLOC | GFP_ZERO, PAGE_KERNEL, NUMA_NO_NODE,
					__builtin_return_address(0)));
}
EXPORT_SYMBOL(vmalloc_user);

extern "C" void *vmalloc_exec(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL_EXEC, NUMA_NO_NODE, __builtin_return_address(0));
}

extern "C" void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, gfp_t{GFP_KERNEL} | GFP_DMA32, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc_32);

extern "C" void *vmalloc_32_user(unsigned long size)
{
	return mark_user(__vmalloc_node(size, 1, gfp_t{GFP_KERNEL} | GFP_DMA32 | GFP_ZERO, PAGE_KERNEL,
					NUMA_NO_NODE, __builtin_return_address(0)));
}
EXPORT_SYMBOL(vmalloc_32_user);

extern "C" struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	pte_t *pte = vmalloc_pte_lookup(reinterpret_cast<unsigned long>(vmalloc_addr));
	if (!pte || !pte_present(*pte))
		return nullptr;
	return pfn_to_page(pte_pfn(*pte));
}
EXPORT_SYMBOL(vmalloc_to_page);

extern "C" unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	struct page *page = vmalloc_to_page(vmalloc_addr);
	return page ? page_to_pfn(page) : 0;
}
EXPORT_SYMBOL(vmalloc_to_pfn);

extern "C" bool is_vmalloc_or_module_addr(const void *x)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(x);
	return (addr >= MODULES_VADDR && addr < MODULES_END) || (addr >= VMALLOC_START && addr < vmalloc_end);
}

// ---- Per-CPU area groups -----------------------------------------------------

namespace {

// The first area that overlaps [start, end), or NULL.
struct vmap_area *find_overlap_locked(unsigned long start, unsigned long end)
{
	lockdep_assert_held(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (va->va_start >= end)
			break;
		if (va->va_end > start)
			return va;
	}
	return nullptr;
}

void insert_vmap_area_locked(struct vmap_area *va)
{
	lockdep_assert_held(&vmap_area_lock);
	struct list_head *after = &vmap_area_list;
	struct vmap_area *cur;
	list_for_each_entry(cur, &vmap_area_list, list) {
		if (cur->va_start > va->va_start)
			break;
		after = &cur->list;
	}
	list_add(&va->list, after);
}

} // namespace

// Places nr_vms areas at the given offsets from one common base, so that
// they keep the same distances from each other as the groups of the
// first per-CPU chunk. Searched top down from the per-CPU hole, leaving
// the bottom of the range to ordinary areas. Returns a kmalloc'ed array
// of the areas, or NULL.
extern "C" struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
						 int nr_vms, size_t align)
{
	const unsigned long vstart = ALIGN(VMALLOC_START, align);
	const unsigned long vend = ALIGN_DOWN(vmalloc_end, align);

	BUG_ON(!align || (align & ~PAGE_MASK) || (align & (align - 1)));
	int last_area = 0;
	for (int area = 0; area < nr_vms; area++) {
		const unsigned long start = offsets[area], end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(start, align) || !IS_ALIGNED(sizes[area], align));
		if (start > offsets[last_area])
			last_area = area;
		for (int other = 0; other < nr_vms; other++) {
			if (other == area)
				continue;
			const unsigned long ostart = offsets[other], oend = ostart + sizes[other];
			BUG_ON(start < oend && ostart < end);
		}
	}
	const unsigned long last_end = offsets[last_area] + sizes[last_area];
	if (WARN_ON(last_end > vend - vstart))
		return nullptr;

	auto **vms = static_cast<struct vm_struct **>(kcalloc(nr_vms, sizeof(struct vm_struct *), GFP_KERNEL));
	auto **vas = static_cast<struct vmap_area **>(kcalloc(nr_vms, sizeof(struct vmap_area *), GFP_KERNEL));
	bool ok = vms && vas;
	for (int area = 0; ok && area < nr_vms; area++) {
		vas[area] = static_cast<struct vmap_area *>(kzalloc(sizeof(struct vmap_area), GFP_KERNEL));
		vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
		ok = vas[area] && vms[area];
	}

	for (int attempt = 0; ok && attempt < 2; attempt++) {
		SpinLockGuard guard(vmap_area_lock);
		unsigned long top = min(vmap_area_pcpu_hole, vend);
		unsigned long base = top >= vstart + last_end ? ALIGN_DOWN(top - last_end, align) : 0;
		// Every conflict moves the base strictly down, below the area in
		// the way, so the search ends.
		while (base >= vstart) {
			struct vmap_area *in_way = nullptr;
			int area;
			for (area = 0; area < nr_vms && !in_way; area++)
				in_way = find_overlap_locked(base + offsets[area], base + offsets[area] + sizes[area]);
			if (!in_way) {
				for (area = 0; area < nr_vms; area++) {
					struct vmap_area *va = vas[area];
					struct vm_struct *vm = vms[area];
					va->va_start = base + offsets[area];
					va->va_end = va->va_start + sizes[area];
					va->flags = VM_VM_AREA;
					va->vm = vm;
					vm->flags = VM_ALLOC;
					vm->addr = reinterpret_cast<void *>(va->va_start);
					vm->size = sizes[area];
					vm->caller = reinterpret_cast<const void *>(pcpu_get_vm_areas);
					insert_vmap_area_locked(va);
				}
				vmap_area_pcpu_hole = base + offsets[last_area];
				kfree(vas);
				return vms;
			}
			area--;
			const unsigned long need = offsets[area] + sizes[area];
			if (in_way->va_start < vstart + need)
				break;
			base = ALIGN_DOWN(in_way->va_start - need, align);
		}
		// No room: give lazily freed areas back and search once more.
		purge_vmap_area_lazy_locked();
	}

	for (int area = 0; area < nr_vms; area++) {
		if (vas)
			kfree(vas[area]);
		if (vms)
			kfree(vms[area]);
	}
	kfree(vas);
	kfree(vms);
	return nullptr;
}

extern "C" void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int area = 0; area < nr_vms; area++)
		free_vm_area(vms[area]);
	kfree(vms);
}

// ---- Boot --------------------------------------------------------------------

// The areas registered at boot become ordinary areas.
// ---- Small short-lived mappings -------------------------------------------
//
// vm_map_ram serves up to VMAP_MAX_ALLOC pages from 4 MiB blocks carved per
// processor: pages are handed out from a block's start upward and never
// reused; a block goes when all its pages were given back (or when a
// synchronous purge finds none of them in use). Larger requests get an
// area of their own.

namespace {

constexpr unsigned long VMAP_BBMAP_BITS = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr unsigned int VMAP_MAX_ALLOC = 64;

struct vmap_block {
	spinlock_t lock; // guards free, dirty and dirty_map
	struct vmap_area *va;
	unsigned long free;  // pages not yet handed out
	unsigned long dirty; // pages handed out and given back
	DECLARE_BITMAP(dirty_map, VMAP_BBMAP_BITS);
	struct list_head free_list; // the processor's queue, under its lock
	struct list_head purge;
};

// The blocks of a processor that still have pages to hand out.
struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;
};

DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

// Block index (address - VMALLOC_START) / 4 MiB to block; under
// vmap_block_tree_lock.
constinit DEFINE_SPINLOCK(vmap_block_tree_lock);
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

unsigned long addr_to_vb_idx(unsigned long addr)
{
	return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE;
}

unsigned long vb_start(const struct vmap_block *vb)
{
	return vb->va->va_start;
}

struct vmap_block *new_vmap_block(int node)
{
	auto *vb = static_cast<struct vmap_block *>(
		kmalloc_node(sizeof(struct vmap_block), GFP_KERNEL, node));
	if (!vb)
		return static_cast<struct vmap_block *>(ERR_PTR(-ENOMEM));
	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, vmalloc_end, node,
					       GFP_KERNEL);
	if (IS_ERR(va)) {
		kfree(vb);
		return reinterpret_cast<struct vmap_block *>(va);
	}
	int err = radix_tree_preload(GFP_KERNEL);
	if (err) {
		kfree(vb);
		free_unmap_vmap_area(va);
		return static_cast<struct vmap_block *>(ERR_PTR(err));
	}
	spin_lock_init(&vb->lock);
	vb->va = va;
	vb->free = VMAP_BBMAP_BITS;
	vb->dirty = 0;
	bitmap_zero(vb->dirty_map, VMAP_BBMAP_BITS);
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);
	{
		SpinLockGuard guard(vmap_block_tree_lock);
		err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
	}
	radix_tree_preload_end();
	BUG_ON(err);

	struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
	SpinLockGuard guard(vbq->lock);
	list_add(&vb->free_list, &vbq->free);
	return vb;
}

void free_vmap_block(struct vmap_block *vb)
{
	{
		SpinLockGuard guard(vmap_block_tree_lock);
		struct vmap_block *tmp = static_cast<struct vmap_block *>(
			radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb_start(vb))));
		BUG_ON(tmp != vb);
	}
	free_unmap_vmap_area(vb->va);
	kfree(vb);
}

// Drops the blocks of one processor that have no page in use but some
// never handed out: their rest would otherwise stay unusable.
void purge_fragmented_blocks(int cpu)
{
	LIST_HEAD(purge);
	struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
	{
		SpinLockGuard queue_guard(vbq->lock);
		struct vmap_block *vb, *n;
		list_for_each_entry_safe(vb, n, &vbq->free, free_list) {
			SpinLockGuard guard(vb->lock);
			if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
				vb->free = 0;
				vb->dirty = VMAP_BBMAP_BITS;
				bitmap_fill(vb->dirty_map, VMAP_BBMAP_BITS);
				list_del(&vb->free_list);
				list_add_tail(&vb->purge, &purge);
			}
		}
	}
	struct vmap_block *vb, *n;
	list_for_each_entry_safe(vb, n, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

// Hands out 2^order pages of a block of this processor; NULL or an error.
void *vb_alloc(unsigned long size)
{
	if (WARN_ON_ONCE(size == 0))
		return nullptr;
	const unsigned int order = get_order(size);
	for (;;) {
		struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
		{
			SpinLockGuard queue_guard(vbq->lock);
			struct vmap_block *vb;
			list_for_each_entry(vb, &vbq->free, free_list) {
				SpinLockGuard guard(vb->lock);
				if (vb->free < (1UL << order))
					continue;
				unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
				vb->free -= 1UL << order;
				if (vb->free == 0)
					list_del(&vb->free_list);
				return reinterpret_cast<void *>(vb_start(vb) + (pages_off << PAGE_SHIFT));
			}
		}
		struct vmap_block *vb = new_vmap_block(NUMA_NO_NODE);
		if (IS_ERR(vb))
			return vb;
	}
}

void vb_free(const void *addr, unsigned long size)
{
	const unsigned int order = get_order(size);
	const unsigned long start = reinterpret_cast<unsigned long>(addr);
	const unsigned long offset = (start & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	struct vmap_block *vb;
	{
		SpinLockGuard guard(vmap_block_tree_lock);
		vb = static_cast<struct vmap_block *>(radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(start)));
	}
	BUG_ON(!vb);
	unmap_kernel_range_noflush(start, PAGE_SIZE << order);
	bool drop;
	{
		SpinLockGuard guard(vb->lock);
		BUG_ON(bitmap_allocate_region(vb->dirty_map, static_cast<int>(offset), static_cast<int>(order)));
		vb->dirty += 1UL << order;
		drop = vb->dirty == VMAP_BBMAP_BITS;
		BUG_ON(drop && vb->free);
	}
	if (drop)
		free_vmap_block(vb);
}

} // namespace

extern "C" void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	unsigned long addr;
	if (likely(count <= VMAP_MAX_ALLOC)) {
		void *mem = vb_alloc(size);
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = reinterpret_cast<unsigned long>(mem);
	} else {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, vmalloc_end, node, GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
	}
	void *mem = reinterpret_cast<void *>(addr);
	if (map_kernel_range_noflush(addr, size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}
EXPORT_SYMBOL(vm_map_ram);

extern "C" void vm_unmap_ram(const void *mem, unsigned int count)
{
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	const unsigned long addr = reinterpret_cast<unsigned long>(mem);
	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START || addr > VMALLOC_END);
	BUG_ON(addr & (PAGE_SIZE - 1));
	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(mem, size);
		return;
	}
	struct vmap_area *va;
	{
		SpinLockGuard guard(vmap_area_lock);
		va = find_vmap_area_locked(addr);
	}
	BUG_ON(!va);
	free_unmap_vmap_area(va);
}
EXPORT_SYMBOL(vm_unmap_ram);

// Flushes the TLB for every lazily unmapped address, block pages given
// back included, so that no stale mapping of any page remains.
extern "C" void vm_unmap_aliases(void)
{
	if (unlikely(!vmap_initialized))
		return;
	unsigned long start = ~0UL, end = 0;
	bool flush = false;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
		SpinLockGuard queue_guard(vbq->lock);
		struct vmap_block *vb;
		list_for_each_entry(vb, &vbq->free, free_list) {
			SpinLockGuard guard(vb->lock);
			unsigned long first = find_first_bit(vb->dirty_map, VMAP_BBMAP_BITS);
			if (first == VMAP_BBMAP_BITS)
				continue;
			unsigned long last = find_last_bit(vb->dirty_map, VMAP_BBMAP_BITS);
			start = min(start, vb_start(vb) + (first << PAGE_SHIFT));
			end = max(end, vb_start(vb) + ((last + 1) << PAGE_SHIFT));
			flush = true;
		}
	}
	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
	if (flush)
		flush_kernel_range(start, end);
	purge_vmap_area_lazy();
}
EXPORT_SYMBOL_GPL(vm_unmap_aliases);

extern "C" void __init vmalloc_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
	}
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		auto *va = static_cast<struct vmap_area *>(kzalloc(sizeof(struct vmap_area), GFP_NOWAIT));
		BUG_ON(!va);
		va->flags = VM_VM_AREA;
		va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		SpinLockGuard guard(vmap_area_lock);
		insert_vmap_area_locked(va);
	}
	vmap_initialized = true;
}

// The listing of /proc/vmallocinfo walks the areas in address order with
// vmap_area_lock held from vmalloc_listing_start to vmalloc_listing_stop
// (the lock is handed from the one to the other), so no area can go while
// its line is written.
extern "C" void *vmalloc_listing_start(loff_t pos)
{
	spin_lock(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (pos-- == 0)
			return va;
	}
	return nullptr;
}

extern "C" void *vmalloc_listing_next(void *p, loff_t *pos)
{
	++*pos;
	struct vmap_area *va = static_cast<struct vmap_area *>(p);
	return va->list.next == &vmap_area_list ? nullptr : list_entry(va->list.next, struct vmap_area, list);
}

extern "C" void vmalloc_listing_stop(void)
{
	spin_unlock(&vmap_area_lock);
}

// The area record of a listed range, or NULL for a range that has none
// (lazily freed, or reserved without one).
extern "C" struct vm_struct *vmalloc_listing_area(void *p)
{
	struct vmap_area *va = static_cast<struct vmap_area *>(p);
	return (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

namespace {

enum class Copy { read, write };

// One walk for both directions over the address-ordered areas that have
// a record, from addr for count bytes (cut at the top of the address
// space). Reading stores zeros for the gaps between areas, for I/O
// remappings and for pages without backing; writing skips all three.
// The result is the count after the cut, or 0 when a read stored nothing
// or a write reached no area it may write; a read zeroes what is left of
// the buffer.
template <Copy direction>
long copy_areas(char *buf, char *addr, unsigned long count)
{
	unsigned long start = reinterpret_cast<unsigned long>(addr);
	if (start + count < start)
		count = -start;
	const unsigned long buflen = count;
	char *const first = buf;
	bool written = false;
	SpinLockGuard guard(vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!count)
			break;
		if (!(va->flags & VM_VM_AREA))
			continue;
		struct vm_struct *vm = va->vm;
		const unsigned long vaddr = reinterpret_cast<unsigned long>(vm->addr);
		const unsigned long vend = vaddr + vm->size - ((vm->flags & VM_NO_GUARD) ? 0 : PAGE_SIZE);
		if (start >= vend)
			continue;
		if (start < vaddr) {
			const unsigned long gap = min(vaddr - start, count);
			if constexpr (direction == Copy::read)
				memset(buf, 0, gap);
			buf += gap;
			start += gap;
			count -= gap;
			if (!count)
				break;
		}
		const unsigned long n = min(vend - start, count);
		const unsigned long end = start + n;
		if (vm->flags & VM_IOREMAP) {
			if constexpr (direction == Copy::read)
				memset(buf, 0, n);
		} else {
			written = true;
			// Page by page; a page not (or no longer) backed reads as
			// zeros and takes no write.
			for (unsigned long at = start; at < end;) {
				const unsigned long offset = at & ~PAGE_MASK;
				const unsigned long length = min(PAGE_SIZE - offset, end - at);
				struct page *page = vmalloc_to_page(reinterpret_cast<void *>(at));
				char *outside = buf + (at - start);
				char *inside = page ? static_cast<char *>(page_address(page)) + offset : nullptr;
				if constexpr (direction == Copy::read) {
					if (inside)
						memcpy(outside, inside, length);
					else
						memset(outside, 0, length);
				} else if (inside) {
					memcpy(inside, outside, length);
				}
				at += length;
			}
		}
		buf += n;
		start = end;
		count -= n;
	}
	if constexpr (direction == Copy::write) {
		if (!written)
			return 0;
	} else {
		if (buf == first)
			return 0;
		if (buf != first + buflen)
			memset(buf, 0, buflen - static_cast<unsigned long>(buf - first));
	}
	return static_cast<long>(buflen);
}

} // namespace

extern "C" long vread(char *buf, char *addr, unsigned long count)
{
	return copy_areas<Copy::read>(buf, addr, count);
}

extern "C" long vwrite(char *buf, char *addr, unsigned long count)
{
	return copy_areas<Copy::write>(buf, addr, count);
}

// The vmalloc figures of /proc/meminfo: bytes in use, and the largest
// free gap between areas (or above the last one).
extern "C" void get_vmalloc_info(unsigned long *used, unsigned long *largest_chunk)
{
	*used = 0;
	*largest_chunk = 0;
	unsigned long prev_end = VMALLOC_START;
	SpinLockGuard guard(vmap_area_lock);
	if (list_empty(&vmap_area_list)) {
		*largest_chunk = VMALLOC_TOTAL;
		return;
	}
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		// Only areas inside the vmalloc range count, in use or as gaps.
		if (va->va_start < VMALLOC_START || va->va_start >= VMALLOC_END)
			continue;
		if (va->flags & VM_LAZY_FREE)
			continue;
		*used += va->va_end - va->va_start;
		if (va->va_start - prev_end > *largest_chunk)
			*largest_chunk = va->va_start - prev_end;
		prev_end = va->va_end;
	}
	if (VMALLOC_END - prev_end > *largest_chunk)
		*largest_chunk = VMALLOC_END - prev_end;
}
