// Lockless pinning of the current process's user pages: the tables are
// walked with interrupts off and without mmap_sem. Page-table pages are
// freed only after a TLB shootdown, which waits for every processor using
// the address space to take its flush interrupt, so the tables walked here
// cannot go away underneath.
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <varno/export.h>
#include <varno/hugetlb.h>
#include <varno/irqflags.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/huge_mm.h>
#include <varno/swap.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned long USER_SPACE_END = 1UL << 47;

// Each entry is read once; only the copy is examined.
bool gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, bool write, struct page **pages, int *nr)
{
	pteval_t mask = _PAGE_PRESENT | _PAGE_USER;
	if (write)
		mask |= _PAGE_RW;
	pte_t *ptep = pte_offset_kernel(&pmd, addr);
	do {
		pte_t pte = __pte(READ_ONCE(ptep->pte));
		if (pte_numa(pte))
			return false;
		if ((pte_val(pte) & (mask | _PAGE_SPECIAL)) != mask)
			return false;
		struct page *page = pfn_to_page(pte_pfn(pte));
		// A tail page's reference is counted at its head, unless the
		// compound page was split meanwhile.
		get_page_foll(page);
		SetPageReferenced(page);
		pages[*nr] = page;
		(*nr)++;
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	return true;
}

// A huge leaf of size `size`: every 4 KiB part of [addr, end) goes into
// pages, and the head's count is raised once for all of them. A tail part
// of a transparent huge page also counts its pin in its own map count,
// which splitting turns into the tail's reference; slab and hugetlb heads
// keep every reference at the head.
bool gup_huge(unsigned long entry, unsigned long size, unsigned long addr, unsigned long end, bool write,
	      struct page **pages, int *nr)
{
	unsigned long mask = _PAGE_PRESENT | _PAGE_USER;
	if (write)
		mask |= _PAGE_RW;
	if ((entry & mask) != mask)
		return false;
	// Bit 12 of a leaf is its PAT bit, not part of the frame.
	struct page *head = pfn_to_page((entry & PTE_PFN_MASK & ~(size - 1)) >> PAGE_SHIFT);
	struct page *page = head + ((addr & (size - 1)) >> PAGE_SHIFT);
	const bool count_tails = !PageSlab(head) && !PageHeadHuge(head);
	int refs = 0;
	do {
		pages[*nr] = page;
		if (count_tails && PageTail(page))
			tail_pin_count_add(page, 1);
		(*nr)++;
		page++;
		refs++;
	} while (addr += PAGE_SIZE, addr != end);
	atomic_add(refs, &head->_count);
	SetPageReferenced(head);
	return true;
}

bool gup_pmd_range(pud_t pud, unsigned long addr, unsigned long end, bool write, struct page **pages, int *nr)
{
	pmd_t *pmdp = pmd_offset(&pud, addr);
	unsigned long next;
	do {
		pmd_t pmd = __pmd(READ_ONCE(pmdp->pmd));
		next = pmd_addr_end(addr, end);
		if (pmd_none(pmd) || pmd_trans_splitting(pmd))
			return false;
		// A huge leaf, or an entry that is not a table (the rights
		// test then refuses it); NUMA-hinting entries go the slow way.
		if (pmd_large(pmd) || !(pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE | _PAGE_NUMA))) {
			if (pmd_numa(pmd))
				return false;
			if (!gup_huge(pmd_val(pmd), PMD_SIZE, addr, next, write, pages, nr))
				return false;
		} else if (!gup_pte_range(pmd, addr, next, write, pages, nr)) {
			return false;
		}
	} while (pmdp++, addr = next, addr != end);
	return true;
}

bool gup_pud_range(pgd_t pgd, unsigned long addr, unsigned long end, bool write, struct page **pages, int *nr)
{
	pud_t *pudp = pud_offset(&pgd, addr);
	unsigned long next;
	do {
		pud_t pud = __pud(READ_ONCE(pudp->pud));
		next = pud_addr_end(addr, end);
		if (pud_none(pud))
			return false;
		if (pud_large(pud)) {
			if (!gup_huge(pud_val(pud), PUD_SIZE, addr, next, write, pages, nr))
				return false;
		} else if (!gup_pmd_range(pud, addr, next, write, pages, nr)) {
			return false;
		}
	} while (pudp++, addr = next, addr != end);
	return true;
}

// Walks [addr, end) of the current address space; false at the first
// entry it cannot handle. Interrupts are off.
bool gup_walk(unsigned long addr, unsigned long end, bool write, struct page **pages, int *nr)
{
	pgd_t *pgdp = pgd_offset(current->mm, addr);
	unsigned long next;
	do {
		pgd_t pgd = __pgd(READ_ONCE(pgdp->pgd));
		next = pgd_addr_end(addr, end);
		if (pgd_none(pgd))
			return false;
		if (!gup_pud_range(pgd, addr, next, write, pages, nr))
			return false;
	} while (pgdp++, addr = next, addr != end);
	return true;
}

} // namespace

extern "C" int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	if (nr_pages <= 0 || !current->mm)
		return 0;
	start &= PAGE_MASK;
	unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
	unsigned long end = start + len;
	if (end < start || end > user_addr_max())
		return 0;
	int nr = 0;
	IrqSaveGuard irqs_off;
	gup_walk(start, end, write != 0, pages, &nr);
	return nr;
}
EXPORT_SYMBOL_GPL(__get_user_pages_fast);

extern "C" int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	if (nr_pages <= 0)
		return 0;
	start &= PAGE_MASK;
	unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
	unsigned long end = start + len;
	int nr = 0;
	if (mm && end >= start && !(end & ~(USER_SPACE_END - 1))) {
		bool whole;
		{
			// With interrupts off no shootdown can finish, so the
			// page tables walked stay in place.
			IrqSaveGuard irqs_off;
			whole = gup_walk(start, end, write != 0, pages, &nr);
		}
		if (whole)
			return nr;
	}
	if (!mm)
		return nr ? nr : -EFAULT;

	// The rest under mmap_sem, faulting as needed.
	start += static_cast<unsigned long>(nr) << PAGE_SHIFT;
	pages += nr;
	down_read(&mm->mmap_sem);
	long ret = get_user_pages(current, mm, start, static_cast<unsigned long>(nr_pages - nr), write, 0, pages,
				  nullptr);
	up_read(&mm->mmap_sem);
	if (nr > 0)
		return ret > 0 ? nr + static_cast<int>(ret) : nr;
	return static_cast<int>(ret);
}
EXPORT_SYMBOL_GPL(get_user_pages_fast);
