// Locking mappings in memory and faulting ranges in: the mlock family of
// calls, locking and unlocking ranges with the count of locked_vm,
// population, the per-page lock steps, and the per-user allowance for
// locked shared memory.
//
// New anonymous pages of a locked mapping are marked locked and counted
// in NR_MLOCK when they are first mapped; population marks the pages it
// finds already there, moving those on the LRU lists to the unevictable
// list. Anonymous pages are never on a list (nothing reclaims them).
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <uapi/varno/resource.h>

#include "mlock_range.h"
#include "vma_parts.h"
#include "mm_inline.h"

extern "C" int can_do_mlock(void)
{
	if (capable(CAP_IPC_LOCK))
		return 1;
	return rlimit(RLIMIT_MEMLOCK) != 0;
}

extern "C" void mlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (test_and_set_bit(PG_mlocked, &page->flags))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, page_size_in_pages(page));
	count_vm_event(UNEVICTABLE_PGMLOCKED);
	// Put back, a locked page goes to the unevictable list.
	if (!isolate_lru_page(page))
		putback_lru_page(page);
}

// A page off every list that leaves the locked state: it keeps no list
// flag (the list a page joins is chosen when it is added). Zone lru_lock
// held.
static void munlock_off_lru_page_locked(struct zone *zone, struct page *page)
{
	lockdep_assert_held(&zone->lru_lock);
	if (PageUnevictable(page)) {
		ClearPageUnevictable(page);
		count_vm_event(UNEVICTABLE_PGSTRANDED);
	} else {
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	}
}

// An isolated page whose lock flag was cleared goes back to the list its
// state calls for. A page mapped more than once may still sit in another
// locked mapping: the reverse-map walk finds it and locks the page again,
// so that it stays on the unevictable list. The page is locked and off
// every list, as the walk needs.
static void munlock_isolated_page(struct page *page)
{
	const bool locked_elsewhere = page_mapcount(page) > 1 && try_to_munlock(page) == RMAP_MLOCK;
	if (!locked_elsewhere)
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	putback_lru_page(page);
}

extern "C" unsigned int munlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	const long nr = page_size_in_pages(page);
	struct zone *zone = page_zone(page);
	bool isolated = false;
	{
		SpinLockIrqGuard guard(zone->lru_lock);
		if (!test_and_clear_bit(PG_mlocked, &page->flags))
			return static_cast<unsigned int>(nr - 1);
		__mod_zone_page_state(zone, NR_MLOCK, -nr);
		if (PageLRU(page)) {
			// Taken off with a reference of its own, which the put-back drops.
			get_page(page);
			ClearPageLRU(page);
			del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
			isolated = true;
		} else {
			munlock_off_lru_page_locked(zone, page);
		}
	}
	if (isolated)
		munlock_isolated_page(page);
	return static_cast<unsigned int>(nr - 1);
}

extern "C" void clear_page_mlock(struct page *page)
{
	if (!test_and_clear_bit(PG_mlocked, &page->flags))
		return;
	struct zone *zone = page_zone(page);
	mod_zone_page_state(zone, NR_MLOCK, -page_size_in_pages(page));
	count_vm_event(UNEVICTABLE_PGCLEARED);
	if (!isolate_lru_page(page)) {
		putback_lru_page(page);
		return;
	}
	SpinLockIrqGuard guard(zone->lru_lock);
	if (!PageLRU(page) && PageUnevictable(page)) {
		ClearPageUnevictable(page);
		count_vm_event(UNEVICTABLE_PGSTRANDED);
	}
}

extern "C" void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vma->vm_flags &= ~VMA_LOCKED;
	while (start < end) {
		unsigned int page_mask = 0;
		struct page *page = follow_page_mask(vma, start, GUP_GET | GUP_DUMP, &page_mask);
		if (page && !IS_ERR(page)) {
			lock_page(page);
			page_mask = munlock_vma_page(page);
			unlock_page(page);
			put_page(page);
		}
		start += (static_cast<unsigned long>(page_mask) + 1) << PAGE_SHIFT;
		cond_resched();
	}
}

// Marks the pages population found in a locked mapping.
static void mlock_present_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		unsigned int page_mask = 0;
		struct page *page = follow_page_mask(vma, addr, GUP_GET | GUP_DUMP, &page_mask);
		if (!page || IS_ERR(page))
			continue;
		// A huge page is locked whole through its head.
		if (PageTail(page)) {
			put_page(page);
			continue;
		}
		lock_page(page);
		mlock_vma_page(page);
		unlock_page(page);
		put_page(page);
	}
}

extern "C" long __mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
					int *nonblocking)
{
	unsigned int gup_flags = GUP_TOUCH | GUP_MLOCK;
	if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == VMA_WRITE)
		gup_flags |= GUP_WRITE;
	if (vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC))
		gup_flags |= GUP_FORCE;
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long flags = vma->vm_flags;
	long ret = __get_user_pages(current, mm, start, (end - start) >> PAGE_SHIFT, gup_flags, nullptr, nullptr,
				    nonblocking);
	// The fault path keeps mmap_sem here, so the mapping is still valid.
	if (ret > 0 && (flags & VMA_LOCKED) && (!nonblocking || *nonblocking))
		mlock_present_pages(vma, start, start + (static_cast<unsigned long>(ret) << PAGE_SHIFT));
	return ret;
}

