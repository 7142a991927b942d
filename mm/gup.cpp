// get_user_pages: user addresses of any address space turned into page
// references, faulting pages in as needed; fixup_user_fault for kernel
// code whose user access failed with faults disabled.
#include <varno/bug.h>
#include <varno/hugetlb.h>
#include <asm/hugetlb.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/memory.h>
#include <varno/migrate.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <varno/swapops.h>

namespace {

// Where a missing entry leads: a fault, or a hole in a core dump.
struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
	if ((flags & GUP_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
		return static_cast<struct page *>(ERR_PTR(-EFAULT));
	return nullptr;
}

struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd, unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	if (pmd_bad(*pmd))
		return no_page_table(vma, flags);

retry:
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	pte_t pte = *ptep;
	if (!pte_present(pte)) {
		pte_unmap_unlock(ptep, ptl);
		// A page under migration, when the caller asks to wait for it.
		if ((flags & GUP_MIGRATION) && pte_is_swap(pte) && swp_entry_is_migration(pte_to_swp_entry(pte))) {
			migration_entry_wait(mm, pmd, address);
			goto retry;
		}
		return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
	}
	if ((flags & GUP_NUMA) && pte_numa(pte)) {
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
	struct page *page = vm_normal_page(vma, address, pte);
	if ((flags & GUP_WRITE) && !pte_write(pte)) {
		// After a forced write broke copy-on-write on a mapping without
		// write permission, the private copy is read-only: accept it,
		// and only it (dirty and anonymous), never a file page.
		if (!(flags & GUP_COW) || !pte_dirty(pte) || !page || !PageAnon(page)) {
			pte_unmap_unlock(ptep, ptl);
			return nullptr;
		}
	}
	if (!page) {
		if ((flags & GUP_DUMP) || pte_pfn(pte) != zero_pfn) {
			pte_unmap_unlock(ptep, ptl);
			return static_cast<struct page *>(ERR_PTR(-EFAULT));
		}
		page = pfn_to_page(zero_pfn);
	}
	if (flags & GUP_GET)
		get_page_foll(page);
	if (flags & GUP_TOUCH) {
		// Dirtied through its mapping, so that writeback finds the page
		// tagged and accounted; a bare flag would leave it unwritten.
		if ((flags & GUP_WRITE) && !pte_dirty(pte) && !PageDirty(page))
			set_page_dirty(page);
		mark_page_accessed(page);
	}
	// Population of a locked mapping locks each page it finds; a page
	// whose lock is busy is left to reclaim, which finds the locked
	// mapping through the reverse map.
	if ((flags & GUP_MLOCK) && (vma->vm_flags & VMA_LOCKED) && page->mapping && trylock_page(page)) {
		lru_add_drain();
		mlock_vma_page(page);
		unlock_page(page);
	}
	pte_unmap_unlock(ptep, ptl);
	return page;
}

// A mapping that refuses the access.
bool check_vma_flags(struct vm_area_struct *vma, unsigned long gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;
	if (vm_flags & (VMA_IO | VMA_PFN_MAP))
		return false;
	if (gup_flags & GUP_WRITE) {
		if (vm_flags & VMA_WRITE)
			return true;
		if (!(gup_flags & GUP_FORCE))
			return false;
		if (is_cow_mapping(vm_flags))
			return true;
		WARN_ON_ONCE(vm_flags & VMA_MAY_WRITE);
		return false;
	}
	if (vm_flags & VMA_READ)
		return true;
	return (gup_flags & GUP_FORCE) && (vm_flags & VMA_MAY_READ);
}

// The gate page: outside every mapping list, read through the tables
// that map it (the kernel's, shared by every address space above the user
// limit). It is never writable. 0 or -EFAULT.
int get_gate_page(struct mm_struct *mm, unsigned long address, unsigned int gup_flags,
		  struct vm_area_struct **vma, struct page **page)
{
	if (gup_flags & GUP_WRITE)
		return -EFAULT;
	pgd_t *pgd = address > TASK_SIZE_MAX_64 ? pgd_offset_k(address) : pgd_offset(mm, address);
	if (pgd_none(*pgd))
		return -EFAULT;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return -EFAULT;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_trans_huge(*pmd))
		return -EFAULT;
	const pte_t pte = *pte_offset_map(pmd, address);
	if (pte_none(pte))
		return -EFAULT;
	*vma = get_gate_vma(mm);
	if (!page)
		return 0;
	*page = vm_normal_page(*vma, address, pte);
	if (!*page) {
		if ((gup_flags & GUP_DUMP) || pte_pfn(pte) != zero_pfn)
			return -EFAULT;
		*page = pfn_to_page(zero_pfn);
	}
	get_page(*page);
	return 0;
}

// The lowest page of a grows-down mapping whose neighbour below does not
// continue it.
bool stack_guard_page(struct vm_area_struct *vma, unsigned long addr)
{
	if (!(vma->vm_flags & VMA_GROWS_DOWN) || (addr & PAGE_MASK) != vma->vm_start)
		return false;
	struct vm_area_struct *prev = vma->vm_prev;
	return !(prev && prev->vm_end == vma->vm_start && (prev->vm_flags & VMA_GROWS_DOWN));
}

// Handles a fault at address for tsk (none: count it nowhere): 0 when it
// resolved, with the task's fault counts raised; else -ENOMEM, hwpoison
// for a poisoned page, or -EFAULT. *result is what the fault handler said.
int handle_counted_fault(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address,
			 unsigned int fault_flags, int hwpoison, unsigned int *result)
{
	const unsigned int ret = *result = handle_mm_fault(vma->vm_mm, vma, address, fault_flags);
	if (ret & FR_ERROR) {
		if (ret & FR_OOM)
			return -ENOMEM;
		if (ret & (FR_HWPOISON | FR_HWPOISON_LARGE))
			return hwpoison;
		return -EFAULT;
	}
	if (tsk) {
		if (ret & FR_MAJOR)
			tsk->maj_flt++;
		else
			tsk->min_flt++;
	}
	return 0;
}

// 0 after a fault that resolved, -EBUSY when mmap_sem was released, a
// negative error otherwise.
int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address,
		 unsigned int *flags, int *nonblocking)
{
	unsigned int fault_flags = 0;
	if (*flags & GUP_WRITE)
		fault_flags |= FLT_WRITE;
	if (nonblocking)
		fault_flags |= FLT_ALLOW_RETRY;
	if (*flags & GUP_NOWAIT)
		fault_flags |= FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT;

	unsigned int ret;
	if (const int error = handle_counted_fault(tsk, vma, address, fault_flags,
						   (*flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT, &ret))
		return error;
	if (ret & FR_RETRY) {
		if (nonblocking)
			*nonblocking = 0;
		return -EBUSY;
	}
	// A forced write broke copy-on-write on a mapping without write
	// permission: keep the write intent, but accept the read-only private
	// copy the fault left.
	if ((ret & FR_WRITE) && !(vma->vm_flags & VMA_WRITE))
		*flags |= GUP_COW;
	return 0;
}

} // namespace

