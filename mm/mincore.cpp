// mincore: which pages of a range are resident.
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include "mincore_range.h"

// 1 when the mapping holds an uptodate page at index. Swapped-out pages
// of tmpfs sit in its cache as swap entries; with no swap area there is
// no swap cache to find them in, so they count as not resident.
extern "C" unsigned char mincore_page(struct address_space *mapping, pgoff_t index)
{
	void *entry = find_get_entry(mapping, index);
	if (!entry || radix_tree_exceptional_entry(entry))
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

struct mincore_walk {
	struct vm_area_struct *vma;
	unsigned char *vec; // the entry for the walk's next address
};

int mincore_hole(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *w = static_cast<struct mincore_walk *>(walk->private_);
	mincore_unmapped_range(w->vma, addr, end, w->vec);
	w->vec += (end - addr) >> PAGE_SHIFT;
	return 0;
}

// One PMD's range: entries are read under the PTE lock. No huge PMD is
// ever mapped here; a bad PMD is cleared and counts as unmapped.
int mincore_pmd(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *w = static_cast<struct mincore_walk *>(walk->private_);
	if (pmd_none_or_clear_bad(pmd))
		return mincore_hole(addr, end, walk);
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	for (; addr != end; ptep++, addr += PAGE_SIZE) {
		const pte_t pte = *ptep;
		if (pte_none(pte))
			mincore_unmapped_range(w->vma, addr, addr + PAGE_SIZE, w->vec);
		else if (pte_present(pte))
			*w->vec = 1;
		else if (pte_file(pte))
			*w->vec = mincore_page(w->vma->vm_file->f_mapping, pte_pfn(pte));
		else
			// A swap-format entry: with no swap area or page
			// migration it can only be a poisoned page, which is
			// not resident.
			*w->vec = 0;
		w->vec++;
	}
	pte_unmap_unlock(ptep - 1, ptl);
	return 0;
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
	// No huge-page mappings exist: every mapping is walked table by table.
	struct mincore_walk w = {vma, vec};
	struct mm_walk walk = {};
	walk.pmd_entry = mincore_pmd;
	walk.pte_hole = mincore_hole;
	walk.mm = vma->vm_mm;
	walk.private_ = &w;
	(void)walk_page_range(addr, end, &walk);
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
