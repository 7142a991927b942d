// Transparent huge pages: private anonymous memory mapped 2 MiB at a time
// by one PMD entry that points at an order-9 compound page, the shared huge
// zero page, the unit operations the rest of the memory manager performs
// on such an entry, and splitting one back into 512 small pages.
#include <varno/huge_mm.h>

#include <asm/cpufeature.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/memcontrol.h>
#include <varno/mempolicy.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/mmu_notifier.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/sysfs.h>
#include <varno/vmstat.h>

#include <varno/sched/numa_balancing.h>

#include "internal.h"
#include "madvise_advice.h"
#include "mm_inline.h"

// Madvise "madvise" for faults, defrag "always", khugepaged defrag and
// the huge zero page.
constexpr unsigned long THP_INITIAL_FLAGS =
	1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG | 1UL << TRANSPARENT_HUGEPAGE_DEFRAG_FLAG |
	1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG | 1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG;
static_assert(THP_INITIAL_FLAGS == 54);

extern "C" {
unsigned long transparent_hugepage_flags = THP_INITIAL_FLAGS;
}

// Mapping kinds that cannot hold transparent huge pages: shared,
// may-share, raw frames, I/O, not expandable, hugetlb and mixed maps.
constexpr unsigned long THP_REFUSED =
	VMA_SHARED | VMA_MAY_SHARE | VMA_PFN_MAP | VMA_IO | VMA_DONT_EXPAND | VMA_HUGETLB | VMA_MIXED_MAP;
static_assert((THP_REFUSED | VMA_HUGEPAGE) == 0x30444488);
static_assert((THP_REFUSED | VMA_NO_HUGEPAGE) == 0x50444488);

namespace {

// The zero page's mask: zeroed, not movable.
constexpr gfp_t HUGE_ZERO_GFP = static_cast<gfp_t>((GFP_TRANSHUGE | static_cast<gfp_t>(GFP_ZERO)) & ~static_cast<gfp_t>(GFP_MOVABLE));
static_assert(HUGE_ZERO_GFP == 0x43d2d2);
// Small pages of a write fault that found no huge page.
constexpr gfp_t WP_FALLBACK_GFP = static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | static_cast<gfp_t>(GFP_OTHER_NODE);
static_assert(WP_FALLBACK_GFP == 0x8200da);

struct page *huge_zero_page;
atomic_t huge_zero_refcount;

void add_anon_rss(struct mm_struct *mm, long value)
{
	add_mm_counter(mm, MM_ANONPAGES, value);
}

pmd_t pmdp_get_and_clear(struct mm_struct *mm, unsigned long address, pmd_t *pmdp)
{
	pmd_t old = __pmd(__atomic_exchange_n(&pmdp->pmd, 0UL, __ATOMIC_SEQ_CST));
	pmd_update(mm, address, pmdp);
	return old;
}

// Write-protects a huge entry in place.
void pmdp_set_wrprotect(struct mm_struct *mm, unsigned long address, pmd_t *pmdp)
{
	__atomic_fetch_and(&pmdp->pmd, ~_PAGE_RW, __ATOMIC_SEQ_CST);
	pmd_update(mm, address, pmdp);
}

bool is_huge_zero_pmd(pmd_t pmd)
{
	return is_huge_zero_page(pfn_to_page(pmd_pfn(pmd)));
}

struct page *pmd_head_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }

// Frees a spare page table withdrawn from a huge PMD.
void free_withdrawn_table(struct mm_struct *mm, struct page *pgtable)
{
	pte_free(mm, pgtable);
}

// Maps the zero page at haddr; false when the PMD was filled meanwhile.
// The PMD lock is held.
bool set_huge_zero_page(struct page *pgtable, struct mm_struct *mm, struct vm_area_struct *vma,
			unsigned long, pmd_t *pmd, struct page *zero_page)
{
	if (!pmd_none(*pmd))
		return false;
	pmd_t entry = pmd_mkhuge(pmd_wrprotect(mk_huge_pmd(zero_page, vma->vm_page_prot)));
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd(pmd, entry);
	atomic_long_inc(&mm->nr_ptes);
	return true;
}

struct page *alloc_hugepage_vma(bool defrag, struct vm_area_struct *vma, unsigned long haddr, int nd)
{
	return alloc_pages_vma(alloc_hugepage_gfpmask(defrag, 0), HPAGE_PMD_ORDER, vma, haddr, nd);
}

// Installs a cleared, charged huge page at haddr.
unsigned int __do_huge_pmd_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long haddr,
					  pmd_t *pmd, struct page *page)
{
	struct page *pgtable = pte_alloc_one(mm, haddr);
	if (!pgtable) {
		mem_cgroup_uncharge_page(page);
		return FR_OOM;
	}
	clear_huge_page(page, haddr, HPAGE_PMD_NR);
	// The cleared contents are visible before the entry that maps them.
	__SetPageUptodate(page);

	spinlock_t *ptl = pmd_lock(mm, pmd);
	if (!pmd_none(*pmd)) {
		spin_unlock(ptl);
		mem_cgroup_uncharge_page(page);
		put_page(page);
		pte_free(mm, pgtable);
		return 0;
	}
	pmd_t entry = maybe_pmd_mkwrite(pmd_mkdirty_soft(mk_huge_pmd(page, vma->vm_page_prot)), vma);
	page_add_new_anon_rmap(page, vma, haddr);
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd(pmd, entry);
	add_anon_rss(mm, HPAGE_PMD_NR);
	atomic_long_inc(&mm->nr_ptes);
	spin_unlock(ptl);
	return 0;
}

