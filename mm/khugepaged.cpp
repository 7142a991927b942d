// khugepaged: the kernel thread that walks the address spaces registered
// with it and replaces each eligible 2 MiB range of small anonymous pages
// by one new transparent huge page, copying the contents.
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varno/bitops.h>
#include <varno/err.h>
#include <varno/freezer.h>
#include <varno/hash.h>
#include <varno/huge_mm.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/wait.h>

#include "internal.h"

// One registered address space.
struct mm_slot {
	struct hlist_node hash;
	struct list_head mm_node;
	struct mm_struct *mm;
};
static_assert(sizeof(struct mm_slot) == 40);

extern "C" {

unsigned int khugepaged_pages_to_scan = HPAGE_PMD_NR * 8;
unsigned int khugepaged_scan_sleep_millisecs = 10000;
unsigned int khugepaged_alloc_sleep_millisecs = 60000;
unsigned int khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
unsigned int khugepaged_pages_collapsed;
unsigned int khugepaged_full_scans;
DEFINE_MUTEX(khugepaged_mutex);
DECLARE_WAIT_QUEUE_HEAD(khugepaged_wait);
struct kmem_cache *mm_slot_cache;

} // extern "C"

namespace {

// The scan cursor: the registered address spaces in order, the one being
// scanned and where in it.
struct khugepaged_scan {
	struct list_head mm_head;
	struct mm_slot *mm_slot;
	unsigned long address;
};

constexpr unsigned int MM_SLOTS_HASH_BITS = 10;

struct hlist_head mm_slots_hash[1U << MM_SLOTS_HASH_BITS];
struct khugepaged_scan khugepaged_scan = {LIST_HEAD_INIT(khugepaged_scan.mm_head), nullptr, 0};
DEFINE_SPINLOCK(khugepaged_mm_lock);
struct task_struct *khugepaged_thread;
int khugepaged_node_load[MAX_NUMNODES];
int last_khugepaged_target_node = -1;

// The mark a pass keeps after a failed huge-page allocation.
struct page *const HPAGE_ALLOC_FAILED = reinterpret_cast<struct page *>(-ENOMEM);

unsigned int mm_slot_hash(const struct mm_struct *mm)
{
	return static_cast<unsigned int>(hash_ptr(mm, MM_SLOTS_HASH_BITS));
}

struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct mm_slot *slot;
	hlist_for_each_entry(slot, &mm_slots_hash[mm_slot_hash(mm)], hash)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

bool khugepaged_test_exit(struct mm_struct *mm)
{
	return atomic_read(&mm->mm_users) == 0;
}

bool khugepaged_has_work()
{
	return !list_empty(&khugepaged_scan.mm_head) && khugepaged_enabled();
}

bool khugepaged_wait_event()
{
	return !list_empty(&khugepaged_scan.mm_head) || kthread_should_stop();
}

// Frees the slot of an address space that has no users left. The
// khugepaged_mm_lock is held.
void collect_mm_slot(struct mm_slot *slot)
{
	struct mm_struct *mm = slot->mm;
	if (!khugepaged_test_exit(mm))
		return;
	hlist_del(&slot->hash);
	list_del(&slot->mm_node);
	kmem_cache_free(mm_slot_cache, slot);
	mmdrop(mm);
}

// Sleeps ms milliseconds, ended early only by a stop request.
void sleep_unless_stopped(unsigned int ms)
{
	const unsigned long deadline = jiffies + msecs_to_jiffies(ms);
	while (!kthread_should_stop() && time_before(jiffies, deadline)) {
		(void)wait_event_interruptible_timeout(khugepaged_wait, kthread_should_stop(),
							static_cast<long>(deadline - jiffies));
		try_to_freeze();
	}
}

int khugepaged_find_target_node()
{
	int target = 0, max_value = 0;
	for (int nid = 0; nid < MAX_NUMNODES; nid++)
		if (khugepaged_node_load[nid] > max_value) {
			max_value = khugepaged_node_load[nid];
			target = nid;
		}
	if (target <= last_khugepaged_target_node)
		for (int nid = last_khugepaged_target_node + 1; nid < MAX_NUMNODES; nid++)
			if (max_value == khugepaged_node_load[nid]) {
				target = nid;
				break;
			}
	last_khugepaged_target_node = target;
	return target;
}

// A PTE that a collapse may take: present and writable. Gives the page
// when it is also normal, else null.
struct page *collapsible_page(struct vm_area_struct *vma, unsigned long address, pte_t pteval)
{
	if (!pte_present(pteval) || !pte_write(pteval))
		return nullptr;
	return vm_normal_page(vma, address, pteval);
}

bool page_young_in(struct mm_struct *mm, unsigned long address, pte_t pteval, struct page *page)
{
	return pte_young(pteval) || PageReferenced(page) || mmu_notifier_test_young(mm, address);
}

void release_isolated(struct page **pages, int count)
{
	while (count-- > 0) {
		struct page *page = pages[count];
		dec_zone_page_state(page, NR_ISOLATED_ANON);
		unlock_page(page);
		putback_lru_page(page);
	}
}

// Isolates the range's 512 pages under the PTE lock; false (with every
// page released) when one disqualifies the range.
bool __collapse_huge_page_isolate(struct vm_area_struct *vma, unsigned long address, pte_t *pte,
				  struct page **isolated)
{
	int none = 0, count = 0;
	bool referenced = false;
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++, address += PAGE_SIZE) {
		const pte_t pteval = pte[i];
		if (pte_none(pteval)) {
			if (++none > static_cast<int>(READ_ONCE(khugepaged_max_ptes_none)))
				goto fail;
			continue;
		}
		struct page *page = collapsible_page(vma, address, pteval);
		if (!page || page_count(page) != 1 || !trylock_page(page))
			goto fail;
		if (isolate_lru_page(page)) {
			unlock_page(page);
			goto fail;
		}
		inc_zone_page_state(page, NR_ISOLATED_ANON);
		isolated[count++] = page;
		referenced |= page_young_in(vma->vm_mm, address, pteval, page);
	}
	if (referenced)
		return true;
fail:
	release_isolated(isolated, count);
	return false;
}

