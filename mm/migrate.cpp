// Page migration. A page taken off its LRU list is locked, every mapping
// of it is replaced by a migration entry naming it, its page-cache slot
// (or anonymous identity) moves to a target page with the reference count
// frozen, the data and flags are copied, and the migration entries become
// mappings of the target. A task that faults on a migration entry sleeps on
// the old page's lock, which is held until the entries are gone.
//
// Lock order: page lock -> target page lock -> anon_vma rwsem or
// i_mmap_mutex -> page-table lock; page lock -> mapping tree_lock
// (interrupts off) -> buffer locks (try-lock only, asynchronous mode).
#include <varno/buffer_head.h>
#include <varno/cpuset.h>
#include <varno/mempolicy.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/hugetlb.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/ksm.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/balloon_compaction.h>
#include <varno/migrate.h>
#include <varno/mmu_notifier.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <asm/current.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <trace/events/migrate.h>

#include "internal.h"
#include "mm_inline.h"
#include "vmscan_internal.h"

namespace {

constexpr int MIGRATE_PASSES = 10;
// From this pass on (counting from 0) page locks and writeback are waited for.
constexpr int FORCE_PASS = 3;
constexpr auto MIGRATION_UNMAP = static_cast<enum ttu_flags>(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
static_assert(MIGRATION_UNMAP == 770);
static_assert(PF_SWAPWRITE == 0x800000);

bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

enum zone_stat_item isolated_counter(const struct page *page)
{
	return page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;
}

// ---- Migration entries ---------------------------------------------------

// One visit of the walk over new's mappings: an entry still naming old
// becomes a mapping of new.
int remove_migration_pte(struct page *newpage, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	struct page *old = static_cast<struct page *>(arg);
	struct mm_struct *mm = vma->vm_mm;
	// A huge-pool page sits in one huge entry under that entry's lock.
	const bool huge = PageHuge(newpage);
	pte_t *ptep;
	spinlock_t *ptl;
	if (huge) {
		ptep = huge_pte_offset(mm, addr);
		if (!ptep)
			return RMAP_AGAIN;
		ptl = huge_pte_lockptr(page_hstate(newpage), mm, ptep);
	} else {
		pmd_t *pmd = mm_find_pmd(mm, addr);
		if (!pmd)
			return RMAP_AGAIN;
		ptl = pte_lockptr(mm, pmd);
		ptep = pte_offset_map(pmd, addr);
	}
	SpinLockGuard guard(*ptl);
	const pte_t pte = *ptep;
	if (!pte_is_swap(pte))
		return RMAP_AGAIN;
	const swp_entry_t entry = pte_to_swp_entry(pte);
	if (!swp_entry_is_migration(entry) || pfn_to_page(swp_offset(entry)) != old)
		return RMAP_AGAIN;
	get_page(newpage);
	pte_t npte = pte_mkold(pfn_pte(page_to_pfn(newpage), vma->vm_page_prot));
	if (pte_swp_soft_dirty(pte))
		npte = __pte(pte_val(npte) | PTE_SOFT_DIRTY);
	if (swp_type(entry) == SWP_MIGRATION_WRITE)
		npte = pte_mkwrite(npte);
	if (huge)
		npte = pte_mkhuge(npte);
	set_pte_at(mm, addr, ptep, npte);
	// A huge file page counts in no mapped-page statistic: it only gains
	// a mapping.
	if (huge && PageAnon(newpage))
		hugepage_add_anon_rmap(newpage, vma, addr);
	else if (huge)
		page_dup_rmap(newpage);
	else if (PageAnon(newpage))
		page_add_anon_rmap(newpage, vma, addr);
	else
		page_add_file_rmap(newpage);
	return RMAP_AGAIN;
}

// Nonlinear file mappings cannot be searched by index: each is visited at
// the address the page's index gives, when that lies inside it.
int remove_migration_ptes_nonlinear(struct page *newpage, struct address_space *mapping, void *arg)
{
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
		const unsigned long addr = vma->vm_start + ((newpage->index - vma->vm_pgoff) << PAGE_SHIFT);
		if (newpage->index >= vma->vm_pgoff && addr >= vma->vm_start && addr < vma->vm_end)
			remove_migration_pte(newpage, vma, addr, arg);
	}
	return RMAP_AGAIN;
}

// ---- Buffers ------------------------------------------------------------

bool trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit_lock(BH_Lock, &bh->b_state); }

// Every buffer of the page referenced and locked, waiting except in
// asynchronous mode; false (nothing held) when a try-lock fails.
bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode)
{
	struct buffer_head *bh = head;
	if (mode != MIGRATE_ASYNC) {
		do {
			get_bh(bh);
			lock_buffer(bh);
			bh = bh->b_this_page;
		} while (bh != head);
		return true;
	}
	do {
		get_bh(bh);
		if (!trylock_buffer(bh)) {
			put_bh(bh);
			for (struct buffer_head *done = head; done != bh; done = done->b_this_page) {
				unlock_buffer(done);
				put_bh(done);
			}
			return false;
		}
		bh = bh->b_this_page;
	} while (bh != head);
	return true;
}

// ---- Moving one page ------------------------------------------------------

// A dirty page whose mapping cannot move it: written out with the earlier
// mappings restored; the next pass finds it clean.
int writeout(struct address_space *mapping, struct page *page)
{
	if (!mapping->a_ops->writepage)
		return -EINVAL;
	if (!clear_page_dirty_for_io(page))
		return -EAGAIN; // someone else is writing it
	remove_migration_ptes(page, page);
	struct writeback_control wbc = {};
	wbc.nr_to_write = 1;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.for_reclaim = 1;
	const int rc = mapping->a_ops->writepage(page, &wbc);
	// writepage unlocked the page, unless it asked for it to stay active.
	if (rc != AOP_WRITEPAGE_ACTIVATE)
		lock_page(page);
	return rc < 0 ? -EIO : -EAGAIN;
}