// Replaces a huge page mapped by more than one PMD with 512 private small
// copies, for a write that found no new huge page.
unsigned int do_huge_pmd_wp_page_fallback(struct mm_struct *mm, struct vm_area_struct *vma,
					  unsigned long, pmd_t *pmd, pmd_t orig_pmd, struct page *page,
					  unsigned long haddr)
{
	auto **pages = static_cast<struct page **>(kmalloc(sizeof(struct page *) * HPAGE_PMD_NR, GFP_KERNEL));
	if (!pages)
		return FR_OOM;
	auto drop_all = [&](unsigned int count) {
		for (unsigned int i = 0; i < count; i++) {
			mem_cgroup_uncharge_page(pages[i]);
			put_page(pages[i]);
		}
		kfree(pages);
	};
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++) {
		pages[i] = alloc_pages_node(page_to_nid(page), WP_FALLBACK_GFP, 0);
		if (!pages[i] || mem_cgroup_charge_anon(pages[i], mm, GFP_KERNEL)) {
			if (pages[i])
				put_page(pages[i]);
			drop_all(i);
			return FR_OOM;
		}
	}
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++) {
		copy_page(page_address(pages[i]), page_address(page + i));
		__SetPageUptodate(pages[i]);
		cond_resched();
	}

	mmu_notifier_invalidate_range_start(mm, haddr, haddr + HPAGE_PMD_SIZE);
	spinlock_t *ptl = pmd_lock(mm, pmd);
	if (pmd_val(*pmd) != pmd_val(orig_pmd)) {
		spin_unlock(ptl);
		mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
		drop_all(HPAGE_PMD_NR);
		return 0;
	}
	pmdp_clear_flush(vma, haddr, pmd);
	struct page *pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pte_t *table = static_cast<pte_t *>(page_address(pgtable));
	unsigned long addr = haddr;
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE) {
		pte_t entry = pte_mkdirty_soft(pfn_pte(page_to_pfn(pages[i]), vma->vm_page_prot));
		if (vma->vm_flags & VMA_WRITE)
			entry = pte_mkwrite(entry);
		page_add_new_anon_rmap(pages[i], vma, addr);
		BUG_ON(!pte_none(table[i]));
		set_pte_at(mm, addr, &table[i], entry);
	}
	kfree(pages);
	smp_wmb();
	pmd_populate(mm, pmd, pgtable);
	page_remove_rmap(page);
	spin_unlock(ptl);
	mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
	put_page(page);
	return FR_WRITE;
}

} // namespace

extern "C" {

// ---- The huge zero page ----------------------------------------------------

bool is_huge_zero_page(struct page *page)
{
	return page && READ_ONCE(huge_zero_page) == page;
}

struct page *get_huge_zero_page(void)
{
	for (;;) {
		if (atomic_inc_not_zero(&huge_zero_refcount))
			return READ_ONCE(huge_zero_page);
		struct page *page = alloc_pages(HUGE_ZERO_GFP, HPAGE_PMD_ORDER);
		if (!page) {
			count_vm_event(THP_ZERO_PAGE_ALLOC_FAILED);
			return nullptr;
		}
		count_vm_event(THP_ZERO_PAGE_ALLOC);
		preempt_disable();
		struct page *expected = nullptr;
		if (!__atomic_compare_exchange_n(&huge_zero_page, &expected, page, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST)) {
			preempt_enable();
			__free_pages(page, HPAGE_PMD_ORDER);
			continue;
		}
		// The caller's reference and the shrinker's.
		atomic_set(&huge_zero_refcount, 2);
		preempt_enable();
		return page;
	}
}

void put_huge_zero_page(void)
{
	// Only the shrinker drops the last reference.
	BUG_ON(atomic_dec_and_test(&huge_zero_refcount));
}

unsigned long shrink_huge_zero_page_count(struct shrinker *, struct shrink_control *)
{
	return atomic_read(&huge_zero_refcount) == 1 ? HPAGE_PMD_NR : 0;
}

unsigned long shrink_huge_zero_page_scan(struct shrinker *, struct shrink_control *)
{
	if (atomic_cmpxchg(&huge_zero_refcount, 1, 0) != 1)
		return 0;
	struct page *page = __atomic_exchange_n(&huge_zero_page, nullptr, __ATOMIC_SEQ_CST);
	BUG_ON(!page);
	__free_pages(page, HPAGE_PMD_ORDER);
	return HPAGE_PMD_NR;
}

struct shrinker huge_zero_page_shrinker = {
	.count_objects = shrink_huge_zero_page_count,
	.scan_objects = shrink_huge_zero_page_scan,
	.seeks = DEFAULT_SEEKS,
	.batch = 0,
	.flags = 0,
	.list = {},
	.nr_deferred = nullptr,
};

pmd_t maybe_pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMA_WRITE)
		pmd = pmd_mkwrite(pmd);
	return pmd;
}

// ---- Faults ------------------------------------------------------------------

unsigned int do_huge_pmd_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
					pmd_t *pmd, unsigned int flags)
{
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	if (haddr < vma->vm_start || haddr + HPAGE_PMD_SIZE > vma->vm_end)
		return FR_FALLBACK;
	if (unlikely(anon_vma_prepare(vma)))
		return FR_OOM;
	if (unlikely(khugepaged_enter(vma)))
		return FR_OOM;
	if (!(flags & FLT_WRITE) && transparent_hugepage_use_zero_page()) {
		struct page *pgtable = pte_alloc_one(mm, haddr);
		if (unlikely(!pgtable))
			return FR_OOM;
		struct page *zero_page = get_huge_zero_page();
		if (unlikely(!zero_page)) {
			pte_free(mm, pgtable);
			count_vm_event(THP_FAULT_FALLBACK);
			return FR_FALLBACK;
		}
		bool set;
		{
			SpinLockGuard guard(*pmd_lockptr(mm, pmd));
			set = set_huge_zero_page(pgtable, mm, vma, haddr, pmd, zero_page);
		}
		if (!set) {
			pte_free(mm, pgtable);
			put_huge_zero_page();
		}
		return 0;
	}
	struct page *page = alloc_hugepage_vma(transparent_hugepage_defrag(vma), vma, haddr, numa_node_id());
	if (unlikely(!page)) {
		count_vm_event(THP_FAULT_FALLBACK);
		return FR_FALLBACK;
	}
	if (unlikely(mem_cgroup_charge_anon(page, mm, GFP_KERNEL))) {
		put_page(page);
		count_vm_event(THP_FAULT_FALLBACK);
		return FR_FALLBACK;
	}
	if (unlikely(__do_huge_pmd_anonymous_page(mm, vma, haddr, pmd, page))) {
		put_page(page);
		count_vm_event(THP_FAULT_FALLBACK);
		return FR_FALLBACK;
	}
	count_vm_event(THP_FAULT_ALLOC);
	return 0;
}