// Copies the isolated pages into the new huge page and frees them; the
// PTEs are cleared as it goes.
void __collapse_huge_page_copy(pte_t *pte, struct page *new_page, struct vm_area_struct *vma,
			       unsigned long address, spinlock_t *ptl)
{
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++, address += PAGE_SIZE) {
		const pte_t pteval = pte[i];
		void *dst = page_address(new_page + i);
		if (pte_none(pteval)) {
			clear_page(dst);
			add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
			continue;
		}
		struct page *src = vm_normal_page(vma, address, pteval);
		BUG_ON(page_mapcount(src) != 1);
		copy_page(dst, page_address(src));
		dec_zone_page_state(src, NR_ISOLATED_ANON);
		unlock_page(src);
		putback_lru_page(src);
		{
			SpinLockGuard guard(*ptl);
			pte_clear(vma->vm_mm, address, &pte[i]);
			page_remove_rmap(src);
		}
		free_page_and_swap_cache(src);
	}
}

// Replaces the range at address by a new huge page. Entered with mmap_sem
// held for read; returns with it released.
void collapse_huge_page(struct mm_struct *mm, unsigned long address, struct page **hpage,
			struct vm_area_struct *vma, int node)
{
	const gfp_t gfp = alloc_hugepage_gfpmask(thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG),
						 GFP_OTHER_NODE);
	struct page *new_page = alloc_pages_node(node, gfp, HPAGE_PMD_ORDER);
	up_read(&mm->mmap_sem);
	if (unlikely(!new_page)) {
		count_vm_event(THP_COLLAPSE_ALLOC_FAILED);
		*hpage = HPAGE_ALLOC_FAILED;
		return;
	}
	count_vm_event(THP_COLLAPSE_ALLOC);
	*hpage = new_page;
	if (unlikely(mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL)))
		return;

	WriteSemGuard mmap_guard(mm->mmap_sem);
	const auto abandon = [&] { mem_cgroup_uncharge_page(new_page); };
	if (unlikely(khugepaged_test_exit(mm))) {
		abandon();
		return;
	}
	vma = find_vma(mm, address);
	if (!vma) {
		abandon();
		return;
	}
	const unsigned long hstart = (vma->vm_start + ~HPAGE_PMD_MASK) & HPAGE_PMD_MASK;
	const unsigned long hend = vma->vm_end & HPAGE_PMD_MASK;
	if (address < hstart || address + HPAGE_PMD_SIZE > hend || !hugepage_vma_check(vma)) {
		abandon();
		return;
	}
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd) {
		abandon();
		return;
	}

	anon_vma_lock_write(vma->anon_vma);
	mmu_notifier_invalidate_range_start(mm, address, address + HPAGE_PMD_SIZE);
	pmd_t old_pmd;
	{
		// No fault and no lock-free walker reaches the PTEs after this.
		SpinLockGuard guard(*pmd_lockptr(mm, pmd));
		old_pmd = pmdp_clear_flush(vma, address, pmd);
	}
	mmu_notifier_invalidate_range_end(mm, address, address + HPAGE_PMD_SIZE);

	struct page *pgtable = pmd_page(old_pmd);
	pte_t *pte = static_cast<pte_t *>(page_address(pgtable));
	spinlock_t *pte_ptl = &pgtable->ptl;
	bool ok = false;
	if (auto *isolated = static_cast<struct page **>(kmalloc(sizeof(struct page *) * HPAGE_PMD_NR, GFP_KERNEL))) {
		{
			SpinLockGuard guard(*pte_ptl);
			ok = __collapse_huge_page_isolate(vma, address, pte, isolated);
		}
		kfree(isolated);
	}
	if (unlikely(!ok)) {
		{
			SpinLockGuard guard(*pmd_lockptr(mm, pmd));
			BUG_ON(!pmd_none(*pmd));
			pmd_populate(mm, pmd, pgtable);
		}
		anon_vma_unlock_write(vma->anon_vma);
		abandon();
		return;
	}
	// Every page is isolated and locked: reverse-map walks no longer
	// reach them.
	anon_vma_unlock_write(vma->anon_vma);

	__collapse_huge_page_copy(pte, new_page, vma, address, pte_ptl);
	__SetPageUptodate(new_page);
	pmd_t entry = maybe_pmd_mkwrite(pmd_mkdirty_soft(mk_huge_pmd(new_page, vma->vm_page_prot)), vma);
	smp_wmb();
	{
		SpinLockGuard guard(*pmd_lockptr(mm, pmd));
		BUG_ON(!pmd_none(*pmd));
		page_add_new_anon_rmap(new_page, vma, address);
		pgtable_trans_huge_deposit(mm, pmd, pgtable);
		set_pmd(pmd, entry);
	}
	*hpage = nullptr;
	khugepaged_pages_collapsed++;
}

} // namespace

