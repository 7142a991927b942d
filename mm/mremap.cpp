// Shrinking, growing and moving a mapping. A move makes (or merges) a
// mapping at the new place, moves the page-table entries over without
// touching the pages, and unmaps the old range. Everything runs with
// mmap_sem held exclusively; entries move under both page-table locks,
// and, when reverse-map walkers could miss them, under the file's
// i_mmap_mutex and the anon_vma root rwsem too.
#include <varno/lockdep.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/swapops.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/resource.h>

#include "madvise_advice.h"

// A swap entry keeps its soft-dirty bit in PTE_SWP_SOFT_DIRTY (a present
// or file entry uses PTE_SOFT_DIRTY).

static pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none_or_clear_bad(pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none_or_clear_bad(pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	return pmd;
}

static pte_t pte_mark_soft_dirty(pte_t pte)
{
	if ((pte_val(pte) & PTE_PRESENT_MASK) || pte_file(pte))
		return __pte(pte_val(pte) | PTE_SOFT_DIRTY);
	return __pte(pte_val(pte) | PTE_SWP_SOFT_DIRTY);
}

static void move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
		      pmd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	struct address_space *mapping = nullptr;
	struct anon_vma *anon_vma = nullptr;
	const unsigned long old_start = old_addr;

	MutexGuard i_mmap(defer_lock);
	if (need_rmap_locks) {
		if (vma->vm_file) {
			mapping = vma->vm_file->f_mapping;
			i_mmap.lock(mapping->i_mmap_mutex);
		}
		if (vma->anon_vma) {
			anon_vma = vma->anon_vma;
			anon_vma_lock_write(anon_vma);
		}
	}

	spinlock_t *old_ptl;
	pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
	pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
	spinlock_t *new_ptl = pte_lockptr(mm, new_pmd);
	// Both tables may share one lock.
	SpinLockGuard new_ptl_hold(*new_ptl, defer_lock);
	if (new_ptl != old_ptl)
		new_ptl_hold.relock();
	arch_enter_lazy_mmu_mode();

	bool moved_present = false;
	for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
		if (pte_none(*old_pte))
			continue;
		pte_t pte = native_ptep_get_and_clear(old_pte);
		pte_update(mm, old_addr, old_pte);
		if (pte_val(pte) & PTE_PRESENT_MASK)
			moved_present = true;
		set_pte_at(mm, new_addr, new_pte, pte_mark_soft_dirty(pte));
	}

	arch_leave_lazy_mmu_mode();
	// A processor may still translate the old addresses to the moved
	// pages: flush before the locks go, or a racing unmap of the new
	// range could free a page that is still reachable through a stale
	// entry of the old one.
	if (moved_present)
		flush_tlb_mm_range(mm, old_start, old_end, vma->vm_flags);
	if (new_ptl_hold.owns_lock())
		new_ptl_hold.unlock();
	pte_unmap_unlock(old_pte - 1, old_ptl);
	if (anon_vma)
		anon_vma_unlock_write(anon_vma);
}

inline constexpr unsigned long LATENCY_LIMIT = 64 * PAGE_SIZE;

extern "C" unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
					  struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
					  bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long old_end = old_addr + len;
	const unsigned long mmun_start = old_addr;

	mmu_notifier_invalidate_range_start(mm, mmun_start, old_end);
	while (old_addr < old_end) {
		cond_resched();
		unsigned long next = (old_addr + PMD_SIZE) & PMD_MASK;
		unsigned long extent = (next > old_end || next == 0) ? old_end - old_addr : next - old_addr;

		pmd_t *old_pmd = get_old_pmd(mm, old_addr);
		if (!old_pmd) {
			old_addr += extent;
			new_addr += extent;
			continue;
		}
		pmd_t *new_pmd = alloc_pmd_path(mm, new_addr);
		if (!new_pmd)
			break;
		if (pmd_trans_huge(*old_pmd)) {
			// A huge entry moves whole when the block moves whole;
			// otherwise it is split and its entries move.
			int err = 0;
			auto move_whole = [&] {
				return move_huge_pmd(vma, new_vma, old_addr, new_addr, old_end, old_pmd, new_pmd);
			};
			if (extent == HPAGE_PMD_SIZE) {
				// A reverse-map walk of the huge page that looks at the
				// destination before the entry is there must wait.
				if (need_rmap_locks && vma->anon_vma) {
					WriteSemGuard rmap_guard(vma->anon_vma->root->rwsem);
					err = move_whole();
				} else {
					err = move_whole();
				}
			}
			if (err > 0) {
				flush_tlb_mm_range(mm, old_addr, old_addr + extent, vma->vm_flags);
				old_addr += extent;
				new_addr += extent;
				continue;
			}
			if (!err)
				split_huge_page_pmd(vma, old_addr, old_pmd);
			BUG_ON(pmd_trans_huge(*old_pmd));
		}
		if (pmd_none(*new_pmd) && __pte_alloc(mm, new_vma, new_pmd, new_addr))
			break;
		next = (new_addr + PMD_SIZE) & PMD_MASK;
		if (extent > next - new_addr)
			extent = next - new_addr;
		if (extent > LATENCY_LIMIT)
			extent = LATENCY_LIMIT;
		move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_pmd, new_addr, need_rmap_locks);
		old_addr += extent;
		new_addr += extent;
	}
	mmu_notifier_invalidate_range_end(mm, mmun_start, old_end);
	return len + old_addr - old_end;
}

