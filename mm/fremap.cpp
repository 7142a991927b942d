// Nonlinear file mappings: remap_file_pages makes pages of a shared file
// mapping map arbitrary file offsets, described by file entries in the
// page tables; generic_file_remap_pages installs those entries.
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/swap.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>

namespace {

// The non-blocking flag: no population after the remap.
constexpr unsigned long REMAP_NONBLOCK = 0x10000;
// File entries hold page indexes below this.
constexpr unsigned long NONLINEAR_INDEX_LIMIT = 1UL << 46;
// A file entry: the index above the flag bits, the file and soft-dirty bits.
constexpr pteval_t FILE_ENTRY_BITS = PTE_FILE | 0x800;
static_assert(FILE_ENTRY_BITS == 0x840);

void update_hiwater_rss(struct mm_struct *mm)
{
	const unsigned long rss = get_mm_rss(mm);
	if (rss > mm->hiwater_rss)
		mm->hiwater_rss = rss;
}

// Clears one entry before a file entry replaces it.
void zap_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	const pte_t pte = *ptep;
	if (pte_present(pte)) {
		const pte_t old = ptep_clear_flush(vma, addr, ptep);
		struct page *page = vm_normal_page(vma, addr, old);
		if (page) {
			if (pte_dirty(old))
				(void)set_page_dirty(page);
			update_hiwater_rss(mm);
			add_mm_counter_fast(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES, -1);
			page_remove_rmap(page);
			page_cache_release(page);
		}
		return;
	}
	// A swap entry holds a slot reference; a migration entry still
	// counts its page in the address space's resident pages (the page
	// itself is held by the migration); a poisoned page holds nothing.
	if (!pte_file(pte)) {
		update_hiwater_rss(mm);
		const swp_entry_t entry = pte_to_swp_entry(pte);
		if (!non_swap_entry(entry)) {
			add_mm_counter_fast(mm, MM_SWAPENTS, -1);
			free_swap_and_cache(entry);
		} else if (swp_entry_is_migration(entry)) {
			struct page *page = pfn_to_page(swp_offset(entry));
			add_mm_counter_fast(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES, -1);
		}
	}
	pte_clear(mm, addr, ptep);
}

int install_file_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, unsigned long pgoff)
{
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	if (!pte_none(*pte))
		zap_pte(mm, vma, addr, pte);
	set_pte_at(mm, addr, pte, __pte((static_cast<pteval_t>(pgoff) << PAGE_SHIFT) | FILE_ENTRY_BITS));
	pte_unmap_unlock(pte, ptl);
	return 0;
}

// The deprecation warning, once per boot.
constinit atomic_t remap_warned = ATOMIC_INIT(0);

} // namespace

extern "C" int generic_file_remap_pages(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
					unsigned long pgoff)
{
	struct mm_struct *mm = vma->vm_mm;
	for (unsigned long done = 0; done < size; done += PAGE_SIZE, pgoff++) {
		int err = install_file_pte(mm, vma, addr + done, pgoff);
		if (err)
			return err;
	}
	return 0;
}

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
				     unsigned long pgoff, unsigned long flags)
{
	if (!atomic_xchg(&remap_warned, 1))
		pr_warn("%s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.txt.\n",
			current->comm, task_pid_nr(current));
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	const unsigned long pages = size >> PAGE_SHIFT;
	if (pgoff + pages < pgoff || pgoff + pages >= NONLINEAR_INDEX_LIMIT)
		return -EINVAL;

	struct mm_struct *mm = current->mm;
	bool write_locked = false;
	long err = -EINVAL;
	struct vm_area_struct *vma;
	down_read(&mm->mmap_sem);
retry:
	vma = find_vma(mm, start);
	if (!vma || !(vma->vm_flags & VMA_SHARED) || !vma->vm_ops || !vma->vm_ops->remap_pages ||
	    start < vma->vm_start || start + size > vma->vm_end)
		goto out;

	if (!(vma->vm_flags & VMA_NONLINEAR)) {
		if (vma->vm_private_data)
			goto out;
		if (pgoff == linear_page_index(vma, start)) {
			err = 0;
			goto out;
		}
		if (!write_locked) {
			// Changing vm_flags needs mmap_sem exclusive: take it
			// and check everything again.
			up_read(&mm->mmap_sem);
			down_write(&mm->mmap_sem);
			write_locked = true;
			goto retry;
		}
		struct file *file = vma->vm_file;
		struct address_space *mapping = file->f_mapping;
		if (!(mapping->backing_dev_info->capabilities & BDI_CAP_NO_ACCT_DIRTY)) {
			// Dirty pages are accounted per mapping: emulate with
			// a linear mapping of the same flags over the range.
			const unsigned long vm_flags = vma->vm_flags;
			struct file *prfile = vma->vm_prfile;
			get_file(file);
			if (prfile)
				get_file(prfile);
			const unsigned long addr = mmap_region(file, start, size, vm_flags, pgoff);
			fput(file);
			if (IS_ERR_VALUE(addr)) {
				err = static_cast<long>(addr);
			} else {
				vma = find_vma(mm, start);
				BUG_ON(!vma || vma->vm_start != start);
				err = 0;
				if (prfile && !vma->vm_prfile) {
					vma->vm_prfile = prfile; // the reference taken above
					prfile = nullptr;
				}
			}
			if (prfile)
				fput(prfile);
			goto out_unlocked_populate;
		}
		MutexGuard guard(mapping->i_mmap_mutex);
		vma->vm_flags |= VMA_NONLINEAR;
		vma_interval_tree_remove(vma, &mapping->i_mmap);
		list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
	}

	if (vma->vm_flags & VMA_LOCKED) {
		if (!write_locked) {
			up_read(&mm->mmap_sem);
			down_write(&mm->mmap_sem);
			write_locked = true;
			goto retry;
		}
		// Unlock the pages about to be replaced; the mapping stays locked.
		const unsigned long saved_flags = vma->vm_flags;
		munlock_vma_pages_range(vma, start, start + size);
		vma->vm_flags = saved_flags;
	}

	mmu_notifier_invalidate_range_start(mm, start, start + size);
	err = vma->vm_ops->remap_pages(vma, start, size, pgoff);
	mmu_notifier_invalidate_range_end(mm, start, start + size);

out_unlocked_populate:
	{
		const bool populate = !err && ((vma->vm_flags & VMA_LOCKED) || !(flags & REMAP_NONBLOCK));
		if (write_locked)
			up_write(&mm->mmap_sem);
		else
			up_read(&mm->mmap_sem);
		if (populate)
			(void)__mm_populate(start, size, 1);
		return err;
	}
out:
	if (write_locked)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return err;
}