// Looks at one range; collapses it (releasing mmap_sem) when every PTE
// qualifies. 1 when it collapsed.
extern "C" int khugepaged_scan_pmd(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			struct page **hpage)
{
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return 0;
	memset(khugepaged_node_load, 0, sizeof(khugepaged_node_load));
	int none = 0;
	bool referenced = false, ok = true;
	{
		spinlock_t *ptl;
		pte_t *first = pte_offset_map_lock(mm, pmd, address, &ptl);
		pte_t *pte = first;
		unsigned long addr = address;
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++, pte++, addr += PAGE_SIZE) {
			const pte_t pteval = *pte;
			if (pte_none(pteval)) {
				if (++none > static_cast<int>(READ_ONCE(khugepaged_max_ptes_none))) {
					ok = false;
					break;
				}
				continue;
			}
			struct page *page = collapsible_page(vma, addr, pteval);
			if (!page) {
				ok = false;
				break;
			}
			khugepaged_node_load[page_to_nid(page)]++;
			if (!PageLRU(page) || PageLocked(page) || !PageAnon(page) || page_count(page) != 1) {
				ok = false;
				break;
			}
			referenced |= page_young_in(mm, addr, pteval, page);
		}
		pte_unmap_unlock(first, ptl);
	}
	if (!ok || !referenced)
		return 0;
	collapse_huge_page(mm, address, hpage, vma, khugepaged_find_target_node());
	return 1;
}

