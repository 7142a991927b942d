// mincore: which pages of a range are resident.
#include <varno/errno.h>
#include <varno/hugetlb.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include "mincore_range.h"

// 1 when the mapping holds an uptodate page at index. Swapped-out pages
// of tmpfs sit in its cache as swap entries: those count while their page
// is still in the swap cache.
extern "C" unsigned char mincore_page(struct address_space *mapping, pgoff_t index)
{
	void *entry = find_get_entry(mapping, index);
	if (entry && radix_tree_exceptional_entry(entry)) {
		if (!shmem_mapping(mapping))
			return 0;
		const swp_entry_t swap = radix_to_swp_entry(entry);
		entry = find_get_page(swap_address_space(swap), swap.val);
	}
	if (!entry)
		return 0;
	auto *page = static_cast<struct page *>(entry);
	const unsigned char present = PageUptodate(page) ? 1 : 0;
	put_page(page);
	return present;
}

extern "C" void mincore_unmapped_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
				       unsigned char *vec)
{
	const unsigned long nr = (end - addr) >> PAGE_SHIFT;
	if (!vma->vm_file) {
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = 0;
		return;
	}
	const pgoff_t first = linear_page_index(vma, addr);
	for (unsigned long i = 0; i < nr; i++)
		vec[i] = mincore_page(vma->vm_file->f_mapping, first + i);
}

namespace {

// A page under migration is resident; a poisoned one is not (and has no
// swap cache to look in); a swapped-out one is while its page is still
// in the swap cache.
unsigned char mincore_swap_entry(swp_entry_t entry)
{
	if (non_swap_entry(entry))
		return swp_entry_is_migration(entry) ? 1 : 0;
	return mincore_page(swap_address_space(entry), entry.val);
}

// Fills one entry per page of [addr, end) of the PMD's range, reading the
// entries under the PTE lock. A bad PMD is cleared and counts as
// unmapped.
unsigned char *mincore_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
				 unsigned char *vec)
{
	if (pmd_none_or_trans_huge_or_clear_bad(pmd)) {
		mincore_unmapped_range(vma, addr, end, vec);
		return vec + ((end - addr) >> PAGE_SHIFT);
	}
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	pte_t *first = ptep;
	for (; addr != end; ptep++, addr += PAGE_SIZE, vec++) {
		const pte_t pte = *ptep;
		if (pte_none(pte))
			mincore_unmapped_range(vma, addr, addr + PAGE_SIZE, vec);
		else if (pte_present(pte))
			*vec = 1;
		else if (pte_file(pte))
			*vec = mincore_page(vma->vm_file->f_mapping, pte_pfn(pte));
		else
			*vec = mincore_swap_entry(pte_to_swp_entry(pte));
	}
	pte_unmap_unlock(first, ptl);
	return vec;
}

unsigned char *mincore_pmd_range(struct vm_area_struct *vma, pud_t *pud, unsigned long addr, unsigned long end,
				 unsigned char *vec)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	do {
		const unsigned long next = pmd_addr_end(addr, end);
		// A huge entry is resident as a whole.
		if (pmd_trans_huge(*pmd) && mincore_huge_pmd(vma, pmd, addr, next, vec)) {
			vec += (next - addr) >> PAGE_SHIFT;
		} else {
			vec = mincore_pte_range(vma, pmd, addr, next, vec);
		}
		addr = next;
		pmd++;
	} while (addr != end);
	return vec;
}

unsigned char *mincore_pud_range(struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr, unsigned long end,
				 unsigned char *vec)
{
	pud_t *pud = pud_offset(pgd, addr);
	do {
		const unsigned long next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud)) {
			mincore_unmapped_range(vma, addr, next, vec);
			vec += (next - addr) >> PAGE_SHIFT;
		} else {
			vec = mincore_pmd_range(vma, pud, addr, next, vec);
		}
		addr = next;
		pud++;
	} while (addr != end);
	return vec;
}

// Walks the tables of [addr, end) of one mapping.
void mincore_page_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	do {
		const unsigned long next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd)) {
			mincore_unmapped_range(vma, addr, next, vec);
			vec += (next - addr) >> PAGE_SHIFT;
		} else {
			vec = mincore_pud_range(vma, pgd, addr, next, vec);
		}
		addr = next;
		pgd++;
	} while (addr != end);
}

// Fills vec for up to pages pages from addr, within the mapping holding
// addr: the number of pages covered, or -ENOMEM.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);
	if (!vma || addr < vma->vm_start)
		return -ENOMEM;
	unsigned long end = addr + (pages << PAGE_SHIFT);
	if (end > vma->vm_end)
		end = vma->vm_end;
	if (is_vm_hugetlb_page(vma)) {
		// One entry per huge page: every base page of it is in core
		// or none is. Any entry that is not empty counts, so a huge
		// page being migrated is still reported resident.
		struct hstate *h = hstate_vma(vma);
		for (unsigned long a = addr; a < end; a += PAGE_SIZE) {
			pte_t *ptep = huge_pte_offset(current->mm, a & huge_page_mask(h));
			*vec++ = ptep && !pte_none(*ptep);
		}
		return static_cast<long>((end - addr) >> PAGE_SHIFT);
	}
	mincore_page_range(vma, addr, end, vec);
	return static_cast<long>((end - addr) >> PAGE_SHIFT);
}

} // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char __user *vec)
{
	const mincore_args args = mincore_check(start, len, user_addr_max());
	if (args.error)
		return args.error;
	unsigned long pages = args.pages;
	if (!access_ok(vec, pages))
		return -EFAULT;
	auto *buffer = reinterpret_cast<unsigned char *>(__get_free_pages(GFP_USER, 0));
	if (!buffer)
		return -EAGAIN;

	long ret = 0;
	while (pages) {
		{
			ReadSemGuard guard(current->mm->mmap_sem);
			ret = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, buffer);
		}
		if (ret <= 0)
			break;
		if (copy_to_user(vec, buffer, static_cast<unsigned long>(ret))) {
			ret = -EFAULT;
			break;
		}
		pages -= static_cast<unsigned long>(ret);
		vec += ret;
		start += static_cast<unsigned long>(ret) << PAGE_SHIFT;
		ret = 0;
	}
	free_pages(reinterpret_cast<unsigned long>(buffer), 0);
	return ret;
}