int fallback_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
			  enum migrate_mode mode)
{
	if (PageDirty(page)) {
		if (mode != MIGRATE_SYNC)
			return -EBUSY;
		return writeout(mapping, page);
	}
	if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
		return -EAGAIN;
	return migrate_page(mapping, newpage, page, mode);
}

// Moves an unmapped, locked page to newpage through its mapping's own
// operation; with remap, its migration entries become mappings of newpage.
int move_to_new_page(struct page *newpage, struct page *page, bool remap, enum migrate_mode mode)
{
	BUG_ON(!trylock_page(newpage));
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	if (PageSwapBacked(page))
		SetPageSwapBacked(newpage);

	struct address_space *mapping = page_mapping(page);
	int rc;
	if (!mapping)
		rc = migrate_page(mapping, newpage, page, mode);
	else if (mapping->a_ops->migratepage)
		rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
	else
		rc = fallback_migrate_page(mapping, newpage, page, mode);

	if (rc != MIGRATEPAGE_SUCCESS) {
		newpage->mapping = nullptr;
	} else {
		if (remap)
			remove_migration_ptes(page, newpage);
		page->mapping = nullptr;
	}
	unlock_page(newpage);
	return rc;
}

// The locked part of moving one page; -EAGAIN when it should be tried again.
int lock_unmap_and_move(struct page *page, struct page *newpage, bool force, enum migrate_mode mode)
{
	if (!trylock_page(page)) {
		if (!force || mode == MIGRATE_ASYNC || (current->flags & PF_MEMALLOC))
			return -EAGAIN;
		lock_page(page);
	}
	struct mem_cgroup *memcg = nullptr;
	mem_cgroup_prepare_migration(page, newpage, &memcg);

	int rc = -EAGAIN;
	// The part after the charge was prepared; it ends with the page still
	// locked.
	auto move = [&]() -> int {
		if (PageWriteback(page)) {
			if (mode != MIGRATE_SYNC)
				return -EBUSY;
			if (!force)
				return -EAGAIN;
			wait_on_page_writeback(page);
		}
		// The anon_vma must outlive the unmapping: once the page is
		// unmapped nothing else may hold it. A swap-cache page whose
		// anon_vma is gone is moved but not remapped (it has no
		// mappings left to restore).
		struct anon_vma *anon_vma = nullptr;
		bool remap = true;
		if (PageAnon(page) && !PageKsm(page)) {
			anon_vma = page_get_anon_vma(page);
			if (!anon_vma) {
				if (!PageSwapCache(page))
					return -EAGAIN;
				remap = false;
			}
		}
		// A balloon page needs no unmapping: its driver moves it. (The
		// page is locked here, so its mapping alone says so.)
		if (unlikely(__is_movable_balloon_page(page))) {
			const int result = balloon_page_migrate(newpage, page, mode);
			if (anon_vma)
				put_anon_vma(anon_vma);
			return result;
		}
		int result = -EAGAIN;
		if (!page->mapping) {
			// Buffers with no mapping left: free them and come back.
			if (page_has_private(page)) {
				try_to_free_buffers(page);
				return -EAGAIN;
			}
		} else {
			try_to_unmap(page, MIGRATION_UNMAP);
		}
		if (!page_mapped(page))
			result = move_to_new_page(newpage, page, remap, mode);
		if (result != MIGRATEPAGE_SUCCESS && remap)
			remove_migration_ptes(page, page);
		if (anon_vma)
			put_anon_vma(anon_vma);
		return result;
	};
	rc = move();
	mem_cgroup_end_migration(memcg, page, newpage, rc == MIGRATEPAGE_SUCCESS);
	unlock_page(page);
	return rc;
}

// Moves one isolated page of the list; a page that is done with (moved or
// failed for good) leaves the list and goes back to its LRU list, freed
// there when it was moved.
int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page, unsigned long private_, struct page *page,
		   bool force, enum migrate_mode mode)
{
	// A transparent huge page moves as 512 small pages: the head here,
	// the tails back on the LRU. One that lost its anon_vma stays.
	if (unlikely(PageTransHuge(page)) && unlikely(split_huge_page(page))) {
		list_del(&page->lru);
		dec_zone_page_state(page, isolated_counter(page));
		putback_lru_page(page);
		return MIGRATEPAGE_SUCCESS;
	}
	int *result = nullptr;
	struct page *newpage = get_new_page(page, private_, &result);
	if (!newpage)
		return -ENOMEM;

	int rc = MIGRATEPAGE_SUCCESS;
	// Only the isolation's reference is left: the page was freed meanwhile.
	if (page_count(page) != 1)
		rc = lock_unmap_and_move(page, newpage, force, mode);

	// The balloon driver took the target and let the old page go: drop
	// the isolation's and the balloon's references, freeing it.
	if (unlikely(rc == MIGRATEPAGE_BALLOON_SUCCESS)) {
		list_del_init(&page->lru);
		dec_zone_page_state(page, isolated_counter(page));
		page->mapping = nullptr;
		put_page(page);
		put_page(page);
		return MIGRATEPAGE_SUCCESS;
	}

	if (rc != -EAGAIN) {
		list_del(&page->lru);
		dec_zone_page_state(page, isolated_counter(page));
		putback_lru_page(page);
	}
	// An unused target goes back to its giver, or is freed by the put-back.
	if (rc != MIGRATEPAGE_SUCCESS && put_new_page) {
		ClearPageSwapBacked(newpage);
		put_new_page(newpage, private_);
	} else {
		putback_lru_page(newpage);
	}
	if (result)
		*result = rc != MIGRATEPAGE_SUCCESS ? rc : page_to_nid(newpage);
	return rc;
}