extern "C" struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
					   unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	const unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *new_vma, *prev;
	struct rb_node **rb_link, *rb_parent;

	// Never faulted anonymous memory takes the offset of its new place,
	// so that it can merge there.
	if (!vma->vm_file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;

	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return nullptr;
	new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff,
			    vma->vm_policy);
	if (new_vma) {
		// The source itself was merged into the destination.
		if (unlikely(vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end))
			*vmap = vma = new_vma;
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}

	new_vma = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!new_vma)
		return nullptr;
	*new_vma = *vma;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	if (vma_dup_policy(vma, new_vma)) {
		kmem_cache_free(vm_area_cachep, new_vma);
		return nullptr;
	}
	INIT_LIST_HEAD(&new_vma->anon_vma_chain);
	if (anon_vma_clone(new_vma, vma)) {
		mpol_put(new_vma->vm_policy);
		kmem_cache_free(vm_area_cachep, new_vma);
		return nullptr;
	}
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	*need_rmap_locks = false;
	return new_vma;
}

static unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
			      unsigned long new_len, unsigned long new_addr, bool *locked)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	bool split = false;
	bool need_rmap_locks;
	int err = 0;

	// The unmap of the old range may cut one mapping into three.
	if (mm->map_count >= sysctl_max_map_count - 3)
		return -ENOMEM;

	// A merged page is known to the merging trees by its address: break
	// the merges of the old range before its entries move. The mapping
	// stays mergeable, so its pages may be merged again where they land.
	unsigned long ksm_flags = vm_flags;
	if (const int error = ksm_madvise(vma, old_addr, old_addr + old_len, ADV_UNMERGEABLE, &ksm_flags))
		return static_cast<unsigned long>(error);

	const unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return -ENOMEM;

	const unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
	if (moved_len < old_len) {
		// Put back what moved, then unmap the new area instead of the
		// old one.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = static_cast<unsigned long>(-ENOMEM);
		err = -ENOMEM;
	}

	// The unmap below must not return the charge of the moved pages.
	if (vm_flags & VMA_ACCOUNT) {
		vma->vm_flags &= ~VMA_ACCOUNT;
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = true;
	}

	// The unmap subtracts old_len; the high-water mark must not see the
	// transient sum.
	const unsigned long hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, static_cast<long>(new_len >> PAGE_SHIFT));

	if (do_munmap(mm, old_addr, old_len) < 0) {
		// The old range stays: give its charge back so the counter
		// matches the mappings that carry VMA_ACCOUNT.
		vm_unacct_memory(static_cast<long>(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;

	if (excess) {
		vma->vm_flags |= VMA_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VMA_ACCOUNT;
	}

	// The unmap above took the pages of the range it removed off
	// locked_vm: the old range after a move, the new one after a failed
	// move, whose old range stays locked. Only a move brings new pages to
	// populate.
	if (vm_flags & VMA_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		if (!err)
			*locked = true;
	}
	return new_addr;
}

static struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
					    unsigned long *p)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);

	if (!vma || vma->vm_start > addr)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	if (vma->vm_flags & VMA_HUGETLB)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	// The old range must not cross the mapping's end.
	if (old_len > vma->vm_end - addr)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));

	if (new_len > old_len) {
		if (vma->vm_flags & (VMA_DONT_EXPAND | VMA_PFN_MAP))
			return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
		const unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
		if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
			return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	}

	if (vma->vm_flags & VMA_LOCKED) {
		const unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
		if (locked > rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return static_cast<struct vm_area_struct *>(ERR_PTR(-EAGAIN));
	}

	if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-ENOMEM));

	if (vma->vm_flags & VMA_ACCOUNT) {
		const unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, static_cast<long>(charged)))
			return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
		*p = charged;
	}
	return vma;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			       unsigned long new_len, bool *locked)
{
	struct mm_struct *mm = current->mm;
	const unsigned long limit = task_size_current();
	unsigned long charged = 0;
	unsigned long ret;

	if (new_addr & ~PAGE_MASK)
		return -EINVAL;
	if (new_len > limit || new_addr > limit - new_len)
		return -EINVAL;
	// The ranges may not overlap. A source of length 0 at the destination
	// counts as overlapping, or the unmap of the destination below would
	// remove the mapping to be copied.
	if ((new_addr <= addr && addr < new_addr + new_len) || (addr <= new_addr && new_addr < addr + old_len))
		return -EINVAL;

	ret = static_cast<unsigned long>(do_munmap(mm, new_addr, new_len));
	if (ret)
		return ret;

	if (old_len >= new_len) {
		ret = static_cast<unsigned long>(do_munmap(mm, addr + new_len, old_len - new_len));
		if (ret && old_len != new_len)
			return ret;
		old_len = new_len;
	}

	struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma))
		return static_cast<unsigned long>(PTR_ERR(vma));
	// The charge goes back unless the mapping moved.
	ScopeExit unaccount([&] { vm_unacct_memory(static_cast<long>(charged)); });

	unsigned long map_flags = MAPF_FIXED;
	if (vma->vm_flags & VMA_MAY_SHARE)
		map_flags |= MAPF_SHARED;
	ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
				vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	if (ret & ~PAGE_MASK)
		return ret;

	ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
	if (!(ret & ~PAGE_MASK))
		unaccount.release();
	return ret;
}

static bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	const unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return false;
	if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAPF_FIXED) & ~PAGE_MASK)
		return false;
	return true;
}

// Grows vma (found and charged by vma_to_resize) in place or, when allowed,
// moves it; mmap_sem held for writing. The new address, or an error.
static unsigned long mremap_grow_locked(struct vm_area_struct *vma, unsigned long addr, unsigned long old_len,
					unsigned long new_len, unsigned long flags, unsigned long *new_addrp,
					bool *locked)
{
	struct mm_struct *mm = current->mm;
	lockdep_assert_held(&mm->mmap_sem);
	// Growing in place when the addresses after it are free.
	if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
		const long pages = static_cast<long>((new_len - old_len) >> PAGE_SHIFT);
		if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr))
			return static_cast<unsigned long>(-ENOMEM);
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
		if (vma->vm_flags & VMA_LOCKED) {
			mm->locked_vm += static_cast<unsigned long>(pages);
			*locked = true;
			*new_addrp = addr;
		}
		return addr;
	}

	// Moving.
	if (!(flags & MREMAPF_MAYMOVE))
		return static_cast<unsigned long>(-ENOMEM);
	unsigned long map_flags = 0;
	if (vma->vm_flags & VMA_MAY_SHARE)
		map_flags |= MAPF_SHARED;
	*new_addrp = get_unmapped_area(vma->vm_file, 0, new_len,
				       vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	if (*new_addrp & ~PAGE_MASK)
		return *new_addrp;
	return move_vma(vma, addr, old_len, new_len, *new_addrp, locked);
}

// The remap itself; mmap_sem held for writing. The new address, or an
// error.
static unsigned long mremap_locked(unsigned long addr, unsigned long old_len, unsigned long new_len,
				   unsigned long flags, unsigned long *new_addrp, bool *locked)
{
	struct mm_struct *mm = current->mm;
	lockdep_assert_held(&mm->mmap_sem);
	if (flags & MREMAPF_FIXED)
		return mremap_to(addr, old_len, *new_addrp, new_len, locked);

	// Shrinking (or keeping the size) is an unmap of the tail.
	if (old_len >= new_len) {
		const auto ret = static_cast<unsigned long>(do_munmap(mm, addr + new_len, old_len - new_len));
		if (ret && old_len != new_len)
			return ret;
		return addr;
	}

	unsigned long charged = 0;
	struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma))
		return static_cast<unsigned long>(PTR_ERR(vma));
	const unsigned long ret = mremap_grow_locked(vma, addr, old_len, new_len, flags, new_addrp, locked);
	if (ret & ~PAGE_MASK)
		vm_unacct_memory(static_cast<long>(charged));
	return ret;
}

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			   unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	const auto einval = static_cast<long>(-EINVAL);

	if (flags & ~(MREMAPF_FIXED | MREMAPF_MAYMOVE))
		return einval;
	if ((flags & MREMAPF_FIXED) && !(flags & MREMAPF_MAYMOVE))
		return einval;
	if (addr & ~PAGE_MASK)
		return einval;

	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	// A length that rounds up past the end of the space rounds to 0.
	if (!new_len)
		return einval;

	bool locked = false;
	unsigned long ret;
	{
		WriteSemGuard guard(mm->mmap_sem);
		ret = mremap_locked(addr, old_len, new_len, flags, &new_addr, &locked);
	}
	if (locked && new_len > old_len)
		mm_populate(new_addr + old_len, new_len - old_len);
	return static_cast<long>(ret);
}