extern "C" struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
					 unsigned int *page_mask)
{
	struct mm_struct *mm = vma->vm_mm;
	*page_mask = 0;

	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return no_page_table(vma, flags);
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return no_page_table(vma, flags);
	if (pud_huge(*pud) && is_vm_hugetlb_page(vma)) {
		struct page *page = follow_huge_pud(mm, address, pud, static_cast<int>(flags));
		return page ? page : no_page_table(vma, flags);
	}
	if (pud_bad(*pud))
		return no_page_table(vma, flags);
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t value = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(value))
		return no_page_table(vma, flags);
	if (pmd_huge(value) && is_vm_hugetlb_page(vma)) {
		struct page *page = follow_huge_pmd(mm, address, pmd, static_cast<int>(flags));
		return page ? page : no_page_table(vma, flags);
	}
	// The hinting fault must run first: the page may be about to move.
	if ((flags & GUP_NUMA) && pmd_numa(value))
		return no_page_table(vma, flags);
	if (pmd_trans_huge(value)) {
		struct mm_struct *mm = vma->vm_mm;
		if (flags & GUP_SPLIT) {
			split_huge_page_pmd(vma, address, pmd);
			return follow_page_pte(vma, address, pmd, flags);
		}
		spinlock_t *ptl = pmd_lock(mm, pmd);
		if (likely(pmd_trans_huge(*pmd))) {
			if (unlikely(pmd_trans_splitting(*pmd))) {
				spin_unlock(ptl);
				wait_split_huge_page(vma->anon_vma, pmd);
			} else {
				struct page *page = follow_trans_huge_pmd(vma, address, pmd, flags);
				spin_unlock(ptl);
				*page_mask = HPAGE_PMD_NR - 1;
				return page;
			}
		} else {
			spin_unlock(ptl);
		}
	}
	return follow_page_pte(vma, address, pmd, flags);
}

