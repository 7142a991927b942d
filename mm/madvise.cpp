// madvise: access-pattern hints, prefetching, discarding pages, punching
// holes behind shared file mappings, fork and core-dump behaviour, and
// the advices whose owners are same-page merging, huge pages and the
// memory-failure code.
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/hugetlb.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <uapi/varno/fcntl.h>

#include "madvise_advice.h"
#include "vma_parts.h"

using namespace madvise_rules;
static_assert(SEQ_READ == VMA_SEQ_READ && RAND_READ == VMA_RAND_READ && DONT_COPY == VMA_DONT_COPY &&
	      DONT_DUMP == VMA_DONT_DUMP && IO == VMA_IO && SPECIAL == VMA_SPECIAL);

// Starts reading back every swapped-out page of [start, end) of an
// anonymous mapping; the reads complete on their own.
extern "C" void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgd = pgd_offset(mm, addr);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		pud_t *pud = pud_offset(pgd, addr);
		if (pud_none_or_clear_bad(pud))
			continue;
		pmd_t *pmd = pmd_offset(pud, addr);
		const pmd_t value = __pmd(READ_ONCE(pmd->pmd));
		if (pmd_none(value) || pmd_trans_huge(value) || pmd_none_or_clear_bad(pmd))
			continue;
		spinlock_t *ptl;
		pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
		const pte_t pte = *ptep;
		pte_unmap_unlock(ptep, ptl);
		if (!pte_is_swap(pte))
			continue;
		const swp_entry_t entry = pte_to_swp_entry(pte);
		if (non_swap_entry(entry))
			continue;
		struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, vma, addr);
		if (page)
			page_cache_release(page);
	}
	lru_add_drain();
}

// Changes the flags of [start, end) of one mapping, merging or splitting.
static long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			     unsigned long end, int advice)
{
	unsigned long new_flags;
	long error = 0;
	if (advice == ADV_MERGEABLE || advice == ADV_UNMERGEABLE) {
		new_flags = vma->vm_flags;
		error = ksm_madvise(vma, start, end, advice, &new_flags);
	} else if (advice == ADV_HUGEPAGE || advice == ADV_NOHUGEPAGE) {
		new_flags = vma->vm_flags;
		error = hugepage_madvise(vma, &new_flags, advice);
	} else {
		const flags_result r = flag_advice(vma->vm_flags, advice);
		error = r.error;
		new_flags = r.flags;
	}
	if (error)
		return error == -ENOMEM ? -EAGAIN : error;

	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	struct vm_area_struct *part = vma_part_for_flags(vma, *prev, start, end, new_flags);
	if (IS_ERR(part)) {
		*prev = vma;
		const int err = static_cast<int>(PTR_ERR(part));
		return err == -ENOMEM ? -EAGAIN : err;
	}
	*prev = part;
	part->vm_flags = new_flags;
	return 0;
}

// The backing-device capability of swap-backed (tmpfs) files.
constexpr unsigned int swap_backed_capability = 0x100;

static long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			     unsigned long end)
{
	*prev = vma;
	struct file *file = vma->vm_file;
	if (!file) {
		force_swapin_readahead(vma, start, end);
		return 0;
	}
	struct address_space *mapping = file->f_mapping;
	// Swap-backed files keep swapped-out pages as swap entries in their
	// cache: start reading those back.
	if (mapping->backing_dev_info && (mapping->backing_dev_info->capabilities & swap_backed_capability)) {
		const unsigned long last = min(end, vma->vm_end);
		for (unsigned long addr = start; addr < last; addr += PAGE_SIZE) {
			void *entry = find_get_entry(mapping, linear_page_index(vma, addr));
			if (!entry)
				continue;
			if (radix_tree_exceptional_entry(entry)) {
				struct page *page = read_swap_cache_async(radix_to_swp_entry(entry), GFP_HIGHUSER_MOVABLE,
									  nullptr, 0);
				if (page)
					page_cache_release(page);
			} else {
				page_cache_release(static_cast<struct page *>(entry));
			}
		}
		lru_add_drain();
		return 0;
	}
	if (mapping->a_ops->get_xip_mem)
		return 0;
	if (end > vma->vm_end)
		end = vma->vm_end;
	const pgoff_t first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	const pgoff_t last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	(void)force_page_cache_readahead(mapping, file, first, last - first);
	return 0;
}