unsigned int do_huge_pmd_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				 pmd_t *pmd, pmd_t orig_pmd)
{
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	struct page *page = nullptr;
	unsigned int ret = 0;

	if (!is_huge_zero_pmd(orig_pmd)) {
		spinlock_t *ptl = pmd_lock(mm, pmd);
		if (unlikely(pmd_val(*pmd) != pmd_val(orig_pmd))) {
			spin_unlock(ptl);
			return 0;
		}
		page = pmd_head_page(orig_pmd);
		BUG_ON(!PageCompound(page) || !PageHead(page));
		if (page_mapcount(page) == 1) {
			// Only this entry maps it: write in place.
			pmd_t entry = maybe_pmd_mkwrite(pmd_mkdirty_soft(pmd_mkyoung(orig_pmd)), vma);
			if (pmdp_set_access_flags(vma, haddr, pmd, entry, 1))
				update_mmu_cache_pmd(vma, address, pmd);
			spin_unlock(ptl);
			return FR_WRITE;
		}
		get_page(page);
		spin_unlock(ptl);
	}

	struct page *new_page = nullptr;
	if (transparent_hugepage_enabled(vma))
		new_page = alloc_hugepage_vma(transparent_hugepage_defrag(vma), vma, haddr, numa_node_id());

	if (unlikely(!new_page)) {
		if (!page) {
			split_huge_page_pmd(vma, address, pmd);
			ret |= FR_FALLBACK;
		} else {
			ret = do_huge_pmd_wp_page_fallback(mm, vma, address, pmd, orig_pmd, page, haddr);
			if (ret & FR_OOM) {
				split_huge_page(page);
				ret |= FR_FALLBACK;
			}
			put_page(page);
		}
		count_vm_event(THP_FAULT_FALLBACK);
		return ret;
	}

	if (unlikely(mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL))) {
		put_page(new_page);
		if (page) {
			split_huge_page(page);
			put_page(page);
		} else {
			split_huge_page_pmd(vma, address, pmd);
		}
		count_vm_event(THP_FAULT_FALLBACK);
		return FR_FALLBACK;
	}

	count_vm_event(THP_FAULT_ALLOC);
	if (!page)
		clear_huge_page(new_page, haddr, HPAGE_PMD_NR);
	else
		copy_user_huge_page(new_page, page, haddr, vma, HPAGE_PMD_NR);
	__SetPageUptodate(new_page);

	mmu_notifier_invalidate_range_start(mm, haddr, haddr + HPAGE_PMD_SIZE);
	spinlock_t *ptl = pmd_lock(mm, pmd);
	if (page)
		put_page(page);
	if (unlikely(pmd_val(*pmd) != pmd_val(orig_pmd))) {
		spin_unlock(ptl);
		mem_cgroup_uncharge_page(new_page);
		put_page(new_page);
	} else {
		pmd_t entry = maybe_pmd_mkwrite(pmd_mkdirty_soft(mk_huge_pmd(new_page, vma->vm_page_prot)), vma);
		pmdp_clear_flush(vma, haddr, pmd);
		page_add_new_anon_rmap(new_page, vma, haddr);
		set_pmd(pmd, entry);
		update_mmu_cache_pmd(vma, address, pmd);
		if (!page) {
			add_anon_rss(mm, HPAGE_PMD_NR);
			put_huge_zero_page();
		} else {
			BUG_ON(!PageHead(page));
			page_remove_rmap(page);
			put_page(page);
		}
		ret |= FR_WRITE;
		spin_unlock(ptl);
	}
	mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
	return ret;
}

void huge_pmd_set_accessed(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			   pmd_t orig_pmd, int dirty)
{
	SpinLockGuard guard(*pmd_lockptr(mm, pmd));
	if (unlikely(pmd_val(*pmd) != pmd_val(orig_pmd)))
		return;
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	if (pmdp_set_access_flags(vma, haddr, pmd, pmd_mkyoung(orig_pmd), dirty))
		update_mmu_cache_pmd(vma, address, pmd);
}

// A NUMA hint on a huge entry: the page may move whole to the node that
// touched it; otherwise the hint is cleared. The scheduler hears of the
// fault either way, unless the entry changed under us.
unsigned int do_huge_pmd_numa_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
				   pmd_t pmd, pmd_t *pmdp)
{
	const unsigned long haddr = addr & HPAGE_PMD_MASK;
	const int this_nid = numa_node_id();
	int flags = 0;
	struct anon_vma *anon_vma = nullptr;
	spinlock_t *ptl = pmd_lock(mm, pmdp);
	if (unlikely(pmd_val(pmd) != pmd_val(*pmdp))) {
		spin_unlock(ptl);
		return 0;
	}
	if (pmd_trans_migrating(*pmdp)) {
		spin_unlock(ptl);
		wait_migrate_huge_page(vma->anon_vma, pmdp);
		return 0;
	}
	struct page *page = pmd_head_page(pmd);
	BUG_ON(is_huge_zero_page(page));
	int page_nid = page_to_nid(page);
	const int last_cpupid = page_cpupid_last(page);
	count_vm_event(NUMA_HINT_FAULTS);
	if (page_nid == this_nid) {
		count_vm_event(NUMA_HINT_FAULTS_LOCAL);
		flags |= NHF_LOCAL;
	}
	if (!pmd_write(pmd))
		flags |= NHF_NO_GROUP;

	const bool page_locked = trylock_page(page);
	const int target_nid = mpol_misplaced(page, vma, haddr);
	bool clear_hint = false;
	if (target_nid == -1 && page_locked) {
		clear_hint = true;
	} else if (!page_locked) {
		// Someone else (migration, a split) holds the page: wait and let
		// the access come back.
		spin_unlock(ptl);
		wait_on_page_locked(page);
		return 0;
	} else {
		// Migration needs the page's anon_vma, taken without the PMD lock.
		get_page(page);
		spin_unlock(ptl);
		anon_vma = page_lock_anon_vma_read(page);
		ptl = pmd_lock(mm, pmdp);
		if (unlikely(pmd_val(pmd) != pmd_val(*pmdp))) {
			unlock_page(page);
			put_page(page);
			page_nid = -1;
			spin_unlock(ptl);
		} else if (!anon_vma) {
			put_page(page);
			page_nid = -1;
			clear_hint = true;
		} else {
			spin_unlock(ptl);
			if (migrate_misplaced_transhuge_page(mm, vma, pmdp, pmd, addr, page, target_nid)) {
				flags |= NHF_MIGRATED;
				page_nid = target_nid;
			}
		}
	}
	if (clear_hint) {
		set_pmd(pmdp, pmd_mknonnuma(pmd));
		update_mmu_cache_pmd(vma, addr, pmdp);
		unlock_page(page);
		spin_unlock(ptl);
	}
	if (anon_vma)
		page_unlock_anon_vma_read(anon_vma);
	if (page_nid != -1)
		task_numa_fault(last_cpupid, page_nid, static_cast<int>(HPAGE_PMD_NR), flags);
	return 0;
}

