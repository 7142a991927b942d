// Hardware-poison handling. A frame reported as holding corrupted data is
// taken out of use for good (hard offline): marked poisoned, unmapped from
// every process that maps it (which is signalled or, at its next touch,
// gets a bus error), and dropped from the page cache, the swap cache or
// its huge-page pool. A frame with corrected errors has its contents moved
// away first and is then retired (soft offline). Software-injected poison
// can be taken back (unpoison).
//
// Each page is handled under its (head) page lock. The poison bit is set
// with an atomic test-and-set before the lock is taken; hard offline and
// soft offline test it again under the lock, and unpoison clears it under
// the lock.
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/cgroup.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/huge_mm.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/kernfs.h>
#include <varno/irqflags.h>
#include <varno/ksm.h>
#include <varno/list.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/memory_hotplug.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/page-isolation.h>
#include <varno/panic.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>

#include "mm_inline.h"

extern "C" {

// Frames marked poisoned since boot.
constinit atomic_long_t num_poisoned_pages = ATOMIC_LONG_INIT(0);

int sysctl_memory_failure_early_kill = 0;
int sysctl_memory_failure_recovery = 1;

// The poison filter, for testing modules: inert unless enabled.
u32 hwpoison_filter_enable = 0;
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
u64 hwpoison_filter_flags_mask = 0;
u64 hwpoison_filter_flags_value = 0;
u64 hwpoison_filter_memcg = 0;

// The page's flag word as /proc/kpageflags shows it.
u64 stable_page_flags(struct page *page);

} // extern "C"

EXPORT_SYMBOL(num_poisoned_pages);
EXPORT_SYMBOL_GPL(hwpoison_filter_enable);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_major);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_minor);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_mask);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_value);
EXPORT_SYMBOL_GPL(hwpoison_filter_memcg);