// Moves one isolated huge-pool page of the list. Unless it is to be
// tried again, it leaves the list for its pool's active list, freed there
// when it was moved.
int unmap_and_move_huge_page(new_page_t get_new_page, free_page_t put_new_page, unsigned long private_,
			     struct page *hpage, bool force, enum migrate_mode mode)
{
	// Only 2 MiB pages have migration entries the fault and walk paths
	// understand.
	if (huge_page_order(page_hstate(hpage)) != HPAGE_PMD_ORDER) {
		putback_active_hugepage(hpage);
		return -ENOSYS;
	}
	int *result = nullptr;
	struct page *new_hpage = get_new_page(hpage, private_, &result);
	if (!new_hpage)
		return -ENOMEM;

	int rc = -EAGAIN;
	bool locked = trylock_page(hpage);
	if (!locked && force && mode == MIGRATE_SYNC) {
		lock_page(hpage);
		locked = true;
	}
	if (locked) {
		// The anon_vma must outlive the unmapping, as for small pages.
		struct anon_vma *anon_vma = PageAnon(hpage) ? page_get_anon_vma(hpage) : nullptr;
		try_to_unmap(hpage, MIGRATION_UNMAP);
		if (!page_mapped(hpage))
			rc = move_to_new_page(new_hpage, hpage, true, mode);
		if (rc != MIGRATEPAGE_SUCCESS)
			remove_migration_ptes(hpage, hpage);
		if (anon_vma)
			put_anon_vma(anon_vma);
		unlock_page(hpage);
	}

	if (rc != -EAGAIN)
		putback_active_hugepage(hpage);
	if (result)
		*result = rc != MIGRATEPAGE_SUCCESS ? rc : page_to_nid(new_hpage);
	// An unused target goes back to its giver, or is freed by the put-back.
	if (rc != MIGRATEPAGE_SUCCESS && put_new_page)
		put_new_page(new_hpage, private_);
	else
		putback_active_hugepage(new_hpage);
	return rc;
}

} // namespace

extern "C" {

void remove_migration_ptes(struct page *old, struct page *newpage)
{
	struct rmap_walk_control rwc = {
		.arg = old,
		.rmap_one = remove_migration_pte,
		.done = nullptr,
		.file_nonlinear = remove_migration_ptes_nonlinear,
		.anon_lock = nullptr,
		.invalid_vma = nullptr,
	};
	rmap_walk(newpage, &rwc);
}

void __migration_entry_wait(struct mm_struct *, pte_t *ptep, spinlock_t *ptl)
{
	struct page *page;
	{
		SpinLockGuard guard(*ptl);
		const pte_t pte = *ptep;
		if (!pte_is_swap(pte))
			return;
		const swp_entry_t entry = pte_to_swp_entry(pte);
		if (!swp_entry_is_migration(entry))
			return;
		page = pfn_to_page(swp_offset(entry));
		// Migration keeps the page locked while any entry names it.
		BUG_ON(!PageLocked(page));
		// A page on its way to being freed: the fault is simply retried.
		if (!atomic_inc_not_zero(&page->_count))
			return;
	}
	wait_on_page_locked(page);
	put_page(page);
}

void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	__migration_entry_wait(mm, pte_offset_map(pmd, address), pte_lockptr(mm, pmd));
}

// A huge-pool entry is guarded by the lock its page size gives: the split
// per-table lock for 2 MiB pages, the address space's table lock else.
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte)
{
	__migration_entry_wait(mm, pte, huge_pte_lockptr(hstate_vma(vma), mm, pte));
}

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
			      struct buffer_head *head, enum migrate_mode mode, int extra_count)
{
	int expected = 1 + extra_count;
	if (!mapping)
		return page_count(page) == expected ? MIGRATEPAGE_SUCCESS : -EAGAIN;

	SpinLockIrqGuard guard(mapping->tree_lock);
	void **slot = radix_tree_lookup_slot(&mapping->page_tree, page_index(page));
	expected += 1 + (page_has_private(page) ? 1 : 0);
	if (!slot || page_count(page) != expected || radix_tree_deref_slot_protected(slot) != page)
		return -EAGAIN;
	// Frozen at 0, a lock-free lookup cannot take a reference and retries
	// until the slot holds the new page.
	if (atomic_cmpxchg(&page->_count, expected, 0) != expected)
		return -EAGAIN;
	if (mode == MIGRATE_ASYNC && head && !buffer_migrate_lock_buffers(head, mode)) {
		atomic_set(&page->_count, expected);
		return -EAGAIN;
	}
	get_page(newpage);
	if (PageSwapCache(page)) {
		SetPageSwapCache(newpage);
		newpage->private_ = page->private_;
	}
	radix_tree_replace_slot(slot, newpage);
	// The cache's reference moved to the new page.
	smp_wmb();
	atomic_set(&page->_count, expected - 1);