// ---- Operations on a huge PMD ------------------------------------------------

int __pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma, spinlock_t **ptl)
{
	*ptl = pmd_lock(vma->vm_mm, pmd);
	if (likely(pmd_trans_huge(*pmd))) {
		if (unlikely(pmd_trans_splitting(*pmd))) {
			spin_unlock(*ptl);
			wait_split_huge_page(vma->anon_vma, pmd);
			return -1;
		}
		// Returned with the lock held: the caller releases it.
		return 1;
	}
	spin_unlock(*ptl);
	return 0;
}

void wait_split_huge_page(struct anon_vma *anon_vma, pmd_t *pmd)
{
	anon_vma_lock_write(anon_vma);
	anon_vma_unlock_write(anon_vma);
	BUG_ON(pmd_trans_splitting(*pmd) || pmd_trans_huge(*pmd));
}

int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		  unsigned long addr, struct vm_area_struct *vma)
{
	struct page *pgtable = pte_alloc_one(dst_mm, addr);
	if (unlikely(!pgtable))
		return -ENOMEM;
	enum class Outcome { copied, not_huge, splitting };
	Outcome outcome;
	{
		// The child's lock, then the parent's.
		SpinLockGuard dst_guard(*pmd_lockptr(dst_mm, dst_pmd));
		SpinLockGuard src_guard(*pmd_lockptr(src_mm, src_pmd));
		pmd_t pmd = *src_pmd;
		if (unlikely(!pmd_trans_huge(pmd))) {
			outcome = Outcome::not_huge;
		} else if (is_huge_zero_pmd(pmd)) {
			// It exists, so this takes a reference without allocating.
			struct page *zero_page = get_huge_zero_page();
			const bool set =
				set_huge_zero_page(pgtable, dst_mm, vma, addr & HPAGE_PMD_MASK, dst_pmd, zero_page);
			BUG_ON(!set);
			outcome = Outcome::copied;
		} else if (unlikely(pmd_trans_splitting(pmd))) {
			outcome = Outcome::splitting;
		} else {
			struct page *src_page = pmd_head_page(pmd);
			BUG_ON(!PageHead(src_page));
			get_page(src_page);
			page_dup_rmap(src_page);
			add_anon_rss(dst_mm, HPAGE_PMD_NR);
			pmdp_set_wrprotect(src_mm, addr, src_pmd);
			pmd = pmd_mkold(pmd_wrprotect(pmd));
			pgtable_trans_huge_deposit(dst_mm, dst_pmd, pgtable);
			set_pmd(dst_pmd, pmd);
			atomic_long_inc(&dst_mm->nr_ptes);
			outcome = Outcome::copied;
		}
	}
	if (outcome == Outcome::copied)
		return 0;
	pte_free(dst_mm, pgtable);
	if (outcome == Outcome::splitting)
		wait_split_huge_page(vma->anon_vma, src_pmd);
	return -EAGAIN;
}

int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr)
{
	spinlock_t *ptl;
	if (__pmd_trans_huge_lock(pmd, vma, &ptl) != 1)
		return 0;
	struct mm_struct *mm = tlb->mm;
	pmd_t orig_pmd = pmdp_get_and_clear(mm, addr, pmd);
	tlb_remove_tlb_entry(tlb, addr);
	struct page *pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	if (is_huge_zero_pmd(orig_pmd)) {
		atomic_long_dec(&mm->nr_ptes);
		spin_unlock(ptl);
		put_huge_zero_page();
	} else {
		struct page *page = pmd_head_page(orig_pmd);
		page_remove_rmap(page);
		BUG_ON(page_mapcount(page) < 0);
		add_anon_rss(mm, -static_cast<long>(HPAGE_PMD_NR));
		BUG_ON(!PageHead(page));
		atomic_long_dec(&mm->nr_ptes);
		spin_unlock(ptl);
		if (!__tlb_remove_page(tlb, page))
			tlb_flush_mmu(tlb);
	}
	free_withdrawn_table(mm, pgtable);
	return 1;
}

int move_huge_pmd(struct vm_area_struct *vma, struct vm_area_struct *new_vma, unsigned long old_addr,
		  unsigned long new_addr, unsigned long old_end, pmd_t *old_pmd, pmd_t *new_pmd)
{
	if ((old_addr & ~HPAGE_PMD_MASK) || (new_addr & ~HPAGE_PMD_MASK) || old_end - old_addr < HPAGE_PMD_SIZE ||
	    (new_vma->vm_flags & VMA_NO_HUGEPAGE))
		return 0;
	struct mm_struct *mm = vma->vm_mm;
	if (WARN_ON(!pmd_none(*new_pmd))) {
		printk(KERN_WARNING "huge_memory: %s:%d: destination PMD not empty\n", "mm/huge_memory", 1454);
		return 0;
	}
	spinlock_t *old_ptl;
	const int ret = __pmd_trans_huge_lock(old_pmd, vma, &old_ptl);
	if (ret != 1)
		return ret;
	spinlock_t *new_ptl = pmd_lockptr(mm, new_pmd);
	if (new_ptl != old_ptl) {
		SpinLockGuard new_guard(*new_ptl);
		pmd_t pmd = pmdp_get_and_clear(mm, old_addr, old_pmd);
		struct page *pgtable = pgtable_trans_huge_withdraw(mm, old_pmd);
		pgtable_trans_huge_deposit(mm, new_pmd, pgtable);
		set_pmd(new_pmd, pmd_mksoft_dirty(pmd));
	} else {
		set_pmd(new_pmd, pmd_mksoft_dirty(pmdp_get_and_clear(mm, old_addr, old_pmd)));
	}
	// Taken by __pmd_trans_huge_lock.
	spin_unlock(old_ptl);
	return 1;
}

int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	if (__pmd_trans_huge_lock(pmd, vma, &ptl) != 1)
		return 0;
	int ret = 1;
	if (!prot_numa) {
		pmd_t entry = pmdp_get_and_clear(mm, addr, pmd);
		if (pmd_numa(entry))
			entry = pmd_mknonnuma(entry);
		entry = pmd_modify(entry, newprot);
		ret = HPAGE_PMD_NR;
		set_pmd(pmd, entry);
		BUG_ON(pmd_write(entry));
	} else {
		struct page *page = pmd_head_page(*pmd);
		if (!is_huge_zero_page(page) && !pmd_numa(*pmd)) {
			set_pmd(pmd, pmd_mknuma(*pmd));
			ret = HPAGE_PMD_NR;
		}
	}
	spin_unlock(ptl);
	return ret;
}