namespace {

// Recovery results.
enum mf_result : int { IGNORED = 0, FAILED = 1, DELAYED = 2, RECOVERED = 3 };
constexpr const char *action_name[] = {"Ignored", "Failed", "Delayed", "Recovered"};

const char *result_name(int result) { return action_name[result]; }

// The page-flag masks of the state table.
constexpr unsigned long bit(int flag) { return 1UL << flag; }
constexpr unsigned long RESERVED = bit(PG_reserved);
constexpr unsigned long SLAB = bit(PG_slab);
constexpr unsigned long HEAD = bit(PG_head);
constexpr unsigned long TAIL = bit(PG_tail);
constexpr unsigned long SWAPCACHE = bit(PG_swapcache);
constexpr unsigned long DIRTY = bit(PG_dirty);
constexpr unsigned long MLOCKED = bit(PG_mlocked);
constexpr unsigned long UNEVICTABLE = bit(PG_unevictable);
constexpr unsigned long LRU = bit(PG_lru);
static_assert(RESERVED == 0x400 && SLAB == 0x80 && HEAD == 0x4000 && TAIL == 0x8000);
static_assert((SWAPCACHE | DIRTY) == 0x10010 && (UNEVICTABLE | DIRTY) == 0x100010 &&
	      (MLOCKED | DIRTY) == 0x200010 && (LRU | DIRTY) == 0x30);

bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

int me_kernel(struct page *, unsigned long) { return IGNORED; }

int me_unknown(struct page *, unsigned long pfn)
{
	pr_err("MCE %#lx: Unknown page state\n", pfn);
	return FAILED;
}

// Takes a page off its LRU list for good, dropping the list's reference.
int delete_from_lru_cache(struct page *page)
{
	if (isolate_lru_page(page))
		return -EIO;
	ClearPageActive(page);
	ClearPageUnevictable(page);
	// The isolation's reference.
	put_page(page);
	return 0;
}

int me_pagecache_clean(struct page *page, unsigned long pfn)
{
	delete_from_lru_cache(page);
	if (PageAnon(page))
		return RECOVERED;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return FAILED;
	if (mapping->a_ops->error_remove_page) {
		if (int err = mapping->a_ops->error_remove_page(mapping, page)) {
			pr_info("MCE %#lx: Failed to punch page: %d\n", pfn, err);
			return FAILED;
		}
		if (page_has_private(page) && !try_to_release_page(page, GFP_NOIO)) {
			pr_info("MCE %#lx: failed to release buffers\n", pfn);
			return FAILED;
		}
		return RECOVERED;
	}
	if (invalidate_inode_page(page))
		return RECOVERED;
	pr_info("MCE %#lx: Failed to invalidate\n", pfn);
	return FAILED;
}

int me_pagecache_dirty(struct page *page, unsigned long pfn)
{
	// Later writes and fsyncs of the file report the loss.
	SetPageError(page);
	if (struct address_space *mapping = page_mapping(page))
		mapping_set_error(mapping, EIO);
	return me_pagecache_clean(page, pfn);
}

int me_swapcache_dirty(struct page *page, unsigned long)
{
	// Readers of a shared-memory page then get an I/O error.
	ClearPageDirty(page);
	ClearPageUptodate(page);
	return delete_from_lru_cache(page) ? FAILED : DELAYED;
}

int me_swapcache_clean(struct page *page, unsigned long)
{
	delete_from_swap_cache(page);
	return delete_from_lru_cache(page) ? FAILED : RECOVERED;
}

int me_huge_page(struct page *page, unsigned long)
{
	struct page *hpage = compound_head(page);
	// A free or reserved pool page: out of the pool's free list.
	if (!(page_mapping(hpage) || PageAnon(hpage)))
		return dequeue_hwpoisoned_huge_page(hpage) ? DELAYED : RECOVERED;
	return DELAYED;
}

// One row of the state table: the first whose masked flags equal res.
struct page_state {
	unsigned long mask;
	unsigned long res;
	const char *msg;
	int (*action)(struct page *p, unsigned long pfn);
};

constexpr page_state error_states[] = {
	{RESERVED, RESERVED, "reserved kernel", me_kernel},
	{SLAB, SLAB, "kernel slab", me_kernel},
	{HEAD, HEAD, "huge", me_huge_page},
	{TAIL, TAIL, "huge", me_huge_page},
	{SWAPCACHE | DIRTY, SWAPCACHE | DIRTY, "dirty swapcache", me_swapcache_dirty},
	{SWAPCACHE | DIRTY, SWAPCACHE, "clean swapcache", me_swapcache_clean},
	{MLOCKED | DIRTY, MLOCKED | DIRTY, "dirty mlocked LRU", me_pagecache_dirty},
	{MLOCKED | DIRTY, MLOCKED, "clean mlocked LRU", me_pagecache_clean},
	{UNEVICTABLE | DIRTY, UNEVICTABLE | DIRTY, "dirty unevictable LRU", me_pagecache_dirty},
	{UNEVICTABLE | DIRTY, UNEVICTABLE, "clean unevictable LRU", me_pagecache_clean},
	{LRU | DIRTY, LRU | DIRTY, "dirty LRU", me_pagecache_dirty},
	{LRU | DIRTY, LRU, "clean LRU", me_pagecache_clean},
	{0, 0, "unknown page state", me_unknown},
};
constexpr const page_state *CATCH_ALL = &error_states[sizeof(error_states) / sizeof(error_states[0]) - 1];

const page_state *find_state(unsigned long flags)
{
	const page_state *ps = error_states;
	while ((flags & ps->mask) != ps->res)
		ps++;
	return ps;
}

void action_result(unsigned long pfn, const char *msg, int result)
{
	pr_err("MCE %#lx: %s page recovery: %s\n", pfn, msg, result_name(result));
}

long nr_poison_pages(struct page *hpage)
{
	return PageHuge(hpage) ? (1L << compound_order(hpage)) : 1;
}

bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_count); }

void set_page_hwpoison_huge_page(struct page *hpage)
{
	const unsigned long n = 1UL << compound_order(hpage);
	for (unsigned long i = 0; i < n; i++)
		SetPageHWPoison(hpage + i);
}

void clear_page_hwpoison_huge_page(struct page *hpage)
{
	const unsigned long n = 1UL << compound_order(hpage);
	for (unsigned long i = 0; i < n; i++)
		ClearPageHWPoison(hpage + i);
}

// One task to signal.
struct to_kill {
	struct list_head nd;
	struct task_struct *tsk;
	unsigned long addr;
	char addr_valid;
};

// The thread of tsk's process to tell about the error now, or null.
struct task_struct *find_early_kill_thread(struct task_struct *tsk)
{
	struct task_struct *t = tsk;
	do {
		if ((t->flags & PF_MCE_PROCESS) && (t->flags & PF_MCE_EARLY))
			return t;
	} while_each_thread(tsk, t);
	return nullptr;
}