	__dec_zone_page_state(page, NR_FILE_PAGES);
	__inc_zone_page_state(newpage, NR_FILE_PAGES);
	if (!PageSwapCache(page) && PageSwapBacked(page)) {
		__dec_zone_page_state(page, NR_SHMEM);
		__inc_zone_page_state(newpage, NR_SHMEM);
	}
	return MIGRATEPAGE_SUCCESS;
}

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page)
{
	if (!mapping)
		return page_count(page) == 1 ? MIGRATEPAGE_SUCCESS : -EAGAIN;
	SpinLockIrqGuard guard(mapping->tree_lock);
	void **slot = radix_tree_lookup_slot(&mapping->page_tree, page_index(page));
	const int expected = 2 + (page_has_private(page) ? 1 : 0);
	if (!slot || page_count(page) != expected || radix_tree_deref_slot_protected(slot) != page)
		return -EAGAIN;
	if (atomic_cmpxchg(&page->_count, expected, 0) != expected)
		return -EAGAIN;
	get_page(newpage);
	radix_tree_replace_slot(slot, newpage);
	smp_wmb();
	atomic_set(&page->_count, expected - 1);
	return MIGRATEPAGE_SUCCESS;
}

namespace {

// The contents alone. A compound page (a huge-page pool page or a
// transparent huge page) is copied whole, base page by base page, with a
// chance to reschedule before each: a 2 MiB copy is long enough to matter.
// Only single pages are copied under a spin lock (the aio ring's), and
// they never reschedule.
void migrate_page_data(struct page *newpage, struct page *page)
{
	const unsigned long nr = 1UL << compound_order(page);
	if (nr == 1) {
		copy_page(page_address(newpage), page_address(page));
		return;
	}
	for (unsigned long i = 0; i < nr; i++) {
		cond_resched();
		copy_page(page_address(nth_page(newpage, i)), page_address(nth_page(page, i)));
	}
}

// Everything but the contents: flags, dirty state, mlock, KSM link, and
// the old page's swap-cache and private state cleared last.
void migrate_page_states(struct page *newpage, struct page *page)
{
	if (PageError(page))
		SetPageError(newpage);
	if (PageReferenced(page))
		SetPageReferenced(newpage);
	if (PageUptodate(page))
		SetPageUptodate(newpage);
	if (test_and_clear_bit(PG_active, &page->flags)) {
		BUG_ON(PageUnevictable(page));
		SetPageActive(newpage);
	} else if (test_and_clear_bit(PG_unevictable, &page->flags)) {
		SetPageUnevictable(newpage);
	}
	if (PageChecked(page))
		SetPageChecked(newpage);
	if (PageMappedToDisk(page))
		SetPageMappedToDisk(newpage);

	if (PageDirty(page)) {
		clear_page_dirty_for_io(page);
		// Swap-backed pages carry no dirty accounting; others are
		// dirtied through the page cache, which redoes it.
		if (PageSwapBacked(page))
			SetPageDirty(newpage);
		else
			__set_page_dirty_nobuffers(newpage);
	}

	page_cpupid_xchg_last(newpage, page_cpupid_xchg_last(page, -1));

	if (test_and_clear_bit(PG_mlocked, &page->flags)) {
		const long nr = hpage_nr_pages(page);
		IrqSaveGuard irqs;
		__mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
		SetPageMlocked(newpage);
		__mod_zone_page_state(page_zone(newpage), NR_MLOCK, nr);
	}

	ksm_migrate_page(newpage, page);
	ClearPageSwapCache(page);
	ClearPagePrivate(page);
	page->private_ = 0;

	if (PageWriteback(newpage))
		end_page_writeback(newpage);
}

} // namespace

void migrate_page_copy(struct page *newpage, struct page *page)
{
	migrate_page_data(newpage, page);
	migrate_page_states(newpage, page);
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode)
{
	// The caller waited for writeback or refused the page.
	BUG_ON(PageWriteback(page));
	const int rc = migrate_page_move_mapping(mapping, newpage, page, nullptr, static_cast<enum migrate_mode>(mode), 0);
	if (rc != MIGRATEPAGE_SUCCESS)
		return rc;
	migrate_page_copy(newpage, page);
	return MIGRATEPAGE_SUCCESS;
}
EXPORT_SYMBOL(migrate_page);

int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode)
{
	if (!page_has_buffers(page))
		return migrate_page(mapping, newpage, page, mode);
	const auto m = static_cast<enum migrate_mode>(mode);
	struct buffer_head *head = page_buffers(page);
	const int rc = migrate_page_move_mapping(mapping, newpage, page, head, m, 0);
	if (rc != MIGRATEPAGE_SUCCESS)
		return rc;
	// The slot has moved: the buffers must follow whatever it costs.
	if (m != MIGRATE_ASYNC)
		BUG_ON(!buffer_migrate_lock_buffers(head, m));

	// The target's data must be in place before any buffer points at it:
	// the lookup finds the target in the page cache already, and a buffer
	// held in a per-processor lookup cache is read without any lock, so
	// an up-to-date buffer on the target must never show stale data.
	migrate_page_data(newpage, page);
	{
		// The slow lookup walks a ring under private_lock; it sees the
		// ring on one page or the other, never half moved.
		SpinLockGuard guard(mapping->private_lock);
		ClearPagePrivate(page);
		newpage->private_ = page->private_;
		page->private_ = 0;
		put_page(page);
		get_page(newpage);
		struct buffer_head *bh = head;
		do {
			const unsigned long offset = reinterpret_cast<unsigned long>(bh->b_data) & (PAGE_SIZE - 1);
			bh->b_page = newpage;
			bh->b_data = static_cast<char *>(page_address(newpage)) + offset;
			bh = bh->b_this_page;
		} while (bh != head);
		SetPagePrivate(newpage);
	}
	migrate_page_states(newpage, page);

	struct buffer_head *bh = head;
	do {
		unlock_buffer(bh);
		put_bh(bh);
		bh = bh->b_this_page;
	} while (bh != head);
	return MIGRATEPAGE_SUCCESS;
}
EXPORT_SYMBOL(buffer_migrate_page);

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page, unsigned long private_,
		  enum migrate_mode mode, int reason)
{
	const bool swapwrite = (current->flags & PF_SWAPWRITE) != 0;
	if (!swapwrite)
		current->flags |= PF_SWAPWRITE;

