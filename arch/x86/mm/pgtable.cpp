// Page-table entries: the supported-bits mask and the no-execute switch,
// access and dirty tracking on entries, and the fixed-address slots.
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <asm/processor.h>
#include <varno/string.h>


extern "C" {
// Everything but the splitting bit until the processor's features are
// known; no-execute and global pages are settled at start-up.
pteval_t __supported_pte_mask = ~_PAGE_SPLITTING;
EXPORT_SYMBOL_GPL(__supported_pte_mask);

int disable_nx;

// Flags of page-table page allocations: may sleep, do I/O and file-system
// work, repeat, zeroed, not tracked.
static constexpr gfp_t PGALLOC_GFP = gfp_t(GFP_KERNEL) | gfp_t(GFP_NOTRACK) | gfp_t(GFP_REPEAT) | gfp_t(GFP_ZERO);
static_assert(PGALLOC_GFP == 0x2084d0);
int __userpte_alloc_gfp = PGALLOC_GFP;
EXPORT_SYMBOL(__userpte_alloc_gfp);

int fixmaps_set;

LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);
}

// No-execute is used when the processor has it and the command line did
// not turn it off.
extern "C" void x86_configure_nx(void)
{
	if (boot_cpu_has(X86_FEATURE_NX) && !disable_nx)
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

extern "C" void __init x86_report_nx(void)
{
	if (!boot_cpu_has(X86_FEATURE_NX))
		printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
	else if (disable_nx)
		printk(KERN_INFO "NX (Execute Disable) protection: disabled by kernel command line option\n");
	else
		printk(KERN_INFO "NX (Execute Disable) protection: active\n");
}

// "noexec=on" and "noexec=off"; any other value re-applies the current
// setting.
static int __init noexec_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2))
		disable_nx = 0;
	else if (!strncmp(str, "off", 3))
		disable_nx = 1;
	x86_configure_nx();
	return 0;
}
early_param("noexec", noexec_setup);

// "userpte=nohigh": user page tables never come from high memory.
static int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "nohigh") == 0)
		__userpte_alloc_gfp &= ~static_cast<int>(GFP_HIGHMEM);
	else
		return -EINVAL;
	return 0;
}
early_param("userpte", setup_userpte);

// Stores the entry only when it changed and the caller asks for a dirty
// update; the processor sets accessed and dirty bits by itself, so no
// flush is needed: a stale translation only costs a spurious fault.
extern "C" int ptep_set_access_flags(struct vm_area_struct *, unsigned long address, pte_t *ptep,
				     pte_t entry, int dirty)
{
	int changed = pte_val(*ptep) != pte_val(entry);
	if (changed && dirty) {
		set_pte(ptep, entry);
		pte_update_defer(nullptr, address, ptep);
	}
	return changed;
}

extern "C" int pmdp_set_access_flags(struct vm_area_struct *, unsigned long address, pmd_t *pmdp,
				     pmd_t entry, int dirty)
{
	int changed = pmd_val(*pmdp) != pmd_val(entry);
	if (changed && dirty) {
		set_pmd(pmdp, entry);
		pmd_update_defer(nullptr, address, pmdp);
	}
	return changed;
}

// The processor may set accessed or dirty at any moment, so the reset is
// an atomic bit operation on the entry, done only when the bit is set.
static bool test_and_clear_entry_bit(unsigned long *entry, unsigned int bit)
{
	if (!(READ_ONCE(*entry) & (1UL << bit)))
		return false;
	bool was_set;
	asm volatile("lock btrq %2, %0" : "+m"(*entry), "=@ccc"(was_set) : "Ir"(static_cast<unsigned long>(bit)) : "memory");
	return was_set;
}

extern "C" int ptep_test_and_clear_young(struct vm_area_struct *, unsigned long addr, pte_t *ptep)
{
	if (!test_and_clear_entry_bit(&ptep->pte, _PAGE_BIT_ACCESSED))
		return 0;
	pte_update(nullptr, addr, ptep);
	return 1;
}

extern "C" int pmdp_test_and_clear_young(struct vm_area_struct *, unsigned long addr, pmd_t *pmdp)
{
	if (!test_and_clear_entry_bit(&pmdp->pmd, _PAGE_BIT_ACCESSED))
		return 0;
	pmd_update(nullptr, addr, pmdp);
	return 1;
}

// Without a flush: a translation that stays cached a little longer only
// makes the page look used a little longer.
extern "C" int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

extern "C" void reserve_top_address(unsigned long)
{
}

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	BUG_ON(static_cast<unsigned int>(idx) >= __end_of_fixed_addresses);
	set_pte_vaddr(__fix_to_virt(idx), pte);
	fixmaps_set++;
}

extern "C" void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	__native_set_fixmap(idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

// Through the paravirtual MMU operations, whose native slot is
// native_set_fixmap.
extern "C" void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
#ifndef VARNO_HOST_TEST
	pv_mmu_ops.set_fixmap(idx, phys, pgprot_val(flags));
#else
	native_set_fixmap(idx, phys, flags);
#endif
}

