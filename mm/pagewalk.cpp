// The callback-driven page-table walker. Callbacks run with the caller's
// mmap_sem held and without page-table locks; a callback returning
// non-zero stops the walk with that result.
#include <varno/errno.h>
#include <varno/huge_mm.h>
#include <varno/hugetlb.h>
#include <varno/memory.h>
#include <varno/mm.h>

namespace {

int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pte_t *pte = pte_offset_map(pmd, addr);
	for (;;) {
		int err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			return err;
		addr += PAGE_SIZE;
		if (addr == end)
			return 0;
		pte++;
	}
}

int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
again:
		next = pmd_addr_end(addr, end);
		if (pmd_none(*pmd)) {
			if (walk->pte_hole) {
				int err = walk->pte_hole(addr, next, walk);
				if (err)
					return err;
			}
			continue;
		}
		if (walk->pmd_entry) {
			int err = walk->pmd_entry(pmd, addr, next, walk);
			if (err)
				return err;
		}
		if (!walk->pte_entry)
			continue;
		// A walk of PTEs splits a huge PMD first; an empty or bad PMD
		// is looked at again from the start.
		split_huge_page_pmd_mm(walk->mm, addr, pmd);
		if (pmd_none_or_trans_huge_or_clear_bad(pmd))
			goto again;
		{
			int err = walk_pte_range(pmd, addr, next, walk);
			if (err)
				return err;
		}
	} while (pmd++, addr = next, addr != end);
	return 0;
}

int walk_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud)) {
			if (walk->pte_hole) {
				int err = walk->pte_hole(addr, next, walk);
				if (err)
					return err;
			}
			continue;
		}
		if (walk->pud_entry) {
			int err = walk->pud_entry(pud, addr, next, walk);
			if (err)
				return err;
		}
		if (walk->pmd_entry || walk->pte_entry) {
			int err = walk_pmd_range(pud, addr, next, walk);
			if (err)
				return err;
		}
	} while (pud++, addr = next, addr != end);
	return 0;
}

} // namespace

namespace {

int walk_hugetlb_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct hstate *h = hstate_vma(vma);
	const unsigned long hmask = huge_page_mask(h);
	unsigned long next;
	do {
		next = ((addr & hmask) + huge_page_size(h)) < end ? (addr & hmask) + huge_page_size(h) : end;
		pte_t *pte = huge_pte_offset(walk->mm, addr & hmask);
		if (pte && walk->hugetlb_entry) {
			int err = walk->hugetlb_entry(pte, hmask, addr, next, walk);
			if (err)
				return err;
		}
		addr = next;
	} while (addr != end);
	return 0;
}

} // namespace

extern "C" int walk_page_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	if (addr >= end)
		return 0;
	if (!walk->mm)
		return -EINVAL;

	pgd_t *pgd = pgd_offset(walk->mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		struct vm_area_struct *vma = find_vma(walk->mm, addr);
		if (vma && vma->vm_start <= addr && (vma->vm_flags & VMA_PFN_MAP)) {
			// Raw frames have no page records to report: the whole
			// step is a hole, even beyond the mapping.
			if (walk->pte_hole) {
				int err = walk->pte_hole(addr, next, walk);
				if (err)
					return err;
			}
			continue;
		}
		// A huge-page mapping is walked a huge page at a time, to its
		// end, through the hugetlb callback.
		if (vma && vma->vm_start <= addr && is_vm_hugetlb_page(vma)) {
			if (vma->vm_end < next)
				next = vma->vm_end;
			int err = walk_hugetlb_range(vma, addr, next, walk);
			if (err)
				return err;
			continue;
		}
		if (pgd_none_or_clear_bad(pgd)) {
			if (walk->pte_hole) {
				int err = walk->pte_hole(addr, next, walk);
				if (err)
					return err;
			}
			continue;
		}
		if (walk->pgd_entry) {
			int err = walk->pgd_entry(pgd, addr, next, walk);
			if (err)
				return err;
		}
		if (walk->pud_entry || walk->pmd_entry || walk->pte_entry) {
			int err = walk_pud_range(pgd, addr, next, walk);
			if (err)
				return err;
		}
	} while (pgd = pgd_offset(walk->mm, next), addr = next, addr != end);
	return 0;
}