	int nr_failed = 0;
	int nr_succeeded = 0;
	// The passes; -ENOMEM (no target) ends them at once.
	auto passes = [&]() -> int {
		int retry = 1;
		for (int pass = 0; pass < MIGRATE_PASSES && retry; pass++) {
			retry = 0;
			struct page *page, *page2;
			list_for_each_entry_safe(page, page2, from, lru) {
				cond_resched();
				const int rc = PageHuge(page) ? unmap_and_move_huge_page(get_new_page, put_new_page,
											 private_, page,
											 pass >= FORCE_PASS, mode)
							      : unmap_and_move(get_new_page, put_new_page, private_, page,
									       pass >= FORCE_PASS, mode);
				if (rc == -ENOMEM)
					return -ENOMEM;
				if (rc == -EAGAIN)
					retry++;
				else if (rc == MIGRATEPAGE_SUCCESS)
					nr_succeeded++;
				else
					nr_failed++; // the page has left the list
			}
		}
		return nr_failed + retry;
	};
	const int rc = passes();
	if (nr_succeeded)
		count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
	if (nr_failed)
		count_vm_events(PGMIGRATE_FAIL, nr_failed);
	trace_mm_migrate_pages(static_cast<unsigned long>(nr_succeeded), static_cast<unsigned long>(nr_failed), mode,
			       reason);
	if (!swapwrite)
		current->flags &= ~PF_SWAPWRITE;
	return rc;
}

void putback_movable_pages(struct list_head *l)
{
	struct page *page, *page2;
	list_for_each_entry_safe(page, page2, l, lru) {
		// Huge-pool pages are isolated on no counter.
		if (unlikely(PageHuge(page))) {
			putback_active_hugepage(page);
			continue;
		}
		list_del(&page->lru);
		dec_zone_page_state(page, isolated_counter(page));
		if (unlikely(isolated_balloon_page(page)))
			balloon_page_putback(page);
		else
			putback_lru_page(page);
	}
}

int migrate_prep(void)
{
	lru_add_drain_all();
	return 0;
}

int migrate_prep_local(void)
{
	lru_add_drain();
	return 0;
}

int migrate_vmas(struct mm_struct *mm, const nodemask_t *to, const nodemask_t *from, unsigned long flags)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_ops && vma->vm_ops->migrate) {
			const int err = vma->vm_ops->migrate(vma, to, from, flags);
			if (err)
				return err;
		}
	}
	return 0;
}

struct task_struct *get_page_move_task(int pid)
{
	RcuReadGuard rcu;
	struct task_struct *task = pid ? find_task_by_vpid(pid) : current;
	if (!task)
		return static_cast<struct task_struct *>(ERR_PTR(-ESRCH));
	const struct cred *cred = current_cred();
	const struct cred *tcred = __task_cred(task);
	const bool same_owner = uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
				uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid);
	if (!same_owner && !capable(CAP_SYS_NICE))
		return static_cast<struct task_struct *>(ERR_PTR(-EPERM));
	get_task_struct(task);
	return task;
}

} // extern "C"

bool vma_migratable(const struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VMA_IO | VMA_PFN_MAP))
		return false;
	if (vma->vm_file && static_cast<int>(gfp_zone(mapping_gfp_mask(vma->vm_file->f_mapping))) < policy_zone)
		return false;
	return true;
}

// ---- move_pages ----