int mincore_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
		     unsigned char *vec)
{
	spinlock_t *ptl;
	if (__pmd_trans_huge_lock(pmd, vma, &ptl) != 1)
		return 0;
	spin_unlock(ptl);
	memset(vec, 1, (end - addr) >> PAGE_SHIFT);
	return 1;
}

struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags)
{
	BUG_ON(!spin_is_locked(pmd_lockptr(vma->vm_mm, pmd)));
	if ((flags & GUP_WRITE) && !pmd_write(*pmd))
		return nullptr;
	if ((flags & GUP_DUMP) && is_huge_zero_pmd(*pmd))
		return static_cast<struct page *>(ERR_PTR(-EFAULT));
	if ((flags & GUP_NUMA) && pmd_numa(*pmd))
		return nullptr;
	struct page *page = pmd_head_page(*pmd);
	BUG_ON(!PageHead(page));
	if (flags & GUP_TOUCH) {
		pmd_t entry = pmd_mkdirty(pmd_mkyoung(*pmd));
		if (pmdp_set_access_flags(vma, addr & HPAGE_PMD_MASK, pmd, entry, 1))
			update_mmu_cache_pmd(vma, addr, pmd);
	}
	if ((flags & GUP_MLOCK) && (vma->vm_flags & VMA_LOCKED)) {
		if (page->mapping && trylock_page(page)) {
			lru_add_drain();
			if (page->mapping)
				mlock_vma_page(page);
			unlock_page(page);
		}
	}
	page += (addr & ~HPAGE_PMD_MASK) >> PAGE_SHIFT;
	BUG_ON(!PageCompound(page));
	if (flags & GUP_GET) {
		// A tail reference: the head's count and the tail's own pins.
		struct page *head = compound_head(page);
		atomic_inc(&head->_count);
		if (page != head)
			atomic_inc(reinterpret_cast<atomic_t *>(&page->_mapcount));
	}
	return page;
}

pmd_t *page_check_address_pmd(struct page *page, struct mm_struct *mm, unsigned long address,
			      enum page_check_address_pmd_flag flag, spinlock_t **ptl)
{
	if (address & ~HPAGE_PMD_MASK)
		return nullptr;
	pmd_t *pmd = mm_pmd_offset(mm, address);
	if (!pmd)
		return nullptr;
	*ptl = pmd_lock(mm, pmd);
	if (!pmd_present(*pmd) || pmd_head_page(*pmd) != page ||
	    (flag == PAGE_CHECK_ADDRESS_PMD_NOTSPLITTING_FLAG && pmd_trans_splitting(*pmd)) ||
	    !pmd_trans_huge(*pmd)) {
		spin_unlock(*ptl);
		return nullptr;
	}
	if (flag == PAGE_CHECK_ADDRESS_PMD_SPLITTING_FLAG)
		BUG_ON(!pmd_trans_splitting(*pmd));
	// Returned with the lock held: the caller releases it.
	return pmd;
}

int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice)
{
	switch (advice) {
	case ADV_HUGEPAGE:
		if (*vm_flags & (THP_REFUSED | VMA_HUGEPAGE))
			return -EINVAL;
		*vm_flags = (*vm_flags & ~VMA_NO_HUGEPAGE) | VMA_HUGEPAGE;
		if (unlikely(khugepaged_enter_vma_merge(vma, *vm_flags)))
			return -ENOMEM;
		return 0;
	case ADV_NOHUGEPAGE:
		if (*vm_flags & (THP_REFUSED | VMA_NO_HUGEPAGE))
			return -EINVAL;
		*vm_flags = (*vm_flags & ~VMA_HUGEPAGE) | VMA_NO_HUGEPAGE;
		return 0;
	default:
		return 0;
	}
}

bool hugepage_vma_check(struct vm_area_struct *vma)
{
	if ((!(vma->vm_flags & VMA_HUGEPAGE) && !thp_flag(TRANSPARENT_HUGEPAGE_FLAG)) ||
	    (vma->vm_flags & VMA_NO_HUGEPAGE))
		return false;
	if (!vma->anon_vma || vma->vm_ops)
		return false;
	if (is_vma_temporary_stack(vma))
		return false;
	return true;
}

} // extern "C"

// ---- Splitting -----------------------------------------------------------------

