// Generic page-table helpers: reporting and clearing corrupted upper
// entries, clearing entries with their TLB flush, the store of spare PTE
// tables for huge PMDs, and a kernel thread's adoption of a user address
// space.
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

// The report names this file and a fixed line per level, so that one
// kind of corruption always reads the same in the log.
static constexpr const char *PGTABLE_GENERIC_FILE = "mm/pgtable-generic";

extern "C" void pgd_clear_bad(pgd_t *pgd)
{
	printk(KERN_ERR "%s:%d: bad pgd %p(%016lx)\n", PGTABLE_GENERIC_FILE, 21, static_cast<void *>(pgd),
	       pgd_val(*pgd));
	pgd_clear(pgd);
}

extern "C" void pud_clear_bad(pud_t *pud)
{
	printk(KERN_ERR "%s:%d: bad pud %p(%016lx)\n", PGTABLE_GENERIC_FILE, 27, static_cast<void *>(pud),
	       pud_val(*pud));
	pud_clear(pud);
}

extern "C" void pmd_clear_bad(pmd_t *pmd)
{
	printk(KERN_ERR "%s:%d: bad pmd %p(%016lx)\n", PGTABLE_GENERIC_FILE, 33, static_cast<void *>(pmd),
	       pmd_val(*pmd));
	pmd_clear(pmd);
}

extern "C" pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	struct mm_struct *mm = vma->vm_mm;
	pte_t pte = native_ptep_get_and_clear(ptep);
	pte_update(mm, address, ptep);
	// An inaccessible or NUMA-hinting entry may still be cached while a
	// protection change has not flushed yet.
	bool flush = pte_val(pte) & _PAGE_PRESENT;
	if (!flush && (pte_val(pte) & (_PAGE_PROTNONE | _PAGE_NUMA)) && READ_ONCE(mm->tlb_flush_pending))
		flush = true;
	if (flush)
		flush_tlb_page(vma, address);
	return pte;
}

extern "C" pmd_t pmdp_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	BUG_ON(address & ~PMD_MASK);
	pmd_t pmd = __pmd(__atomic_exchange_n(&pmdp->pmd, 0UL, __ATOMIC_SEQ_CST));
	pmd_update(vma->vm_mm, address, pmdp);
	flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, vma->vm_flags);
	return pmd;
}

extern "C" void pmdp_invalidate(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	pmd_t entry = *pmdp;
	if ((pmd_val(entry) & PTE_PRESENT_MASK) == _PAGE_NUMA)
		entry = __pmd((pmd_val(entry) & ~_PAGE_NUMA) | _PAGE_PRESENT | _PAGE_ACCESSED);
	set_pmd(pmdp, __pmd(pmd_val(entry) & ~_PAGE_PRESENT));
	flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, vma->vm_flags);
}

// Spare tables are chained through their lru links; the PMD table's page
// holds the current one. The PMD table's lock is held.
extern "C" void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, struct page *pgtable)
{
	BUG_ON(!spin_is_locked(pmd_lockptr(mm, pmdp)));
	struct page *holder = virt_to_page(pmdp);
	if (!holder->pmd_huge_pte)
		INIT_LIST_HEAD(&pgtable->lru);
	else
		list_add(&pgtable->lru, &holder->pmd_huge_pte->lru);
	holder->pmd_huge_pte = pgtable;
}

extern "C" struct page *pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp)
{
	BUG_ON(!spin_is_locked(pmd_lockptr(mm, pmdp)));
	struct page *holder = virt_to_page(pmdp);
	struct page *pgtable = holder->pmd_huge_pte;
	if (list_empty(&pgtable->lru)) {
		holder->pmd_huge_pte = nullptr;
	} else {
		holder->pmd_huge_pte = list_entry(pgtable->lru.next, struct page, lru);
		list_del(&pgtable->lru);
	}
	return pgtable;
}