namespace {

// One request of a move_pages chunk: where, what was found there, the
// node wanted (MAX_NUMNODES ends the chunk), and the answer for the user.
struct page_to_node {
	unsigned long addr;
	struct page *page;
	int node;
	int status;
};
static_assert(sizeof(struct page_to_node) == 24);
static_assert(offsetof(struct page_to_node, node) == 16 && offsetof(struct page_to_node, status) == 20);

// A chunk fills one page, its last record the end marker.
constexpr unsigned long MOVE_PAGES_CHUNK = PAGE_SIZE / sizeof(struct page_to_node) - 1;
static_assert(MOVE_PAGES_CHUNK == 169);
// Addresses asked about at a time by the status query.
constexpr unsigned long PAGES_STAT_CHUNK = 16;

// The target of a page move_pages moves: a page on the wanted node only;
// the request's status slot receives the result.
struct page *new_page_node(struct page *page, unsigned long private_, int **result)
{
	auto *pm = reinterpret_cast<struct page_to_node *>(private_);
	while (pm->node != MAX_NUMNODES && pm->page != page)
		pm++;
	if (pm->node == MAX_NUMNODES)
		return nullptr;
	*result = &pm->status;
	if (PageHuge(page))
		return alloc_huge_page_node(page_hstate(compound_head(page)), pm->node);
	constexpr gfp_t gfp = static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | GFP_THISNODE;
	static_assert(gfp == 0x600da);
	return __alloc_pages_nodemask(gfp, 0, node_zonelist(pm->node, gfp), nullptr);
}

// Looks up and isolates the pages of one chunk, then moves them. The
// negative result of the move, or 0 (pages that did not move keep the
// status their move gave them).
int do_move_page_to_node_array(struct mm_struct *mm, struct page_to_node *pm, bool migrate_all)
{
	LIST_HEAD(pagelist);
	ReadSemGuard sem(mm->mmap_sem);
	for (struct page_to_node *pp = pm; pp->node != MAX_NUMNODES; pp++) {
		pp->page = nullptr;
		struct vm_area_struct *vma = find_vma(mm, pp->addr);
		if (!vma || pp->addr < vma->vm_start || !vma_migratable(vma)) {
			pp->status = -EFAULT;
			continue;
		}
		unsigned int page_mask;
		struct page *page = follow_page_mask(vma, pp->addr, GUP_GET | GUP_SPLIT, &page_mask);
		if (IS_ERR(page)) {
			pp->status = static_cast<int>(PTR_ERR(page));
			continue;
		}
		if (!page) {
			pp->status = -ENOENT;
			continue;
		}
		pp->status = [&]() -> int {
			if (PageReserved(page))
				return -ENOENT;
			pp->page = page;
			const int nid = page_to_nid(page);
			if (nid == pp->node)
				return nid;
			if (page_mapcount(page) > 1 && !migrate_all)
				return -EACCES;
			if (PageHuge(page)) {
				if (PageHead(page))
					isolate_huge_page(page, &pagelist);
				return -EACCES;
			}
			const int err = isolate_lru_page(page);
			if (!err) {
				list_add_tail(&page->lru, &pagelist);
				inc_zone_page_state(page, isolated_counter(page));
			}
			return err;
		}();
		put_page(page);
	}
	if (list_empty(&pagelist))
		return 0;
	const int err =
		migrate_pages(&pagelist, new_page_node, nullptr, reinterpret_cast<unsigned long>(pm), MIGRATE_SYNC, MR_SYSCALL);
	if (err)
		putback_movable_pages(&pagelist);
	return err;
}

// Moves the pages of the user's arrays chunk by chunk, writing each
// chunk's statuses once it is done.
int do_pages_move(struct mm_struct *mm, const nodemask_t &task_nodes, unsigned long nr_pages,
		  const unsigned long __user *pages, const int __user *nodes, int __user *status, int flags)
{
	auto *pm = reinterpret_cast<struct page_to_node *>(__get_free_page(GFP_KERNEL));
	if (!pm)
		return -ENOMEM;
	struct ChunkPage {
		struct page_to_node *pm;
		~ChunkPage() { free_page(reinterpret_cast<unsigned long>(pm)); }
	} chunk_page{pm};
	migrate_prep();
	for (unsigned long start = 0; start < nr_pages; start += MOVE_PAGES_CHUNK) {
		const unsigned long n = min(MOVE_PAGES_CHUNK, nr_pages - start);
		for (unsigned long j = 0; j < n; j++) {
			unsigned long addr;
			int node;
			if (get_user(addr, pages + start + j) || get_user(node, nodes + start + j))
				return -EFAULT;
			if (node < 0 || node >= MAX_NUMNODES || !node_state(node, N_MEMORY))
				return -ENODEV;
			if (!node_isset(node, task_nodes))
				return -EACCES;
			pm[j].addr = addr;
			pm[j].node = node;
		}
		pm[n].node = MAX_NUMNODES;
		const int err = do_move_page_to_node_array(mm, pm, flags & MPOL_MF_MOVE_ALL);
		if (err < 0)
			return err;
		for (unsigned long j = 0; j < n; j++) {
			if (put_user(pm[j].status, status + start + j))
				return -EFAULT;
		}
	}
	return 0;
}

// The node of each address's page, or why there is none.
void do_pages_stat_array(struct mm_struct *mm, unsigned long nr_pages, const unsigned long *pages, int *status)
{
	ReadSemGuard sem(mm->mmap_sem);
	for (unsigned long i = 0; i < nr_pages; i++) {
		struct vm_area_struct *vma = find_vma(mm, pages[i]);
		if (!vma || pages[i] < vma->vm_start) {
			status[i] = -EFAULT;
			continue;
		}
		unsigned int page_mask;
		struct page *page = follow_page_mask(vma, pages[i], 0, &page_mask);
		if (IS_ERR(page))
			status[i] = static_cast<int>(PTR_ERR(page));
		else if (!page || PageReserved(page))
			status[i] = -ENOENT;
		else
			status[i] = page_to_nid(page);
	}
}

int do_pages_stat(struct mm_struct *mm, unsigned long nr_pages, const unsigned long __user *pages,
		  int __user *status)
{
	while (nr_pages) {
		const unsigned long n = min(PAGES_STAT_CHUNK, nr_pages);
		unsigned long chunk_pages[PAGES_STAT_CHUNK];
		int chunk_status[PAGES_STAT_CHUNK];
		if (copy_from_user(chunk_pages, pages, n * sizeof(*pages)))
			return -EFAULT;
		do_pages_stat_array(mm, n, chunk_pages, chunk_status);
		if (copy_to_user(status, chunk_status, n * sizeof(*status)))
			return -EFAULT;
		pages += n;
		status += n;
		nr_pages -= n;
	}
	return 0;
}

} // namespace