struct task_struct *task_early_kill(struct task_struct *tsk, bool force_early)
{
	if (!tsk->mm)
		return nullptr;
	if (force_early)
		return tsk;
	if (struct task_struct *t = find_early_kill_thread(tsk))
		return t;
	return sysctl_memory_failure_early_kill ? tsk : nullptr;
}

// Appends tsk with the page's address in vma; the spare entry is used
// first.
void add_to_kill(struct task_struct *tsk, struct page *p, struct vm_area_struct *vma, struct list_head *to_kill,
		 struct to_kill **tkc)
{
	struct to_kill *tk;
	if (*tkc) {
		tk = *tkc;
		*tkc = nullptr;
	} else {
		tk = static_cast<struct to_kill *>(kmalloc(sizeof(struct to_kill), GFP_ATOMIC));
		if (!tk) {
			pr_err("MCE: Out of memory while machine check handling\n");
			return;
		}
	}
	tk->addr = page_address_in_vma(p, vma);
	tk->addr_valid = 1;
	if (tk->addr == static_cast<unsigned long>(-EFAULT)) {
		pr_info("MCE: Unable to find user space address %lx in %s\n", page_to_pfn(p), tsk->comm);
		tk->addr_valid = 0;
	}
	get_task_struct(tsk);
	tk->tsk = tsk;
	list_add_tail(&tk->nd, to_kill);
}

// Calls visit(t) under the task-list lock for each process, with t the
// thread of it that task_early_kill names, skipping those it names none of.
template <typename Visit> static void for_each_early_kill_task(bool force_early, Visit visit)
{
	ReadLockGuard guard(tasklist_lock);
	struct task_struct *tsk;
	for_each_process(tsk) {
		if (struct task_struct *t = task_early_kill(tsk, force_early))
			visit(t);
	}
}

void collect_procs_anon(struct page *page, struct list_head *to_kill, struct to_kill **tkc, bool force_early)
{
	struct anon_vma *av = page_lock_anon_vma_read(page);
	if (!av)
		return;
	const pgoff_t pgoff = page_to_pgoff(page);
	for_each_early_kill_task(force_early, [&](struct task_struct *t) {
		for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, pgoff, pgoff); avc;
		     avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
			struct vm_area_struct *vma = avc->vma;
			if (!page_mapped_in_vma(page, vma))
				continue;
			if (vma->vm_mm == t->mm)
				add_to_kill(t, page, vma, to_kill, tkc);
		}
	});
	page_unlock_anon_vma_read(av);
}

void collect_procs_file(struct page *page, struct list_head *to_kill, struct to_kill **tkc, bool force_early)
{
	struct address_space *mapping = page->mapping;
	const pgoff_t pgoff = page_to_pgoff(page);
	MutexGuard mutex(mapping->i_mmap_mutex);
	for_each_early_kill_task(force_early, [&](struct task_struct *t) {
		struct vm_area_struct *vma;
		// The page need not be mapped there: the task may touch
		// the offset later.
		vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
			if (vma->vm_mm == t->mm)
				add_to_kill(t, page, vma, to_kill, tkc);
		}
	});
}

void collect_procs(struct page *page, struct list_head *tokill, bool force_early)
{
	if (!page->mapping)
		return;
	auto *tk = static_cast<struct to_kill *>(kmalloc(sizeof(struct to_kill), GFP_NOIO));
	if (!tk)
		return;
	if (PageAnon(page))
		collect_procs_anon(page, tokill, &tk, force_early);
	else
		collect_procs_file(page, tokill, &tk, force_early);
	kfree(tk);
}

// The bus-error signal for one task.
int kill_proc(struct task_struct *t, unsigned long addr, int trapno, unsigned long pfn, struct page *page,
	      int flags)
{
	pr_err("MCE %#lx: Killing %s:%d due to hardware memory corruption\n", pfn, t->comm, t->pid);
	struct siginfo si;
	memset(&si, 0, sizeof(si));
	si.si_signo = SIGBUS;
	si.si_errno = 0;
	si.si_addr = reinterpret_cast<void __user *>(addr);
	si.si_addr_lsb = static_cast<short>(compound_order(compound_head(page)) + PAGE_SHIFT);
	(void)trapno;
	int ret;
	if ((flags & MF_ACTION_REQUIRED) && t->mm == current->mm) {
		si.si_code = BUS_MCEERR_AR;
		ret = force_sig_info(SIGBUS, &si, current);
	} else {
		// A signal to a task that may block it: it is advisory.
		si.si_code = BUS_MCEERR_AO;
		ret = send_sig_info(SIGBUS, &si, t);
	}
	if (ret < 0)
		pr_info("MCE: Error sending signal to %s:%d: %d\n", t->comm, t->pid, ret);
	return ret;
}

