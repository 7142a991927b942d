// Page-table pages of address spaces: the page directory with its kernel
// half and its place on pgd_list, the tables below it with their locks,
// and their release through the unmap batch.
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/string_64.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/spinlock.h>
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
	pv_mmu_ops.release_pte(page_to_pfn(pte));
	free_table_through_gather(tlb, pte);
}

extern "C" void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);
	pv_mmu_ops.release_pmd(page_to_pfn(page));
	page->private_ = 0;
	page->index = 0;
	free_table_through_gather(tlb, page);
}

extern "C" void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud)
{
	struct page *page = virt_to_page(pud);
	pv_mmu_ops.release_pud(page_to_pfn(page));
	free_table_through_gather(tlb, page);
}

extern "C" struct mm_struct *pgd_page_get_mm(struct page *page)
{
	return reinterpret_cast<struct mm_struct *>(page->index);
}

// The kernel entries are copied under pgd_lock, so that sync_global_pgds,
// walking pgd_list, never sees a directory without them. The page is not
// zeroed as a whole: the user half is cleared and the kernel half copied,
// each by one block store, so every entry is written once.
extern "C" pgd_t *pgd_alloc(struct mm_struct *mm)
{
	static_assert(sizeof(pgd_t) == 8);
	auto *pgd = reinterpret_cast<pgd_t *>(__get_free_pages(PGALLOC_GFP & ~gfp_t(GFP_ZERO), 0));
	if (!pgd)
		return nullptr;
	arch_zero_words(pgd, KERNEL_PGD_BOUNDARY);
	mm->pgd = pgd;
	if (pv_mmu_ops.pgd_alloc(mm) != 0) {
		free_page(reinterpret_cast<unsigned long>(pgd));
		return nullptr;
	}
	SpinLockGuard guard(pgd_lock);
	arch_copy_words(&pgd[KERNEL_PGD_BOUNDARY], &init_level4_pgt[KERNEL_PGD_BOUNDARY],
			PTRS_PER_PGD - KERNEL_PGD_BOUNDARY);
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
	pv_mmu_ops.pgd_free(mm, pgd);
	free_page(reinterpret_cast<unsigned long>(pgd));
}