extern "C" long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
				 unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
				 struct vm_area_struct **vmas, int *nonblocking)
{
	if (!nr_pages)
		return 0;
	BUG_ON(!!pages != !!(gup_flags & GUP_GET));
	if (!(gup_flags & GUP_FORCE))
		gup_flags |= GUP_NUMA;

	long done = 0;
	struct vm_area_struct *vma = nullptr;
	do {
		unsigned int foll_flags = gup_flags;
		unsigned int page_mask = 0;
		struct page *page;
		if (!vma || start >= vma->vm_end) {
			vma = find_extend_vma(mm, start);
			if (!vma && in_gate_area(mm, start)) {
				const int ret = get_gate_page(mm, start & PAGE_MASK, gup_flags, &vma,
							      pages ? &pages[done] : nullptr);
				if (ret)
					return done ? done : ret;
				goto next_page;
			}
			if (!vma || !check_vma_flags(vma, gup_flags))
				return done ? done : -EFAULT;
			// Huge-page mappings are walked a huge page at a time,
			// to the mapping's end.
			if (is_vm_hugetlb_page(vma)) {
				done = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, done, gup_flags);
				continue;
			}
		}
retry:
		if (fatal_signal_pending(current))
			return done ? done : -ERESTARTSYS;
		cond_resched();

		page_mask = 0;
		page = follow_page_mask(vma, start, foll_flags, &page_mask);
		if (!page) {
			if ((gup_flags & GUP_MLOCK) && stack_guard_page(vma, start)) {
				page_mask = 0;
				goto next_page;
			}
			int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
			if (ret == -EBUSY)
				return done;
			if (ret)
				return done ? done : ret;
			goto retry;
		}
		if (IS_ERR(page))
			return done ? done : PTR_ERR(page);
		if (pages) {
			pages[done] = page;
			page_mask = 0;
		}
next_page:
		if (vmas) {
			vmas[done] = vma;
			page_mask = 0;
		}
		{
			unsigned long page_increm = 1 + (~(start >> PAGE_SHIFT) & page_mask);
			if (page_increm > nr_pages)
				page_increm = nr_pages;
			done += static_cast<long>(page_increm);
			start += page_increm * PAGE_SIZE;
			nr_pages -= page_increm;
		}
	} while (nr_pages);
	return done;
}
EXPORT_SYMBOL(__get_user_pages);

extern "C" long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			       unsigned long nr_pages, int write, int force, struct page **pages,
			       struct vm_area_struct **vmas)
{
	unsigned int flags = GUP_TOUCH;
	if (pages)
		flags |= GUP_GET;
	if (write)
		flags |= GUP_WRITE;
	if (force)
		flags |= GUP_FORCE;
	return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}
EXPORT_SYMBOL(get_user_pages);

extern "C" int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
				unsigned int fault_flags)
{
	struct vm_area_struct *vma = find_extend_vma(mm, address);
	if (!vma || address < vma->vm_start)
		return -EFAULT;
	unsigned long vm_flags = (fault_flags & FLT_WRITE) ? VMA_WRITE : VMA_READ;
	if (!(vm_flags & vma->vm_flags))
		return -EFAULT;

	unsigned int ret;
	return handle_counted_fault(tsk, vma, address, fault_flags, -EHWPOISON, &ret);
}

extern "C" struct page *get_dump_page(unsigned long addr)
{
	struct vm_area_struct *vma;
	struct page *page;
	if (__get_user_pages(current, current->mm, addr, 1, GUP_FORCE | GUP_DUMP | GUP_GET, &page, &vma,
			     nullptr) < 1)
		return nullptr;
	return page;
}