void kill_procs(struct list_head *to_kill, bool forcekill, int trapno, bool fail, struct page *page,
		unsigned long pfn, int flags)
{
	struct to_kill *tk, *next;
	list_for_each_entry_safe(tk, next, to_kill, nd) {
		if (forcekill) {
			// A task whose address is unknown, or that keeps the
			// page mapped, cannot be told where: it goes.
			if (fail || tk->addr_valid == 0) {
				pr_err("MCE %#lx: forcibly killing %s:%d because of failure to unmap corrupted page\n",
				       pfn, tk->tsk->comm, tk->tsk->pid);
				force_sig(SIGKILL, tk->tsk);
			} else if (kill_proc(tk->tsk, tk->addr, trapno, pfn, page, flags) < 0) {
				pr_err("MCE %#lx: Cannot send advisory machine check signal to %s:%d\n", pfn,
				       tk->tsk->comm, tk->tsk->pid);
			}
		}
		put_task_struct(tk->tsk);
		kfree(tk);
	}
}

// Unmaps the locked page from every process. *hpagep moves to the
// subpage when a transparent huge page was split. False on failure.
bool hwpoison_user_mappings(struct page *p, unsigned long pfn, int trapno, int flags, struct page **hpagep)
{
	struct page *hpage = *hpagep;
	if (PageReserved(p) || PageSlab(p))
		return true;
	if (!(PageLRU(hpage) || PageHuge(p)))
		return true;
	if (!page_mapped(hpage))
		return true;
	if (PageKsm(p)) {
		pr_err("MCE %#lx: can't handle KSM pages.\n", pfn);
		return false;
	}
	auto ttu = static_cast<enum ttu_flags>(TTU_UNMAP | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
	static_assert((TTU_UNMAP | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS) == 769);
	if (PageSwapCache(p)) {
		pr_err("MCE %#lx: keeping poisoned page in swap cache\n", pfn);
		ttu = static_cast<enum ttu_flags>(ttu | TTU_IGNORE_HWPOISON);
	}
	// A clean page that can be read back again is dropped without
	// signalling anyone.
	struct address_space *mapping = page_mapping(hpage);
	bool kill = true;
	if (!(flags & MF_MUST_KILL) && !PageDirty(hpage) && mapping && mapping_cap_writeback_dirty(mapping)) {
		if (page_mkclean(hpage)) {
			SetPageDirty(hpage);
		} else {
			kill = false;
			ttu = static_cast<enum ttu_flags>(ttu | TTU_IGNORE_HWPOISON);
			pr_info("MCE %#lx: corrupted page was clean: dropped without side effects\n", pfn);
		}
	}
	// An anonymous transparent huge page is split first: the poison must
	// stay on the one subpage.
	if (!PageHuge(hpage) && PageTransHuge(hpage)) {
		if (!PageAnon(hpage) || split_huge_page(hpage)) {
			pr_info("MCE %#lx: failed to split THP\n", pfn);
			return false;
		}
		if (hpage != p) {
			if (!(flags & MF_COUNT_INCREASED)) {
				put_page(hpage);
				get_page(p);
			}
			lock_page(p);
			unlock_page(hpage);
			*hpagep = p;
			hpage = p;
		}
	}
	LIST_HEAD(tokill);
	if (kill)
		collect_procs(hpage, &tokill, flags & MF_ACTION_REQUIRED);
	const int ret = try_to_unmap(hpage, ttu);
	if (ret != RMAP_SUCCESS)
		pr_err("MCE %#lx: failed to unmap page (mapcount=%d)\n", pfn, page_mapcount(hpage));
	const bool forcekill = PageDirty(hpage) || (flags & MF_MUST_KILL);
	kill_procs(&tokill, forcekill, trapno, ret != RMAP_SUCCESS, p, pfn, flags);
	return ret == RMAP_SUCCESS;
}

int page_action(const page_state *ps, struct page *p, unsigned long pfn)
{
	const int result = ps->action(p, pfn);
	action_result(pfn, ps->msg, result);
	int count = page_count(p) - 1;
	if (ps->action == me_swapcache_dirty && result == DELAYED)
		count--;
	int final_result = result;
	if (count != 0) {
		pr_err("MCE %#lx: %s page still referenced by %d users\n", pfn, ps->msg, count);
		final_result = FAILED;
	}
	return (final_result == RECOVERED || final_result == DELAYED) ? 0 : -EBUSY;
}

// Tries to get the page onto an LRU list or freed.
void shake_page_impl(struct page *p, int access)
{
	if (!PageSlab(p)) {
		lru_add_drain_all();
		if (PageLRU(p) || is_free_buddy_page(p))
			return;
		drain_all_pages();
		if (PageLRU(p) || is_free_buddy_page(p))
			return;
	}
	if (access) {
		unsigned long nr;
		do {
			struct shrink_control shrink = {};
			shrink.gfp_mask = GFP_KERNEL;
			shrink.nr_to_scan = 1000;
			shrink.nid = page_to_nid(p);
			node_set(shrink.nid, shrink.nodes_to_scan);
			nr = shrink_slab(&shrink, 1000, 1000);
			if (page_count(p) == 1)
				break;
		} while (nr > 10);
	}
}

} // namespace