// ---- Page-table pages of address spaces --------------------------------

#include <asm/pgalloc.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/vmstat.h>

// The kernel half of every page directory: from the direct mapping up.
static constexpr unsigned int KERNEL_PGD_BOUNDARY = 272;
static_assert(KERNEL_PGD_BOUNDARY == ((0xffff880000000000UL >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)));

extern "C" pte_t *pte_alloc_one_kernel(struct mm_struct *, unsigned long)
{
	return reinterpret_cast<pte_t *>(__get_free_pages(PGALLOC_GFP, 0));
}

extern "C" struct page *pte_alloc_one(struct mm_struct *, unsigned long)
{
	struct page *pte = alloc_pages_current(static_cast<gfp_t>(__userpte_alloc_gfp), 0);
	if (!pte)
		return nullptr;
	spin_lock_init(&pte->ptl);
	inc_zone_page_state(pte, NR_PAGETABLE);
	return pte;
}

extern "C" void pte_free_kernel(struct mm_struct *, pte_t *pte)
{
	free_page(reinterpret_cast<unsigned long>(pte));
}

// Undoes pte_alloc_one's set-up.
static void pte_table_dtor(struct page *pte)
{
	pte->mapping = nullptr;
	pte->private_ = 0;
	dec_zone_page_state(pte, NR_PAGETABLE);
}

extern "C" void pte_free(struct mm_struct *, struct page *pte)
{
	pte_table_dtor(pte);
	__free_page(pte);
}

extern "C" pmd_t *pmd_alloc_one(struct mm_struct *, unsigned long)
{
	struct page *page = alloc_pages_current(PGALLOC_GFP, 0);
	if (!page)
		return nullptr;
	page->pmd_huge_pte = nullptr;
	spin_lock_init(&page->ptl);
	return static_cast<pmd_t *>(page_address(page));
}

extern "C" void pmd_free(struct mm_struct *, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);
	page->private_ = 0;
	page->index = 0;
	free_page(reinterpret_cast<unsigned long>(pmd));
}

extern "C" pud_t *pud_alloc_one(struct mm_struct *, unsigned long)
{
	return reinterpret_cast<pud_t *>(get_zeroed_page(gfp_t(GFP_KERNEL) | gfp_t(GFP_REPEAT)));
}

extern "C" void pud_free(struct mm_struct *, pud_t *pud)
{
	free_page(reinterpret_cast<unsigned long>(pud));
}

// Queues a table page in the batch; a full batch is flushed at once.
static void free_table_through_gather(struct mmu_gather *tlb, struct page *page)
{
	if (!__tlb_remove_page(tlb, page))
		tlb_flush_mmu(tlb);
}

extern "C" void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
	pte_table_dtor(pte);
#ifndef VARNO_HOST_TEST
	pv_mmu_ops.release_pte(page_to_pfn(pte));
#endif
	free_table_through_gather(tlb, pte);
}

extern "C" void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);
#ifndef VARNO_HOST_TEST
	pv_mmu_ops.release_pmd(page_to_pfn(page));
#endif
	page->private_ = 0;
	page->index = 0;
	free_table_through_gather(tlb, page);
}

extern "C" void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud)
{
	struct page *page = virt_to_page(pud);
#ifndef VARNO_HOST_TEST
	pv_mmu_ops.release_pud(page_to_pfn(page));
#endif
	free_table_through_gather(tlb, page);
}

extern "C" struct mm_struct *pgd_page_get_mm(struct page *page)
{
	return reinterpret_cast<struct mm_struct *>(page->index);
}

// The kernel entries are copied under pgd_lock, so that sync_global_pgds,
// walking pgd_list, never sees a directory without them.
extern "C" pgd_t *pgd_alloc(struct mm_struct *mm)
{
	auto *pgd = reinterpret_cast<pgd_t *>(__get_free_pages(PGALLOC_GFP, 0));
	if (!pgd)
		return nullptr;
	mm->pgd = pgd;
#ifndef VARNO_HOST_TEST
	if (pv_mmu_ops.pgd_alloc(mm) != 0) {
		free_page(reinterpret_cast<unsigned long>(pgd));
		return nullptr;
	}
#endif
	SpinLockGuard guard(pgd_lock);
	for (unsigned int i = KERNEL_PGD_BOUNDARY; i < PTRS_PER_PGD; i++)
		pgd[i] = init_level4_pgt[i];
	struct page *page = virt_to_page(pgd);
	page->index = reinterpret_cast<unsigned long>(mm);
	list_add(&page->lru, &pgd_list);
	return pgd;
}

extern "C" void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	struct page *page = virt_to_page(pgd);
	{
		SpinLockGuard guard(pgd_lock);
		list_del(&page->lru);
		page->index = 0;
	}
#ifndef VARNO_HOST_TEST
	pv_mmu_ops.pgd_free(mm, pgd);
#endif
	free_page(reinterpret_cast<unsigned long>(pgd));
}