extern "C" long sys_move_pages(pid_t pid, unsigned long nr_pages, const void __user *__user *pages,
			       const int __user *nodes, int __user *status, int flags)
{
	if (flags & ~(MPOL_MF_MOVE | MPOL_MF_MOVE_ALL))
		return -EINVAL;
	if ((flags & MPOL_MF_MOVE_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;
	struct task_struct *task = get_page_move_task(pid);
	if (IS_ERR(task))
		return PTR_ERR(task);
	int err = security_task_movememory(task);
	nodemask_t task_nodes = NODE_MASK_NONE;
	struct mm_struct *mm = nullptr;
	if (!err) {
		task_nodes = cpuset_mems_allowed(task);
		mm = get_task_mm(task);
	}
	put_task_struct(task);
	if (err)
		return err;
	if (!mm)
		return -EINVAL;
	const auto *addrs = reinterpret_cast<const unsigned long __user *>(pages);
	if (nodes)
		err = do_pages_move(mm, task_nodes, nr_pages, addrs, nodes, status, flags);
	else
		err = do_pages_stat(mm, nr_pages, addrs, status);
	mmput(mm);
	return err;
}

// ---- NUMA-balancing migration ----

namespace {

// Each node takes at most this many migrated pages per window; a node
// just over it refuses further hinting work for a grace time after.
constexpr unsigned int migrate_interval_millisecs = 100;
constexpr unsigned int pteupdate_interval_millisecs = 1000;
constexpr unsigned long ratelimit_pages = 128UL << (20 - PAGE_SHIFT);
static_assert(ratelimit_pages == 32768);

// Whether node pgdat may take nr more pages in this window. The count is
// added to without the lock: a lost update only lets one more through.
bool numamigrate_update_ratelimit(pg_data_t *pgdat, unsigned long nr_pages)
{
	if (time_after(jiffies, pgdat->numabalancing_migrate_next_window)) {
		SpinLockGuard guard(pgdat->numabalancing_migrate_lock);
		pgdat->numabalancing_migrate_nr_pages = 0;
		pgdat->numabalancing_migrate_next_window = jiffies + msecs_to_jiffies(migrate_interval_millisecs);
	}
	if (pgdat->numabalancing_migrate_nr_pages > ratelimit_pages) {
		trace_mm_numa_migrate_ratelimit(current, pgdat->node_id, nr_pages);
		return false;
	}
	pgdat->numabalancing_migrate_nr_pages += nr_pages;
	return true;
}

// Takes page off its LRU list when node pgdat has room above its high
// watermark for it; the caller's reference then passes to the isolation.
// 1 when isolated, else 0.
int numamigrate_isolate_page(pg_data_t *pgdat, struct page *page)
{
	const unsigned long nr_pages = PageTransHuge(page) ? HPAGE_PMD_NR : 1UL;
	bool room = false;
	for (int z = pgdat->nr_zones - 1; z >= 0; z--) {
		struct zone *zone = pgdat->node_zones + z;
		if (!populated_zone(zone) || !zone_reclaimable(zone))
			continue;
		if (zone_watermark_ok(zone, 0, zone->watermark[WMARK_HIGH] + nr_pages, 0, 0)) {
			room = true;
			break;
		}
	}
	if (!room)
		return 0;
	if (isolate_lru_page(page))
		return 0;
	// Mapping, caller and isolation: anything more and the huge page is
	// in use elsewhere.
	if (PageTransHuge(page) && page_count(page) != 3) {
		putback_lru_page(page);
		return 0;
	}
	mod_zone_page_state(page_zone(page), isolated_counter(page), static_cast<long>(nr_pages));
	put_page(page);
	return 1;
}

// A target on the node only, taken without reserves, retries, I/O or
// file-system work.
struct page *alloc_misplaced_dst_page(struct page *, unsigned long data, int **)
{
	const int nid = static_cast<int>(data);
	constexpr gfp_t gfp = (static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | GFP_THISNODE | GFP_NOMEMALLOC |
			       GFP_NORETRY | GFP_NOWARN) &
			      ~static_cast<gfp_t>(GFP_IO | GFP_FS);
	static_assert(gfp == 0x7121a);
	return __alloc_pages_nodemask(gfp, 0, node_zonelist(nid, gfp), nullptr);
}

} // namespace

extern "C" {

bool migrate_ratelimited(int node)
{
	pg_data_t *pgdat = NODE_DATA(node);
	if (time_after(jiffies, pgdat->numabalancing_migrate_next_window +
					msecs_to_jiffies(pteupdate_interval_millisecs)))
		return false;
	return pgdat->numabalancing_migrate_nr_pages >= ratelimit_pages;
}

int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node)
{
	pg_data_t *pgdat = NODE_DATA(node);
	// Shared libraries stay where they are.
	if (page_mapcount(page) > 1 && page_is_file_cache(page) && (vma->vm_flags & VMA_EXEC)) {
		put_page(page);
		return 0;
	}
	if (!numamigrate_update_ratelimit(pgdat, 1) || !numamigrate_isolate_page(pgdat, page)) {
		put_page(page);
		return 0;
	}
	LIST_HEAD(migratepages);
	list_add(&page->lru, &migratepages);
	const int left = migrate_pages(&migratepages, alloc_misplaced_dst_page, nullptr,
				       static_cast<unsigned long>(node), MIGRATE_ASYNC, MR_NUMA_MISPLACED);
	if (left) {
		if (!list_empty(&migratepages)) {
			list_del(&page->lru);
			dec_zone_page_state(page, isolated_counter(page));
			putback_lru_page(page);
		}
		return 0;
	}
	count_vm_event(NUMA_PAGE_MIGRATE);
	return 1;
}

namespace {

// Gives the old huge page back the state migrate_page_copy moved to the
// new one, which is then freed; the old one goes back on its LRU list.
// Both are locked; the old one is isolated.
void misplaced_transhuge_putback(struct page *page, struct page *new_page)
{
	if (test_and_clear_bit(PG_active, &new_page->flags))
		SetPageActive(page);
	if (test_and_clear_bit(PG_unevictable, &new_page->flags))
		SetPageUnevictable(page);
	if (test_and_clear_bit(PG_mlocked, &new_page->flags)) {
		IrqSaveGuard irqs;
		__mod_zone_page_state(page_zone(new_page), NR_MLOCK, -static_cast<long>(HPAGE_PMD_NR));
		SetPageMlocked(page);
		__mod_zone_page_state(page_zone(page), NR_MLOCK, HPAGE_PMD_NR);
	}
	unlock_page(new_page);
	put_page(new_page);
	get_page(page);
	putback_lru_page(page);
	mod_zone_page_state(page_zone(page), NR_ISOLATED_ANON, -static_cast<long>(HPAGE_PMD_NR));
}

} // namespace

int migrate_misplaced_transhuge_page(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, pmd_t entry,
				     unsigned long address, struct page *page, int node)
{
	pg_data_t *pgdat = NODE_DATA(node);
	const unsigned long start = address & HPAGE_PMD_MASK, end = start + HPAGE_PMD_SIZE;
	// The page stays: the entry becomes an ordinary one again.
	auto restore = [&] {
		{
			SpinLockGuard guard(*pmd_lockptr(mm, pmd));
			if (pmd_val(*pmd) == pmd_val(entry)) {
				set_pmd(pmd, pmd_mkyoung(pmd_mknonnuma(entry)));
				update_mmu_cache_pmd(vma, address, pmd);
			}
		}
		unlock_page(page);
		put_page(page);
		return 0;
	};
	if (!numamigrate_update_ratelimit(pgdat, HPAGE_PMD_NR))
		return restore();
	constexpr gfp_t gfp = (static_cast<gfp_t>(GFP_TRANSHUGE) | GFP_THISNODE) & ~static_cast<gfp_t>(GFP_WAIT);
	static_assert(gfp == 0x4752ca);
	struct page *new_page = alloc_pages_node(node, gfp, HPAGE_PMD_ORDER);
	if (new_page && !numamigrate_isolate_page(pgdat, page)) {
		put_page(new_page);
		new_page = nullptr;
	}
	if (!new_page) {
		count_vm_events(PGMIGRATE_FAIL, HPAGE_PMD_NR);
		return restore();
	}
	// From here the caller's reference is the isolation's.

	// A change of the entries under way elsewhere may not have flushed
	// yet: the copy must not race writes through stale translations.
	if (READ_ONCE(mm->tlb_flush_pending))
		flush_tlb_mm_range(mm, start, end, 0);
	lock_page(new_page);
	SetPageSwapBacked(new_page);
	new_page->mapping = page->mapping;
	new_page->index = page->index;
	migrate_page_copy(new_page, page);
	WARN_ON(PageLRU(new_page));

	mmu_notifier_invalidate_range_start(mm, start, end);
	SpinLockGuard ptl(*pmd_lockptr(mm, pmd));
	// The mapping's and the isolation's references only: anyone else
	// holding the page may write to it after the copy.
	auto give_up = [&] {
		ptl.unlock();
		mmu_notifier_invalidate_range_end(mm, start, end);
		misplaced_transhuge_putback(page, new_page);
		unlock_page(page);
		put_page(page);
		return 0;
	};
	if (pmd_val(*pmd) != pmd_val(entry) || page_count(page) != 2)
		return give_up();

	struct mem_cgroup *memcg = nullptr;
	mem_cgroup_prepare_migration(page, new_page, &memcg);
	const pmd_t new_entry =
		maybe_pmd_mkwrite(pmd_mkdirty_soft(pmd_mknonnuma(mk_huge_pmd(new_page, vma->vm_page_prot))), vma);
	page_add_new_anon_rmap(new_page, vma, start);
	pmdp_clear_flush(vma, start, pmd);
	set_pmd(pmd, new_entry);
	flush_tlb_mm_range(mm, start, end, 0);
	update_mmu_cache_pmd(vma, address, pmd);
	if (page_count(page) != 2) {
		set_pmd(pmd, entry);
		flush_tlb_mm_range(mm, start, end, 0);
		update_mmu_cache_pmd(vma, address, pmd);
		page_remove_rmap(new_page);
		mem_cgroup_end_migration(memcg, page, new_page, false);
		return give_up();
	}
	page_remove_rmap(page);
	mem_cgroup_end_migration(memcg, page, new_page, true);
	ptl.unlock();
	mmu_notifier_invalidate_range_end(mm, start, end);

	// page_add_new_anon_rmap has queued the new page for its LRU list
	// already: a second addition would put it there twice.
	unlock_page(new_page);
	unlock_page(page);
	// The mapping's and the isolation's references.
	put_page(page);
	put_page(page);
	count_vm_events(PGMIGRATE_SUCCESS, HPAGE_PMD_NR);
	count_vm_events(NUMA_PAGE_MIGRATE, HPAGE_PMD_NR);
	mod_zone_page_state(page_zone(page), NR_ISOLATED_ANON, -static_cast<long>(HPAGE_PMD_NR));
	return 1;
}

bool pmd_trans_migrating(pmd_t pmd)
{
	return PageLocked(pfn_to_page(pmd_pfn(pmd)));
}

void wait_migrate_huge_page(struct anon_vma *, pmd_t *pmd)
{
	wait_on_page_locked(pfn_to_page(pmd_pfn(*pmd)));
}

} // extern "C"

extern "C" {
constinit struct tracepoint __tracepoint_mm_migrate_pages = tracepoint_init("mm_migrate_pages");
constinit struct tracepoint __tracepoint_mm_numa_migrate_ratelimit = tracepoint_init("mm_numa_migrate_ratelimit");
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_mm_migrate_pages,
	&__tracepoint_mm_numa_migrate_ratelimit,
};