namespace {

constexpr unsigned long TAIL_FLAGS_CLEARED = ((1UL << 23) - 1) | 1UL << PG_compound_lock;
constexpr unsigned long TAIL_FLAGS_FROM_HEAD = 1UL << PG_referenced | 1UL << PG_uptodate | 1UL << PG_active |
					       1UL << PG_swapbacked | 1UL << PG_unevictable | 1UL << PG_mlocked;

// Freezes one mapping of the page: its PMD gets the splitting bit.
int __split_huge_page_splitting(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	int ret = 0;
	mmu_notifier_invalidate_range_start(mm, address, address + HPAGE_PMD_SIZE);
	spinlock_t *ptl;
	pmd_t *pmd = page_check_address_pmd(page, mm, address, PAGE_CHECK_ADDRESS_PMD_NOTSPLITTING_FLAG, &ptl);
	if (pmd) {
		pmdp_splitting_flush(vma, address, pmd);
		ret = 1;
		spin_unlock(ptl);
	}
	mmu_notifier_invalidate_range_end(mm, address, address + HPAGE_PMD_SIZE);
	return ret;
}

void __split_huge_page_refcount(struct page *page, struct list_head *list)
{
	struct zone *zone = page_zone(page);
	int tail_count = 0;
	{
	SpinLockIrqSaveGuard lru_guard(zone->lru_lock);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
	while (test_and_set_bit(PG_compound_lock, &page->flags))
		cpu_relax();
	mem_cgroup_split_huge_fixup(page);

	for (int i = HPAGE_PMD_NR - 1; i >= 1; i--) {
		struct page *tail = page + i;
		BUG_ON(tail->_mapcount + 1 < 0);
		tail_count += tail->_mapcount + 1;
		BUG_ON(tail_count < 0);
		BUG_ON(atomic_read(&tail->_count) != 0);
		// Its mappings, its own pins, and one reference held until the
		// end of the split.
		atomic_add(page_mapcount(page) + page_mapcount(tail) + 1, &tail->_count);
		smp_mb();

		tail->flags &= ~TAIL_FLAGS_CLEARED;
		tail->flags |= page->flags & TAIL_FLAGS_FROM_HEAD;
		tail->flags |= 1UL << PG_dirty;
		smp_wmb();

		tail->_mapcount = page->_mapcount;
		BUG_ON(tail->mapping);
		tail->mapping = page->mapping;
		tail->index = page->index + static_cast<unsigned long>(i);
		page_cpupid_xchg_last(tail, page_cpupid_last(page));

		BUG_ON(!PageAnon(tail) || !PageUptodate(tail) || !PageDirty(tail) || !PageSwapBacked(tail));
		lru_add_page_tail(page, tail, lruvec, list);
	}
	atomic_sub(tail_count, &page->_count);
	BUG_ON(atomic_read(&page->_count) <= 0);
	__mod_zone_page_state(zone, NR_ANON_TRANSPARENT_HUGEPAGES, -1);

	BUG_ON(!PageHead(page));
	__ClearPageHead(page);
	clear_bit_unlock(PG_compound_lock, &page->flags);
	}

	for (unsigned int i = 1; i < HPAGE_PMD_NR; i++) {
		struct page *tail = page + i;
		BUG_ON(atomic_read(&tail->_count) <= 0);
		put_page(tail);
	}
	BUG_ON(atomic_read(&page->_count) <= 0);
}

// Points one frozen PMD of the page at its deposited table, filled with
// the 512 small pages.
int __split_huge_page_map(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pmd_t *pmd = page_check_address_pmd(page, mm, address, PAGE_CHECK_ADDRESS_PMD_SPLITTING_FLAG, &ptl);
	if (!pmd)
		return 0;
	struct page *pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pte_t *table = static_cast<pte_t *>(page_address(pgtable));
	if (pmd_write(*pmd))
		BUG_ON(page_mapcount(page) != 1);
	unsigned long haddr = address;
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++, haddr += PAGE_SIZE) {
		BUG_ON(PageCompound(page + i));
		pte_t entry = pte_mkdirty_soft(pfn_pte(page_to_pfn(page + i), vma->vm_page_prot));
		if (vma->vm_flags & VMA_WRITE)
			entry = pte_mkwrite(entry);
		if (!pmd_write(*pmd))
			entry = pte_wrprotect(entry);
		if (!pmd_young(*pmd))
			entry = pte_mkold(entry);
		BUG_ON(!pte_none(table[i]));
		set_pte_at(mm, haddr, &table[i], entry);
	}
	smp_wmb();
	// The huge entry leaves every TLB before the small ones can load.
	pmdp_invalidate(vma, address, pmd);
	pmd_populate(mm, pmd, pgtable);
	spin_unlock(ptl);
	return 1;
}

// Calls step(page, vma, address) for each mapping of the huge page in
// anon_vma, and returns the sum of what the steps return: the mappings they
// found of the page.
template <typename Step>
static int for_each_huge_page_mapping(struct page *page, struct anon_vma *anon_vma, Step step)
{
	const pgoff_t pgoff = page->index;
	int mapcount = 0;
	for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, pgoff, pgoff); avc;
	     avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
		struct vm_area_struct *vma = avc->vma;
		BUG_ON(is_vma_temporary_stack(vma));
		mapcount += step(page, vma, vma_address(page, vma));
	}
	return mapcount;
}

void __split_huge_page(struct page *page, struct anon_vma *anon_vma, struct list_head *list)
{
	BUG_ON(!PageHead(page) || PageTail(page));

	const int mapcount = for_each_huge_page_mapping(page, anon_vma, __split_huge_page_splitting);
	if (mapcount != page_mapcount(page)) {
		printk(KERN_ERR "huge_memory: mapcount %d page_mapcount %d\n", mapcount, page_mapcount(page));
		BUG();
	}

	__split_huge_page_refcount(page, list);

	const int mapcount2 = for_each_huge_page_mapping(page, anon_vma, __split_huge_page_map);
	if (mapcount != mapcount2) {
		printk(KERN_ERR "huge_memory: mapcount %d mapcount2 %d page_mapcount %d\n", mapcount, mapcount2,
		       page_mapcount(page));
		BUG();
	}
}

// Replaces a zero-page PMD by a table mapping the small zero page 512
// times.
void __split_huge_zero_page_pmd(struct vm_area_struct *vma, unsigned long haddr, pmd_t *pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	pmdp_clear_flush(vma, haddr, pmd);
	struct page *pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pte_t *table = static_cast<pte_t *>(page_address(pgtable));
	for (unsigned int i = 0; i < HPAGE_PMD_NR; i++, haddr += PAGE_SIZE) {
		pte_t entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
		BUG_ON(!pte_none(table[i]));
		set_pte_at(mm, haddr, &table[i], entry);
	}
	smp_wmb();
	pmd_populate(mm, pmd, pgtable);
	put_huge_zero_page();
}

} // namespace

extern "C" {

int split_huge_page_to_list(struct page *page, struct list_head *list)
{
	BUG_ON(is_huge_zero_page(page));
	BUG_ON(!PageAnon(page));
	struct anon_vma *anon_vma = page_get_anon_vma(page);
	if (!anon_vma)
		return 1;
	anon_vma_lock_write(anon_vma);
	if (PageCompound(page)) {
		BUG_ON(!PageSwapBacked(page));
		__split_huge_page(page, anon_vma, list);
		count_vm_event(THP_SPLIT);
		BUG_ON(PageCompound(page));
	}
	anon_vma_unlock_write(anon_vma);
	put_anon_vma(anon_vma);
	return 0;
}

void __split_huge_page_pmd(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	BUG_ON(vma->vm_start > haddr || vma->vm_end < haddr + HPAGE_PMD_SIZE);
	for (;;) {
		mmu_notifier_invalidate_range_start(mm, haddr, haddr + HPAGE_PMD_SIZE);
		spinlock_t *ptl = pmd_lock(mm, pmd);
		if (unlikely(!pmd_trans_huge(*pmd))) {
			spin_unlock(ptl);
			mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
			return;
		}
		if (is_huge_zero_pmd(*pmd)) {
			__split_huge_zero_page_pmd(vma, haddr, pmd);
			spin_unlock(ptl);
			mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
			return;
		}
		struct page *page = pmd_head_page(*pmd);
		BUG_ON(!page_count(page));
		get_page(page);
		spin_unlock(ptl);
		mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
		split_huge_page(page);
		put_page(page);
		// A racing write fault may have mapped a new huge page before
		// the split took the anon_vma lock.
		if (likely(!pmd_trans_huge(*pmd)))
			return;
	}
}

void split_huge_page_pmd_mm(struct mm_struct *mm, unsigned long address, pmd_t *pmd)
{
	struct vm_area_struct *vma = find_vma(mm, address);
	BUG_ON(!vma);
	split_huge_page_pmd(vma, address, pmd);
}

void split_huge_page_address(struct mm_struct *mm, unsigned long address)
{
	BUG_ON(address & ~HPAGE_PMD_MASK);
	pmd_t *pmd = mm_pmd_offset(mm, address);
	if (!pmd || !pmd_present(*pmd))
		return;
	// mmap_sem is held for write: no huge PMD can appear meanwhile.
	split_huge_page_pmd_mm(mm, address, pmd);
}

void __vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     long adjust_next)
{
	auto split_if_cut = [](struct vm_area_struct *v, unsigned long addr) {
		if ((addr & ~HPAGE_PMD_MASK) && (addr & HPAGE_PMD_MASK) >= v->vm_start &&
		    (addr & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE <= v->vm_end)
			split_huge_page_address(v->vm_mm, addr & HPAGE_PMD_MASK);
	};
	split_if_cut(vma, start);
	split_if_cut(vma, end);
	if (adjust_next > 0) {
		struct vm_area_struct *next = vma->vm_next;
		split_if_cut(next, next->vm_start + static_cast<unsigned long>(adjust_next) * PAGE_SIZE);
	}
}

} // extern "C"