extern "C" void shake_page(struct page *p, int access) { shake_page_impl(p, access); }

extern "C" int hwpoison_filter(struct page *p)
{
	if (!hwpoison_filter_enable)
		return 0;
	if (hwpoison_filter_dev_major != ~0U || hwpoison_filter_dev_minor != ~0U) {
		if (PageSlab(p))
			return -EINVAL;
		struct address_space *mapping = page_mapping(p);
		if (!mapping || !mapping->host)
			return -EINVAL;
		const dev_t dev = mapping->host->i_sb->s_dev;
		if (hwpoison_filter_dev_major != ~0U && hwpoison_filter_dev_major != (dev >> 20))
			return -EINVAL;
		if (hwpoison_filter_dev_minor != ~0U && hwpoison_filter_dev_minor != (dev & ((1U << 20) - 1)))
			return -EINVAL;
	}
	if (hwpoison_filter_flags_mask &&
	    (stable_page_flags(p) & hwpoison_filter_flags_mask) != hwpoison_filter_flags_value)
		return -EINVAL;
	if (hwpoison_filter_memcg) {
		struct mem_cgroup *memcg = try_get_mem_cgroup_from_page(p);
		if (!memcg)
			return -EINVAL;
		const struct kernfs_node *kn = memcg->css.cgroup->kn;
		const u64 ino = kn ? kn->ino : 0;
		css_put(&memcg->css);
		if (ino != hwpoison_filter_memcg)
			return -EINVAL;
	}
	return 0;
}