namespace {

// Scans the cursor's address space for up to pages small pages. Entered
// with khugepaged_mm_lock held; returns with it held.
unsigned int khugepaged_scan_mm_slot(unsigned int pages, struct page **hpage)
{
	struct mm_slot *slot;
	if (khugepaged_scan.mm_slot) {
		slot = khugepaged_scan.mm_slot;
	} else {
		slot = list_first_entry(&khugepaged_scan.mm_head, struct mm_slot, mm_node);
		khugepaged_scan.address = 0;
		khugepaged_scan.mm_slot = slot;
	}
	spin_unlock(&khugepaged_mm_lock);

	struct mm_struct *mm = slot->mm;
	down_read(&mm->mmap_sem);
	bool sem_held = true;
	struct vm_area_struct *vma =
		unlikely(khugepaged_test_exit(mm)) ? nullptr : find_vma(mm, khugepaged_scan.address);
	unsigned int progress = 1;
	for (; vma; vma = vma->vm_next) {
		cond_resched();
		if (unlikely(khugepaged_test_exit(mm))) {
			progress++;
			break;
		}
		const unsigned long hstart = (vma->vm_start + ~HPAGE_PMD_MASK) & HPAGE_PMD_MASK;
		const unsigned long hend = vma->vm_end & HPAGE_PMD_MASK;
		if (!hugepage_vma_check(vma) || hstart >= hend || khugepaged_scan.address > hend) {
			progress++;
			continue;
		}
		if (khugepaged_scan.address < hstart)
			khugepaged_scan.address = hstart;
		bool stop = false;
		while (khugepaged_scan.address < hend) {
			cond_resched();
			if (unlikely(khugepaged_test_exit(mm))) {
				stop = true;
				break;
			}
			const int collapsed = khugepaged_scan_pmd(mm, vma, khugepaged_scan.address, hpage);
			khugepaged_scan.address += HPAGE_PMD_SIZE;
			progress += HPAGE_PMD_NR;
			if (collapsed) {
				// mmap_sem was released by the collapse.
				sem_held = false;
				stop = true;
				break;
			}
			if (progress >= pages) {
				stop = true;
				break;
			}
		}
		if (stop)
			break;
	}
	const bool walked_to_end = sem_held && !vma;
	if (sem_held)
		up_read(&mm->mmap_sem);

	// Handed back to the caller held.
	spin_lock(&khugepaged_mm_lock);
	BUG_ON(khugepaged_scan.mm_slot != slot);
	if (khugepaged_test_exit(mm) || walked_to_end) {
		if (slot->mm_node.next != &khugepaged_scan.mm_head) {
			khugepaged_scan.mm_slot = list_entry(slot->mm_node.next, struct mm_slot, mm_node);
			khugepaged_scan.address = 0;
		} else {
			khugepaged_scan.mm_slot = nullptr;
			khugepaged_full_scans++;
		}
		collect_mm_slot(slot);
	}
	return progress;
}

void khugepaged_do_scan()
{
	struct page *hpage = nullptr;
	unsigned int progress = 0, pass_through_head = 0;
	const unsigned int pages = READ_ONCE(khugepaged_pages_to_scan);
	bool wait = true;
	while (progress < pages) {
		if (hpage == HPAGE_ALLOC_FAILED) {
			if (!wait)
				break;
			wait = false;
			hpage = nullptr;
			sleep_unless_stopped(READ_ONCE(khugepaged_alloc_sleep_millisecs));
		} else if (hpage) {
			put_page(hpage);
			hpage = nullptr;
		}
		cond_resched();
		if (unlikely(kthread_should_stop() || freezing(current)))
			break;
		SpinLockGuard guard(khugepaged_mm_lock);
		if (!khugepaged_scan.mm_slot)
			pass_through_head++;
		if (khugepaged_has_work() && pass_through_head < 2)
			progress += khugepaged_scan_mm_slot(pages - progress, &hpage);
		else
			progress = pages;
	}
	if (hpage && hpage != HPAGE_ALLOC_FAILED)
		put_page(hpage);
}

void khugepaged_wait_work()
{
	try_to_freeze();
	if (khugepaged_has_work()) {
		const unsigned int ms = READ_ONCE(khugepaged_scan_sleep_millisecs);
		if (!ms)
			return;
		sleep_unless_stopped(ms);
		return;
	}
	if (khugepaged_enabled())
		(void)wait_event_freezable(khugepaged_wait, khugepaged_wait_event());
}

int khugepaged(void *)
{
	set_freezable();
	set_user_nice(current, 19);
	while (!kthread_should_stop()) {
		khugepaged_do_scan();
		khugepaged_wait_work();
	}
	SpinLockGuard guard(khugepaged_mm_lock);
	struct mm_slot *slot = khugepaged_scan.mm_slot;
	khugepaged_scan.mm_slot = nullptr;
	if (slot)
		collect_mm_slot(slot);
	return 0;
}

} // namespace