// ---- Mode, controls and start-up -------------------------------------------------

namespace {

// The words of the two three-way files, in the order they are printed.
constexpr const char *KEYWORDS[] = {"always", "madvise", "never"};

// "[always] madvise never\n" and its kin for a pair of mode bits.
ssize_t double_flag_show(char *buf, transparent_hugepage_flag first, transparent_hugepage_flag second)
{
	const int chosen = thp_flag(first) ? 0 : thp_flag(second) ? 1 : 2;
	int len = 0;
	for (int i = 0; i < 3; i++)
		len += sprintf(buf + len, i == chosen ? "[%s]%s" : "%s%s", KEYWORDS[i], i == 2 ? "\n" : " ");
	return len;
}

// The first keyword whose leading min(count, length) bytes match: a
// trailing newline is ignored and a prefix selects its keyword.
int match_keyword(const char *buf, size_t count)
{
	for (int i = 0; i < 3; i++) {
		const size_t len = strlen(KEYWORDS[i]);
		if (!memcmp(KEYWORDS[i], buf, count < len ? count : len))
			return i;
	}
	return -1;
}

ssize_t double_flag_store(const char *buf, size_t count, transparent_hugepage_flag first,
			  transparent_hugepage_flag second)
{
	switch (match_keyword(buf, count)) {
	case 0:
		set_bit(first, &transparent_hugepage_flags);
		clear_bit(second, &transparent_hugepage_flags);
		break;
	case 1:
		clear_bit(first, &transparent_hugepage_flags);
		set_bit(second, &transparent_hugepage_flags);
		break;
	case 2:
		clear_bit(first, &transparent_hugepage_flags);
		clear_bit(second, &transparent_hugepage_flags);
		break;
	default:
		return -EINVAL;
	}
	return static_cast<ssize_t>(count);
}

ssize_t single_flag_show(char *buf, transparent_hugepage_flag flag)
{
	return sprintf(buf, "%d\n", thp_flag(flag) ? 1 : 0);
}

ssize_t single_flag_store(const char *buf, size_t count, transparent_hugepage_flag flag)
{
	unsigned long long value;
	const int err = kstrtoull(buf, 10, &value);
	if (err)
		return err;
	if (value > 1)
		return -EINVAL;
	if (value)
		set_bit(flag, &transparent_hugepage_flags);
	else
		clear_bit(flag, &transparent_hugepage_flags);
	return static_cast<ssize_t>(count);
}

// A decimal setting within [min, max]; anything else is -EINVAL.
ssize_t uint_store(const char *buf, size_t count, unsigned int *var, unsigned long min, unsigned long max)
{
	unsigned long long value;
	if (kstrtoull(buf, 10, &value) || value < min || value > max)
		return -EINVAL;
	WRITE_ONCE(*var, static_cast<unsigned int>(value));
	return static_cast<ssize_t>(count);
}

// One of khugepaged's sleep times, in milliseconds; a new one also wakes
// the thread.
ssize_t sleep_millisecs_store(const char *buf, size_t count, unsigned int *var)
{
	const ssize_t ret = uint_store(buf, count, var, 0, 0xffffffffUL);
	if (ret > 0)
		wake_up_interruptible(&khugepaged_wait);
	return ret;
}

struct kobject *hugepage_kobj;

} // namespace

extern "C" {

ssize_t enabled_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return double_flag_show(buf, TRANSPARENT_HUGEPAGE_FLAG, TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG);
}

ssize_t enabled_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	ssize_t ret = double_flag_store(buf, count, TRANSPARENT_HUGEPAGE_FLAG, TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG);
	if (ret > 0) {
		MutexGuard guard(khugepaged_mutex);
		const int err = start_khugepaged();
		if (err)
			ret = err;
	}
	return ret;
}

ssize_t defrag_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return double_flag_show(buf, TRANSPARENT_HUGEPAGE_DEFRAG_FLAG, TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG);
}

ssize_t defrag_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return double_flag_store(buf, count, TRANSPARENT_HUGEPAGE_DEFRAG_FLAG,
				 TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG);
}

ssize_t use_zero_page_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return single_flag_show(buf, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}

ssize_t use_zero_page_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return single_flag_store(buf, count, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}

ssize_t khugepaged_defrag_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return single_flag_show(buf, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}

ssize_t khugepaged_defrag_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return single_flag_store(buf, count, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}

ssize_t khugepaged_max_ptes_none_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(khugepaged_max_ptes_none));
}

ssize_t khugepaged_max_ptes_none_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return uint_store(buf, count, &khugepaged_max_ptes_none, 0, HPAGE_PMD_NR - 1);
}

ssize_t pages_to_scan_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(khugepaged_pages_to_scan));
}

ssize_t pages_to_scan_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return uint_store(buf, count, &khugepaged_pages_to_scan, 1, 0xffffffffUL);
}

ssize_t pages_collapsed_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(khugepaged_pages_collapsed));
}

ssize_t full_scans_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(khugepaged_full_scans));
}

ssize_t scan_sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(khugepaged_scan_sleep_millisecs));
}