extern "C" int memory_failure(unsigned long pfn, int trapno, int flags)
{
	if (!sysctl_memory_failure_recovery)
		panic("Memory failure from trap %d on page %lx", trapno, pfn);
	// First, before any page record is read: a frame past the memory map
	// has none.
	if (!pfn_valid(pfn)) {
		pr_err("MCE %#lx: memory outside kernel control\n", pfn);
		return -ENXIO;
	}
	struct page *p = pfn_to_page(pfn);
	struct page *hpage = compound_head(p);
	if (test_and_set_bit(PG_hwpoison, &p->flags)) {
		pr_err("MCE %#lx: already hardware poisoned\n", pfn);
		if (flags & MF_COUNT_INCREASED)
			put_page(p);
		return 0;
	}
	const long nr_pages = nr_poison_pages(hpage);
	atomic_long_add(nr_pages, &num_poisoned_pages);

	if (!(flags & MF_COUNT_INCREASED) && !get_page_unless_zero(hpage)) {
		if (is_free_buddy_page(p)) {
			action_result(pfn, "free buddy", DELAYED);
			return 0;
		}
		if (PageHuge(hpage)) {
			lock_page(hpage);
			if (PageHWPoison(hpage)) {
				if ((hwpoison_filter(p) && test_and_clear_bit(PG_hwpoison, &p->flags)) || (p != hpage && test_and_set_bit(PG_hwpoison, &hpage->flags))) {
					atomic_long_sub(nr_pages, &num_poisoned_pages);
					unlock_page(hpage);
					return 0;
				}
			}
			set_page_hwpoison_huge_page(hpage);
			const int res = dequeue_hwpoisoned_huge_page(hpage);
			action_result(pfn, "free huge", res ? IGNORED : DELAYED);
			unlock_page(hpage);
			return res;
		}
		action_result(pfn, "high order kernel", IGNORED);
		return -EBUSY;
	}

	if (!PageHuge(p) && !PageTail(p)) {
		if (!PageLRU(p))
			shake_page_impl(p, 0);
		if (!PageLRU(p) && is_free_buddy_page(p)) {
			action_result(pfn, (flags & MF_COUNT_INCREASED) ? "free buddy" : "free buddy, 2nd try", DELAYED);
			return 0;
		}
	}

	lock_page(hpage);
	const unsigned long page_flags = p->flags;
	// Unlocks the head and drops the reference taken above.
	auto release = [&](struct page *page) {
		unlock_page(page);
		put_page(page);
	};
	if (!PageHWPoison(p)) {
		pr_err("MCE %#lx: just unpoisoned\n", pfn);
		atomic_long_sub(nr_pages, &num_poisoned_pages);
		release(hpage);
		return 0;
	}
	if (hwpoison_filter(p)) {
		if (test_and_clear_bit(PG_hwpoison, &p->flags))
			atomic_long_sub(nr_pages, &num_poisoned_pages);
		release(hpage);
		return 0;
	}

	if (PageHuge(p) || PageTail(p) || PageLRU(p)) {
		if (PageHuge(p) && PageTail(p) && test_and_set_bit(PG_hwpoison, &hpage->flags)) {
			action_result(pfn, "hugepage already hardware poisoned", IGNORED);
			release(hpage);
			return 0;
		}
		if (PageHuge(p))
			set_page_hwpoison_huge_page(hpage);
		wait_on_page_writeback(p);
		if (!hwpoison_user_mappings(p, pfn, trapno, flags, &hpage)) {
			action_result(pfn, "unmapping failed", IGNORED);
			unlock_page(hpage);
			return -EBUSY;
		}
		if (PageLRU(p) && !PageSwapCache(p) && p->mapping == nullptr) {
			action_result(pfn, "already truncated LRU", IGNORED);
			unlock_page(hpage);
			return -EBUSY;
		}
	}

	const page_state *ps = find_state(p->flags);
	if (ps == CATCH_ALL)
		ps = find_state(page_flags | (p->flags & DIRTY));
	const int res = page_action(ps, p, pfn);
	// The reference stays: it keeps the frame out of use.
	unlock_page(hpage);
	return res;
}

// The queue of reports from contexts that cannot handle them at once.
namespace {

constexpr unsigned int MEMORY_FAILURE_FIFO_SIZE = 16;

struct memory_failure_entry {
	unsigned long pfn;
	int trapno;
	int flags;
};

// A 16-entry ring; its lock is taken with interrupts saved, so that
// interrupt-level reporters can queue.
struct memory_failure_cpu {
	memory_failure_entry fifo[MEMORY_FAILURE_FIFO_SIZE];
	unsigned int head; // lock
	unsigned int count; // lock
	spinlock_t lock;
	struct work_struct work;
};

DEFINE_PER_CPU(struct memory_failure_cpu, memory_failure_cpu);

bool fifo_get(struct memory_failure_cpu *mf, memory_failure_entry *entry)
{
	SpinLockIrqSaveGuard guard(mf->lock);
	if (!mf->count)
		return false;
	*entry = mf->fifo[mf->head];
	mf->head = (mf->head + 1) % MEMORY_FAILURE_FIFO_SIZE;
	mf->count--;
	return true;
}

void memory_failure_work_func(struct work_struct *work)
{
	auto *mf = container_of(work, struct memory_failure_cpu, work);
	memory_failure_entry entry;
	while (fifo_get(mf, &entry)) {
		// A queued frame number comes from firmware: soft offline takes
		// a page record, so a frame without one is refused here, as
		// hard offline refuses it.
		if ((entry.flags & MF_SOFT_OFFLINE) && !pfn_valid(entry.pfn))
			pr_err("MCE %#lx: memory outside kernel control\n", entry.pfn);
		else if (entry.flags & MF_SOFT_OFFLINE)
			soft_offline_page(pfn_to_page(entry.pfn), entry.flags);
		else
			memory_failure(entry.pfn, entry.trapno, entry.flags);
	}
}

int __init memory_failure_init()
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct memory_failure_cpu *mf = &per_cpu(memory_failure_cpu, cpu);
		spin_lock_init(&mf->lock);
		mf->head = mf->count = 0;
		INIT_WORK(&mf->work, memory_failure_work_func);
	}
	return 0;
}

} // namespace

core_initcall(memory_failure_init);