extern "C" int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	const unsigned long end = start + len;
	struct vm_area_struct *vma = nullptr;
	int locked = 0;
	long ret = 0;

	for (unsigned long nstart = start; nstart < end;) {
		if (!locked) {
			locked = 1;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, nstart);
		} else if (nstart >= vma->vm_end) {
			vma = vma->vm_next;
		}
		if (!vma || vma->vm_start >= end)
			break;
		unsigned long nend = vma->vm_end < end ? vma->vm_end : end;
		if (vma->vm_flags & (VMA_IO | VMA_PFN_MAP)) {
			nstart = nend;
			continue;
		}
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		// The fault path clears locked when it let mmap_sem go.
		ret = __mlock_vma_pages_range(vma, nstart, nend, &locked);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				nstart = nend;
				continue;
			}
			ret = populate_error(ret);
			break;
		}
		nend = nstart + (static_cast<unsigned long>(ret) << PAGE_SHIFT);
		ret = 0;
		nstart = nend;
	}
	if (locked)
		up_read(&mm->mmap_sem);
	return static_cast<int>(ret);
}

extern "C" int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			   unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	if (newflags == vma->vm_flags || (vma->vm_flags & (VMA_SPECIAL | VMA_HUGETLB)) ||
	    vma == get_gate_vma(current->mm)) {
		*prev = vma;
		return 0;
	}

	struct vm_area_struct *part = vma_part_for_flags(vma, *prev, start, end, newflags);
	if (IS_ERR(part)) {
		*prev = vma;
		return static_cast<int>(PTR_ERR(part));
	}
	vma = part;

	const unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
	if (newflags & VMA_LOCKED) {
		mm->locked_vm += nr_pages;
		vma->vm_flags = newflags;
	} else {
		mm->locked_vm -= nr_pages;
		munlock_vma_pages_range(vma, start, end);
	}
	*prev = vma;
	return 0;
}

static int do_mlock(unsigned long start, size_t len, bool on)
{
	struct mm_struct *mm = current->mm;
	const unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	struct vm_area_struct *prev = start > vma->vm_start ? vma : vma->vm_prev;

	auto lock_part = [on](struct vm_area_struct *part, struct vm_area_struct **pprev, unsigned long from,
			      unsigned long to) {
		unsigned long newflags = part->vm_flags & ~VMA_LOCKED;
		if (on)
			newflags |= VMA_LOCKED;
		return mlock_fixup(part, pprev, from, to, newflags);
	};
	return for_each_vma_part(vma, prev, start, end, lock_part);
}

extern "C" long sys_mlock(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	lru_add_drain_all();
	const struct mlock_range range = mlock_round_range(start, len);
	if (range.wraps)
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	long error;
	{
		WriteSemGuard guard(mm->mmap_sem);
		const unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		const unsigned long locked = (range.len >> PAGE_SHIFT) + mm->locked_vm;
		if (locked <= lock_limit || capable(CAP_IPC_LOCK))
			error = do_mlock(range.start, range.len, true);
		else
			error = -ENOMEM;
	}
	if (!error)
		error = __mm_populate(range.start, range.len, 0);
	return error;
}

extern "C" long sys_munlock(unsigned long start, size_t len)
{
	const struct mlock_range range = mlock_round_range(start, len);
	if (range.wraps)
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	WriteSemGuard guard(mm->mmap_sem);
	return do_mlock(range.start, range.len, false);
}

static int do_mlockall(int flags)
{
	struct mm_struct *mm = current->mm;
	if (flags & MCLF_FUTURE)
		mm->def_flags |= VMA_LOCKED;
	else
		mm->def_flags &= ~VMA_LOCKED;
	if (flags == MCLF_FUTURE)
		return 0;

	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
		if (flags & MCLF_CURRENT)
			newflags |= VMA_LOCKED;
		// Errors are ignored: prev is this mapping (or what it merged into) either way.
		(void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
		cond_resched();
	}
	return 0;
}

extern "C" long sys_mlockall(int flags)
{
	if (!mlockall_flags_valid(flags))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (flags & MCLF_CURRENT)
		lru_add_drain_all();
	struct mm_struct *mm = current->mm;
	long ret = -ENOMEM;
	{
		WriteSemGuard guard(mm->mmap_sem);
		const unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (!(flags & MCLF_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
			ret = do_mlockall(flags);
	}
	if (!ret && (flags & MCLF_CURRENT))
		mm_populate(0, user_addr_max());
	return ret;
}

extern "C" long sys_munlockall(void)
{
	struct mm_struct *mm = current->mm;
	WriteSemGuard guard(mm->mmap_sem);
	return do_mlockall(0);
}

// Locked shared memory charged to its owner. Guards every user's locked_shm.
static DEFINE_SPINLOCK(shmlock_user_lock);

extern "C" int user_shm_lock(size_t size, struct user_struct *user)
{
	const unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	const unsigned long limit = rlimit(RLIMIT_MEMLOCK);
	SpinLockGuard guard(shmlock_user_lock);
	const bool allowed = limit == RLIM_INFINITY || user->locked_shm + pages <= (limit >> PAGE_SHIFT) ||
			     capable(CAP_IPC_LOCK);
	if (!allowed)
		return 0;
	get_uid(user);
	user->locked_shm += pages;
	return 1;
}

extern "C" void user_shm_unlock(size_t size, struct user_struct *user)
{
	{
		SpinLockGuard guard(shmlock_user_lock);
		user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	}
	free_uid(user);
}