ssize_t scan_sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return sleep_millisecs_store(buf, count, &khugepaged_scan_sleep_millisecs);
}

ssize_t alloc_sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(khugepaged_alloc_sleep_millisecs));
}

ssize_t alloc_sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return sleep_millisecs_store(buf, count, &khugepaged_alloc_sleep_millisecs);
}

} // extern "C"

namespace {

struct kobj_attribute enabled_attr = {{"enabled", 0644}, enabled_show, enabled_store};
struct kobj_attribute defrag_attr = {{"defrag", 0644}, defrag_show, defrag_store};
struct kobj_attribute use_zero_page_attr = {{"use_zero_page", 0644}, use_zero_page_show, use_zero_page_store};
struct kobj_attribute khugepaged_defrag_attr = {{"defrag", 0644}, khugepaged_defrag_show, khugepaged_defrag_store};
struct kobj_attribute khugepaged_max_ptes_none_attr = {
	{"max_ptes_none", 0644}, khugepaged_max_ptes_none_show, khugepaged_max_ptes_none_store};
struct kobj_attribute pages_to_scan_attr = {{"pages_to_scan", 0644}, pages_to_scan_show, pages_to_scan_store};
struct kobj_attribute pages_collapsed_attr = {{"pages_collapsed", 0444}, pages_collapsed_show, nullptr};
struct kobj_attribute full_scans_attr = {{"full_scans", 0444}, full_scans_show, nullptr};
struct kobj_attribute scan_sleep_millisecs_attr = {
	{"scan_sleep_millisecs", 0644}, scan_sleep_millisecs_show, scan_sleep_millisecs_store};
struct kobj_attribute alloc_sleep_millisecs_attr = {
	{"alloc_sleep_millisecs", 0644}, alloc_sleep_millisecs_show, alloc_sleep_millisecs_store};

struct attribute *hugepage_attrs[] = {
	&enabled_attr.attr,
	&defrag_attr.attr,
	&use_zero_page_attr.attr,
	nullptr,
};

constinit const struct attribute_group hugepage_attr_group = {
	.attrs = hugepage_attrs,
};

struct attribute *khugepaged_attrs[] = {
	&khugepaged_defrag_attr.attr,
	&khugepaged_max_ptes_none_attr.attr,
	&pages_to_scan_attr.attr,
	&pages_collapsed_attr.attr,
	&full_scans_attr.attr,
	&scan_sleep_millisecs_attr.attr,
	&alloc_sleep_millisecs_attr.attr,
	nullptr,
};

constinit const struct attribute_group khugepaged_attr_group = {
	.name = "khugepaged",
	.attrs = khugepaged_attrs,
};

// The directory and its two groups; the error of the first step that
// failed, with what was made removed.
int hugepage_init_sysfs()
{
	hugepage_kobj = kobject_create_and_add("transparent_hugepage", mm_kobj);
	if (unlikely(!hugepage_kobj)) {
		pr_err("huge_memory: failed to create transparent hugepage kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(hugepage_kobj, &hugepage_attr_group);
	if (err) {
		pr_err("huge_memory: failed to register transparent hugepage group\n");
		kobject_put(hugepage_kobj);
		return err;
	}
	err = sysfs_create_group(hugepage_kobj, &khugepaged_attr_group);
	if (err) {
		pr_err("huge_memory: failed to register transparent hugepage group\n");
		sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
		kobject_put(hugepage_kobj);
		return err;
	}
	return 0;
}

void hugepage_exit_sysfs()
{
	sysfs_remove_group(hugepage_kobj, &khugepaged_attr_group);
	sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
	kobject_put(hugepage_kobj);
}

// Registration records of khugepaged: a hash link, a list link and the
// address space.
constexpr unsigned int MM_SLOT_SIZE = 40;

int __init hugepage_init()
{
	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		transparent_hugepage_flags = 0;
		return -EINVAL;
	}
	int err = hugepage_init_sysfs();
	if (err)
		return err;
	mm_slot_cache = kmem_cache_create("khugepaged_mm_slot", MM_SLOT_SIZE, 8, 0, nullptr);
	if (!mm_slot_cache) {
		hugepage_exit_sysfs();
		return -ENOMEM;
	}
	register_shrinker(&huge_zero_page_shrinker);
	// Too little memory for huge pages to pay: everything off.
	if (totalram_pages < (512UL << (20 - PAGE_SHIFT)))
		transparent_hugepage_flags = 0;
	start_khugepaged();
	return 0;
}
subsys_initcall(hugepage_init);

int __init setup_transparent_hugepage(char *str)
{
	bool ok = false;
	if (str) {
		if (!strcmp(str, "always")) {
			set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			ok = true;
		} else if (!strcmp(str, "madvise")) {
			clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			ok = true;
		} else if (!strcmp(str, "never")) {
			clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			ok = true;
		}
	}
	if (!ok)
		pr_warn("huge_memory: transparent_hugepage= cannot parse, ignored\n");
	return ok ? 1 : 0;
}
__setup("transparent_hugepage=", setup_transparent_hugepage);

} // namespace

extern "C" int set_recommended_min_free_kbytes(void)
{
	if (!khugepaged_enabled())
		return 0;
	unsigned long nr_zones = 0;
	int nid;
	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);
		for (int z = 0; z < MAX_NR_ZONES; z++)
			if (pgdat->node_zones[z].present_pages)
				nr_zones++;
	}
	// Two free pageblocks per zone for fragmentation avoidance, and three
	// of each migrate type free.
	constexpr unsigned long PAGES_PER_ZONE = HPAGE_PMD_NR * (2 + 3 * 3);
	static_assert(PAGES_PER_ZONE == 5632);
	unsigned long recommended = nr_zones * PAGES_PER_ZONE;
	const unsigned long cap = nr_free_buffer_pages() / 20;
	if (recommended > cap)
		recommended = cap;
	recommended <<= PAGE_SHIFT - 10;
	if (recommended > static_cast<unsigned long>(min_free_kbytes)) {
		if (user_min_free_kbytes >= 0)
			pr_info("huge_memory: raising min_free_kbytes from %d to %lu to help transparent hugepage allocations\n",
				min_free_kbytes, recommended);
		min_free_kbytes = static_cast<int>(recommended);
	}
	setup_per_zone_wmarks();
	return 0;
}

namespace {
int __init thp_late_min_free_kbytes()
{
	return set_recommended_min_free_kbytes();
}
late_initcall(thp_late_min_free_kbytes);
} // namespace