extern "C" void memory_failure_queue(unsigned long pfn, int trapno, int flags)
{
	IrqSaveGuard irqs;
	struct memory_failure_cpu *mf = this_cpu_ptr(&memory_failure_cpu);
	SpinLockGuard guard(mf->lock);
	if (mf->count == MEMORY_FAILURE_FIFO_SIZE) {
		pr_err("Memory failure: buffer overflow when queuing memory failure at %#lx\n", pfn);
		return;
	}
	mf->fifo[(mf->head + mf->count) % MEMORY_FAILURE_FIFO_SIZE] = {pfn, trapno, flags};
	mf->count++;
	schedule_work_on(smp_processor_id(), &mf->work);
}

extern "C" int unpoison_memory(unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return -ENXIO;
	struct page *p = pfn_to_page(pfn);
	struct page *page = compound_head(p);
	if (!PageHWPoison(p)) {
		pr_info("MCE: Page was already unpoisoned %#lx\n", pfn);
		return 0;
	}
	// A huge page being handled now keeps its poison.
	if (!PageHuge(page) && PageTransHuge(page)) {
		pr_info("MCE: Memory failure is now running on %#lx\n", pfn);
		return 0;
	}
	const long nr_pages = nr_poison_pages(page);
	if (!get_page_unless_zero(page)) {
		// A free huge page was poisoned while the pool still holds it:
		// the handler is running on it.
		if (PageHuge(page)) {
			pr_info("MCE: Memory failure is now running on free hugepage %#lx\n", pfn);
			return 0;
		}
		if (test_and_clear_bit(PG_hwpoison, &p->flags))
			atomic_long_dec(&num_poisoned_pages);
		pr_info("MCE: Software-unpoisoned free page %#lx\n", pfn);
		return 0;
	}
	lock_page(page);
	bool freeit = false;
	if (test_and_clear_bit(PG_hwpoison, &page->flags)) {
		pr_info("MCE: Software-unpoisoned page %#lx\n", pfn);
		atomic_long_sub(nr_pages, &num_poisoned_pages);
		freeit = true;
		if (PageHuge(page))
			clear_page_hwpoison_huge_page(page);
	}
	unlock_page(page);
	put_page(page);
	// The reference hard offline kept goes too.
	if (freeit && !(pfn == zero_pfn && page_count(p) == 1))
		put_page(page);
	return 0;
}