extern "C" {

int start_khugepaged(void)
{
	int err = 0;
	if (khugepaged_enabled()) {
		if (!khugepaged_thread) {
			struct task_struct *thread = kthread_run(khugepaged, nullptr, "khugepaged");
			if (IS_ERR(thread)) {
				pr_err("huge_memory: khugepaged: kthread_run(khugepaged) failed\n");
				err = static_cast<int>(PTR_ERR(thread));
			} else {
				khugepaged_thread = thread;
			}
		}
		if (!list_empty(&khugepaged_scan.mm_head))
			wake_up_interruptible(&khugepaged_wait);
		set_recommended_min_free_kbytes();
	} else if (khugepaged_thread) {
		kthread_stop(khugepaged_thread);
		khugepaged_thread = nullptr;
	}
	return err;
}

int __khugepaged_enter(struct mm_struct *mm)
{
	if (!mm_slot_cache)
		return -ENOMEM;
	auto *slot = static_cast<struct mm_slot *>(kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL));
	if (!slot)
		return -ENOMEM;
	if (unlikely(test_and_set_bit(MMF_VM_HUGEPAGE_BIT, &mm->flags))) {
		kmem_cache_free(mm_slot_cache, slot);
		return 0;
	}
	bool wakeup;
	{
		SpinLockGuard guard(khugepaged_mm_lock);
		slot->mm = mm;
		hlist_add_head(&slot->hash, &mm_slots_hash[mm_slot_hash(mm)]);
		wakeup = list_empty(&khugepaged_scan.mm_head);
		list_add_tail(&slot->mm_node, &khugepaged_scan.mm_head);
	}
	atomic_inc(&mm->mm_count);
	if (wakeup)
		wake_up_interruptible(&khugepaged_wait);
	return 0;
}

void __khugepaged_exit(struct mm_struct *mm)
{
	bool freed = false;
	struct mm_slot *slot;
	{
		SpinLockGuard guard(khugepaged_mm_lock);
		slot = get_mm_slot(mm);
		if (slot && khugepaged_scan.mm_slot != slot) {
			hlist_del(&slot->hash);
			list_del(&slot->mm_node);
			freed = true;
		}
	}
	if (freed) {
		clear_bit(MMF_VM_HUGEPAGE_BIT, &mm->flags);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	} else if (slot) {
		// Being scanned: the scanner sees no users after this and
		// frees the slot itself.
		WriteSemGuard guard(mm->mmap_sem);
	}
}

int khugepaged_enter_vma_merge(struct vm_area_struct *vma, unsigned long vm_flags)
{
	// Registered at the first fault once it has an anon_vma; file and
	// special mappings never hold one.
	if (!vma->anon_vma || vma->vm_ops)
		return 0;
	const unsigned long hstart = (vma->vm_start + ~HPAGE_PMD_MASK) & HPAGE_PMD_MASK;
	const unsigned long hend = vma->vm_end & HPAGE_PMD_MASK;
	if (hstart >= hend)
		return 0;
	if (test_bit(MMF_VM_HUGEPAGE_BIT, &vma->vm_mm->flags))
		return 0;
	if ((thp_flag(TRANSPARENT_HUGEPAGE_FLAG) ||
	     (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) && (vm_flags & VMA_HUGEPAGE))) &&
	    !(vm_flags & VMA_NO_HUGEPAGE))
		return __khugepaged_enter(vma->vm_mm) ? -ENOMEM : 0;
	return 0;
}

} // extern "C"