static long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			     unsigned long end)
{
	*prev = vma;
	if (vma->vm_flags & (VMA_LOCKED | VMA_HUGETLB | VMA_PFN_MAP))
		return -EINVAL;
	if (vma->vm_flags & VMA_NONLINEAR) {
		struct zap_details details = {};
		details.nonlinear_vma = vma;
		details.last_index = ~0UL;
		zap_page_range(vma, start, end - start, &details);
	} else {
		zap_page_range(vma, start, end - start, nullptr);
	}
	return 0;
}

// Punches a hole in the file behind a shared writable mapping. mmap_sem
// is dropped around the punch, so the mapping must not be used after it.
static long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			   unsigned long end)
{
	*prev = nullptr;
	if (vma->vm_flags & (VMA_LOCKED | VMA_NONLINEAR | VMA_HUGETLB))
		return -EINVAL;
	struct file *file = vma->vm_file;
	if (!file || !file->f_mapping || !file->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VMA_SHARED | VMA_WRITE)) != (VMA_SHARED | VMA_WRITE))
		return -EACCES;

	const loff_t offset = static_cast<loff_t>((start - vma->vm_start) + (vma->vm_pgoff << PAGE_SHIFT));
	struct mm_struct *mm = vma->vm_mm;
	// The references keep both files of the mapping while mmap_sem is
	// not held; vma_do_fput reads the same two files back from a copy.
	struct vm_area_struct files = {};
	files.vm_file = vma->vm_file;
	files.vm_prfile = vma->vm_prfile;
	vma_do_get_file(&files, __func__, __LINE__);
	up_read(&mm->mmap_sem);
	long error = do_fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
				  static_cast<loff_t>(end - start));
	vma_do_fput(&files, __func__, __LINE__);
	down_read(&mm->mmap_sem);
	return error;
}

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			unsigned long end, int advice)
{
	switch (advice) {
	case ADV_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case ADV_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case ADV_DONTNEED:
		return madvise_dontneed(vma, prev, start, end);
	default:
		return madvise_behavior(vma, prev, start, end, advice);
	}
}

// Poisons the pages of a range, or retires their frames, for testing the
// memory-failure code.
static long madvise_hwpoison(int advice, unsigned long start, unsigned long end)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	while (start < end) {
		struct page *page;
		int ret = get_user_pages_fast(start, 1, 0, &page);
		if (ret != 1)
			return ret;
		// The step is the page's compound size, read while the page
		// is pinned (the poison calls take the pin over and may free
		// the frame): a huge-page pool page is poisoned as a whole,
		// once; a transparent huge page is split by the call and steps
		// as the single page it becomes.
		const unsigned long size = PageHuge(page) ? PAGE_SIZE << compound_order(compound_head(page)) : PAGE_SIZE;
		if (PageHWPoison(page)) {
			put_page(page);
			start += size;
			continue;
		}
		const unsigned long pfn = page_to_pfn(page);
		if (advice == ADV_SOFT_OFFLINE) {
			pr_info("Soft offlining page %#lx at %#lx\n", pfn, start);
			int err = soft_offline_page(page, MF_COUNT_INCREASED);
			if (err)
				return err;
		} else {
			pr_info("Injecting memory failure for page %#lx at %#lx\n", pfn, start);
			(void)memory_failure(pfn, 0, MF_COUNT_INCREASED);
		}
		start += size;
	}
	return 0;
}

extern "C" long sys_madvise(unsigned long start, size_t len_in, int advice)
{
	if (advice == ADV_HWPOISON || advice == ADV_SOFT_OFFLINE)
		return madvise_hwpoison(advice, start, start + len_in);
	if (!advice_valid(advice))
		return -EINVAL;
	const user_range r = check_range(start, len_in);
	if (r.error)
		return r.error;
	const unsigned long end = r.end;
	if (end == start)
		return 0;

	struct mm_struct *mm = current->mm;
	const bool write = advice_needs_write_lock(advice);
	if (write)
		down_write(&mm->mmap_sem);
	else
		down_read(&mm->mmap_sem);

	long error = 0;
	long unmapped_error = 0;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;
	// Readahead requests of the whole range go out as one batch.
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (;;) {
		if (!vma) {
			error = -ENOMEM;
			break;
		}
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end) {
				error = -ENOMEM;
				break;
			}
		}
		const unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = madvise_vma(vma, &prev, start, tmp, advice);
		if (error)
			break;
		start = tmp;
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			break;
		vma = prev ? prev->vm_next : find_vma(mm, start);
	}

	blk_finish_plug(&plug);
	if (write)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return error;
}
