// Page-table pages of address spaces: the page directory and the tables
// below it, their allocation, their locks and their release through an
// unmap batch.
#pragma once

#include <asm/pgtable.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/types.h>

struct mmu_gather;

// Flags of page-table page allocations: may sleep, do I/O and file-system
// work, repeat, zeroed, not tracked.
inline constexpr gfp_t PGALLOC_GFP = gfp_t(GFP_KERNEL) | gfp_t(GFP_NOTRACK) | gfp_t(GFP_REPEAT) | gfp_t(GFP_ZERO);
static_assert(PGALLOC_GFP == 0x2084d0);

extern "C" {
// Allocation flags of user PTE tables ("userpte=" may change them).
extern int __userpte_alloc_gfp;

// A new page directory for mm, with the kernel half copied in and on
// pgd_list; null when no page could be had.
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
// The address space a page directory page was allocated for.
struct mm_struct *pgd_page_get_mm(struct page *page);

// A zeroed PTE table for a user address space with its lock initialised
// and counted in NR_PAGETABLE; null on failure.
struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address);
// A zeroed PTE table for the kernel's own tables; null on failure.
pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address);
void pte_free(struct mm_struct *mm, struct page *pte);
void pte_free_kernel(struct mm_struct *mm, pte_t *pte);
// A zeroed PMD table with its lock initialised; null on failure.
pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long address);
void pmd_free(struct mm_struct *mm, pmd_t *pmd);
// A zeroed second-level table; null on failure.
pud_t *pud_alloc_one(struct mm_struct *mm, unsigned long address);
void pud_free(struct mm_struct *mm, pud_t *pud);

// Undo a table's set-up and queue its page in the unmap batch: the page is
// freed only after the TLB flush.
void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud);
}

// A user PMD entry pointing to a PTE table, and the kernel's form.
static inline void pmd_populate(struct mm_struct *, pmd_t *pmd, struct page *pte)
{
	set_pmd(pmd, pmd_t{page_to_phys(pte) | _PAGE_TABLE});
}