// Soft offline: move the contents away, then retire the frame.
namespace {

struct page *new_page(struct page *p, unsigned long, int **)
{
	const int nid = page_to_nid(p);
	if (PageHuge(p))
		return alloc_huge_page_node(size_to_hstate(PAGE_SIZE << compound_order(compound_head(p))), nid);
	return alloc_pages_node(nid, gfp_t(GFP_HIGHUSER_MOVABLE) | gfp_t(GFP_THISNODE), 0);
}

// Takes a reference unless the page is free: 1 in use, 0 free, or an
// error.
int __get_any_page(struct page *p, unsigned long pfn, int flags)
{
	if (flags & MF_COUNT_INCREASED)
		return 1;
	if (get_page_unless_zero(compound_head(p)))
		return 1;
	if (PageHuge(p)) {
		pr_info("%s: %#lx free huge page\n", "__get_any_page", pfn);
		return 0;
	}
	if (is_free_buddy_page(p)) {
		pr_info("%s: %#lx free buddy page\n", "__get_any_page", pfn);
		return 0;
	}
	pr_info("%s: %#lx: unknown zero refcount page type %lx\n", "__get_any_page", pfn, p->flags);
	return -EIO;
}

int get_any_page(struct page *page, unsigned long pfn, int flags)
{
	int ret = __get_any_page(page, pfn, flags);
	if (ret == 1 && !PageHuge(page) && !PageLRU(page)) {
		put_page(page);
		shake_page_impl(page, 1);
		ret = __get_any_page(page, pfn, 0);
		if (ret > 0 && !PageLRU(page)) {
			put_page(page);
			pr_info("soft_offline: %#lx: unknown non LRU page type %lx\n", pfn, page->flags);
			return -EIO;
		}
	}
	return ret;
}

int soft_offline_huge_page(struct page *page, int flags)
{
	const unsigned long pfn = page_to_pfn(page);
	struct page *hpage = compound_head(page);
	lock_page(hpage);
	if (PageHWPoison(hpage)) {
		unlock_page(hpage);
		put_page(hpage);
		pr_info("soft offline: %#lx hugepage already poisoned\n", pfn);
		return -EBUSY;
	}
	unlock_page(hpage);
	LIST_HEAD(pagelist);
	// The private list holds its own reference.
	isolate_huge_page(hpage, &pagelist);
	put_page(hpage);
	int ret = migrate_pages(&pagelist, new_page, nullptr, static_cast<unsigned long>(flags), MIGRATE_SYNC,
				MR_MEMORY_FAILURE);
	if (ret) {
		pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
		putback_movable_pages(&pagelist);
		if (ret > 0)
			ret = -EIO;
		return ret;
	}
	set_page_hwpoison_huge_page(hpage);
	dequeue_hwpoisoned_huge_page(hpage);
	atomic_long_add(1L << compound_order(hpage), &num_poisoned_pages);
	return 0;
}

// Marks a frame whose contents went elsewhere. A frame someone still
// holds gets a reference of the poison's own, as hard offline keeps one:
// it is never freed, and unpoison drops that reference again. A free
// frame is caught by the allocator.
void retire_frame(struct page *page)
{
	(void)get_page_unless_zero(page);
	SetPageHWPoison(page);
	atomic_long_inc(&num_poisoned_pages);
}

int __soft_offline_page(struct page *page, int flags)
{
	const unsigned long pfn = page_to_pfn(page);
	lock_page(page);
	wait_on_page_writeback(page);
	if (PageHWPoison(page)) {
		unlock_page(page);
		put_page(page);
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		return -EBUSY;
	}
	// A clean page-cache page is simply dropped.
	const int invalidated = page_mapping(page) && !page_mapped(page) ? invalidate_inode_page(page) : 0;
	unlock_page(page);
	if (invalidated) {
		put_page(page);
		pr_info("soft_offline: %#lx: invalidated\n", pfn);
		retire_frame(page);
		return 0;
	}
	int ret = isolate_lru_page(page);
	// The isolation holds its own reference now.
	put_page(page);
	if (ret) {
		pr_info("soft offline: %#lx: isolation failed: %d, page count %d, type %lx\n", pfn, ret,
			page_count(page), page->flags);
		return ret;
	}
	LIST_HEAD(pagelist);
	inc_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
	list_add(&page->lru, &pagelist);
	ret = migrate_pages(&pagelist, new_page, nullptr, static_cast<unsigned long>(flags), MIGRATE_SYNC,
			    MR_MEMORY_FAILURE);
	if (ret) {
		if (!list_empty(&pagelist)) {
			list_del(&page->lru);
			dec_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
			putback_lru_page(page);
		}
		pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
		if (ret > 0)
			ret = -EIO;
		return ret;
	}
	// The old frame is free once the per-CPU batches and free lists give
	// it back; it is retired either way.
	if (!is_free_buddy_page(page)) {
		lru_add_drain_all();
		drain_all_pages();
	}
	if (!is_free_buddy_page(page))
		pr_info("soft offline: %#lx: page leaked\n", pfn);
	retire_frame(page);
	return 0;
}

} // namespace

extern "C" int soft_offline_page(struct page *page, int flags)
{
	const unsigned long pfn = page_to_pfn(page);
	struct page *hpage = compound_head(page);
	if (PageHWPoison(page)) {
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		if (flags & MF_COUNT_INCREASED)
			put_page(page);
		return -EBUSY;
	}
	if (!PageHuge(page) && PageTransHuge(hpage)) {
		if (!PageAnon(hpage) || split_huge_page(hpage)) {
			pr_info("soft offline: %#lx: failed to split THP\n", pfn);
			if (flags & MF_COUNT_INCREASED)
				put_page(page);
			return -EBUSY;
		}
	}
	int ret;
	{
		// The block cannot go offline (and its isolation be undone)
		// between isolating it and taking the reference.
		OnlineMemsGuard readers;
		// A freed page of the block is not handed out again meanwhile.
		if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
			set_migratetype_isolate(page, true);
		ret = get_any_page(page, pfn, flags);
	}
	if (ret > 0) {
		ret = PageHuge(page) ? soft_offline_huge_page(page, flags) : __soft_offline_page(page, flags);
	} else if (ret == 0) {
		if (PageHuge(page)) {
			set_page_hwpoison_huge_page(hpage);
			dequeue_hwpoisoned_huge_page(hpage);
			atomic_long_add(1L << compound_order(hpage), &num_poisoned_pages);
		} else {
			SetPageHWPoison(page);
			atomic_long_inc(&num_poisoned_pages);
		}
	}
	unset_migratetype_isolate(page, MIGRATE_MOVABLE);
	return ret;
}
