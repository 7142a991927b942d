// User page tables from the kernel side: faults through handle_mm_fault
// on a fresh address space, the zero page, copy-on-write after the fork
// copy, protection changes, unmapping with page counts, and pinning.
#include <asm/pgalloc.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/mmu_notifier.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/shmem_fs.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/vmstat.h>

#include "memory_ktest.h"

namespace {

long anon_pages(struct mm_struct *mm) { return get_mm_counter(mm, MM_ANONPAGES); }

} // namespace

KTEST(memory, read_fault_maps_the_zero_page_and_write_replaces_it)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 4);
	KT_ASSERT(vma);

	KT_EXPECT_EQ(t.fault(vma, BASE + 0x123, false), 0U);
	pte_t *pte = t.entry(BASE);
	KT_ASSERT(pte);
	KT_EXPECT_EQ(pte_pfn(*pte), zero_pfn);
	KT_EXPECT(pte_special(*pte));
	KT_EXPECT(!pte_write(*pte));
	KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
	KT_EXPECT(!vma->anon_vma);

	// The write breaks copy-on-write of the zero page: a zeroed page of
	// its own, counted, writable and dirty.
	KT_EXPECT_EQ(t.fault(vma, BASE, true), FR_WRITE);
	KT_ASSERT(pte_present(*pte));
	KT_EXPECT(pte_pfn(*pte) != zero_pfn);
	KT_EXPECT(pte_write(*pte) && pte_dirty(*pte) && pte_soft_dirty(*pte));
	KT_EXPECT_EQ(anon_pages(t.mm()), 1L);
	struct page *page = t.page_at(BASE);
	KT_ASSERT(page);
	KT_EXPECT(PageAnon(page));
	KT_EXPECT_EQ(page_mapcount(page), 1);
	KT_EXPECT_EQ(page->index, BASE >> PAGE_SHIFT);
	const auto *bytes = static_cast<const unsigned char *>(page_address(page));
	bool zero = true;
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		zero &= bytes[i] == 0;
	KT_EXPECT(zero);
}

KTEST(memory, write_fault_on_an_empty_entry_installs_a_new_page)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 2);
	KT_ASSERT(vma);

	KT_EXPECT_EQ(t.fault(vma, BASE + PAGE_SIZE, true), 0U);
	pte_t *pte = t.entry(BASE + PAGE_SIZE);
	KT_ASSERT(pte && pte_present(*pte));
	KT_EXPECT_EQ(pte_val(*pte) & 0x842, 0x842UL); // writable, dirty, soft-dirty
	KT_EXPECT(vma->anon_vma);
	KT_EXPECT_EQ(anon_pages(t.mm()), 1L);
	KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 1L);
	// A second fault on the same entry finds it done.
	KT_EXPECT_EQ(t.fault(vma, BASE + PAGE_SIZE, true), 0U);
	KT_EXPECT_EQ(anon_pages(t.mm()), 1L);
}

KTEST(memory, fork_copy_shares_pages_until_each_side_writes)
{
	with_parent_and_child(KT_CURRENT, 2, true, [&](TestMm &parent, TestMm &child, struct vm_area_struct *pvma) {
		lru_add_drain_all(); // the new page's batch reference goes
		struct page *page = parent.page_at(BASE);
		KT_ASSERT(page);
		memset(page_address(page), 0x5a, PAGE_SIZE);

		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		KT_EXPECT(cvma->anon_vma && cvma->anon_vma != pvma->anon_vma);
		KT_EXPECT_EQ(cvma->anon_vma->parent, pvma->anon_vma);
		KT_EXPECT_EQ(cvma->anon_vma->root, pvma->anon_vma);
		// Write-protected on both sides, mapped twice.
		KT_EXPECT(!pte_write(*parent.entry(BASE)));
		KT_EXPECT(!pte_write(*child.entry(BASE)));
		KT_EXPECT_EQ(child.page_at(BASE), page);
		KT_EXPECT_EQ(page_mapcount(page), 2);
		KT_EXPECT_EQ(page_count(page), 2);
		KT_EXPECT_EQ(anon_pages(child.mm()), 1L);

		// The child's write copies: it gets the contents, the parent keeps
		// its page.
		KT_EXPECT_EQ(child.fault(cvma, BASE + 8, true), FR_WRITE);
		struct page *copy = child.page_at(BASE);
		KT_ASSERT(copy);
		KT_EXPECT(copy != page);
		KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(copy))[100], 0x5a);
		static_cast<unsigned char *>(page_address(copy))[100] = 0x11;
		KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(page))[100], 0x5a);
		KT_EXPECT_EQ(page_mapcount(page), 1);
		KT_EXPECT_EQ(page_count(page), 1);

		// The parent is now the only user: its write reuses the page.
		KT_EXPECT_EQ(parent.fault(pvma, BASE, true), FR_WRITE);
		KT_EXPECT_EQ(parent.page_at(BASE), page);
		KT_EXPECT(pte_write(*parent.entry(BASE)));
		KT_EXPECT_EQ(anon_pages(parent.mm()), 1L);
		KT_EXPECT_EQ(anon_pages(child.mm()), 1L);
	});
}

KTEST(memory, copy_on_write_in_a_locked_mapping_munlocks_the_old_page)
{
	with_parent_and_child(KT_CURRENT, 1, true, ANON_FLAGS | VMA_LOCKED,
			      [&](TestMm &parent, TestMm &child, struct vm_area_struct *pvma) {
		lru_add_drain_all();
		struct page *page = parent.page_at(BASE);
		KT_ASSERT(page);
		lock_page(page);
		mlock_vma_page(page);
		unlock_page(page);
		KT_ASSERT(PageMlocked(page));

		// The child's copy of the mapping is not locked, as after fork.
		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		cvma->vm_flags &= ~VMA_LOCKED;
		KT_ASSERT_EQ(page_mapcount(page), 2);

		// The parent's write copies; only the child's unlocked mapping
		// still maps the old page, which must no longer count as locked.
		KT_EXPECT_EQ(parent.fault(pvma, BASE, true), FR_WRITE);
		struct page *copy = parent.page_at(BASE);
		KT_ASSERT(copy && copy != page);
		KT_EXPECT_EQ(pte_val(*parent.entry(BASE)) & 0x842, 0x842UL); // writable, dirty, soft-dirty
		KT_EXPECT_EQ(child.page_at(BASE), page);
		KT_EXPECT(!PageMlocked(page));
	});
}

KTEST(memory, fork_during_migration_counts_the_page_and_leaves_read_entries)
{
	with_parent_and_child(KT_CURRENT, 1, true, [&](TestMm &parent, TestMm &child, struct vm_area_struct *pvma) {
		struct page *page = parent.page_at(BASE);
		KT_ASSERT(page);
		const unsigned long pfn = page_to_pfn(page);
		// The page is under migration: locked, its entry a write
		// migration entry naming it.
		lock_page(page);
		pte_t *ptep = parent.entry(BASE);
		const pte_t mapped = *ptep;
		set_pte_at(parent.mm(), BASE, ptep, swp_entry_to_pte(swp_entry(SWP_MIGRATION_WRITE, pfn)));

		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_EXPECT(cvma);
		pte_t *cptep = child.entry(BASE);
		KT_EXPECT(cptep);
		if (cptep) {
			const swp_entry_t centry = pte_to_swp_entry(*cptep);
			KT_EXPECT_EQ(swp_type(centry), SWP_MIGRATION_READ);
			KT_EXPECT_EQ(swp_offset(centry), pfn);
		}
		const swp_entry_t pentry = pte_to_swp_entry(*ptep);
		KT_EXPECT_EQ(swp_type(pentry), SWP_MIGRATION_READ);
		KT_EXPECT_EQ(swp_offset(pentry), pfn);
		// The child counts the page; its unmap of the entry takes it back.
		KT_EXPECT_EQ(anon_pages(child.mm()), 1L);

		// The migration ends with the page where it was.
		set_pte_at(parent.mm(), BASE, ptep, mapped);
		unlock_page(page);
	});
}

KTEST(memory, fork_without_anonymous_pages_copies_nothing)
{
	// Faulted in by a read: the zero page only.
	with_parent_and_child(KT_CURRENT, 1, false, [&](TestMm &parent, TestMm &child, struct vm_area_struct *pvma) {
		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		KT_EXPECT(!child.entry(BASE));
	});
}

KTEST(memory, zap_drops_the_mapping_and_its_page_reference)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 8);
	KT_ASSERT(vma);
	for (unsigned long i = 0; i < 8; i++)
		KT_ASSERT_EQ(t.fault(vma, BASE + i * PAGE_SIZE, true), 0U);
	KT_EXPECT_EQ(anon_pages(t.mm()), 8L);
	// New pages wait in per-processor batches for the LRU lists, each
	// holding a reference there: put them on the lists first.
	lru_add_drain_all();
	struct page *page = t.page_at(BASE + 3 * PAGE_SIZE);
	KT_ASSERT(page);
	get_page(page); // keeps the page for the check
	KT_EXPECT_EQ(page_count(page), 2);

	zap_page_range(vma, BASE + 2 * PAGE_SIZE, 4 * PAGE_SIZE, nullptr);
	KT_EXPECT(pte_none(*t.entry(BASE + 3 * PAGE_SIZE)));
	KT_EXPECT(pte_present(*t.entry(BASE + PAGE_SIZE)));
	KT_EXPECT(pte_present(*t.entry(BASE + 6 * PAGE_SIZE)));
	KT_EXPECT_EQ(page_count(page), 1);
	KT_EXPECT_EQ(page_mapcount(page), 0);
	KT_EXPECT_EQ(anon_pages(t.mm()), 4L);
	put_page(page);
}

KTEST(memory, unmap_batch_flushes_when_its_batches_are_full)
{
	// More pages than the embedded batch and one extra batch hold.
	constexpr unsigned long PAGES = MMU_GATHER_BUNDLE + MAX_GATHER_BATCH + 20;
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, PAGES);
	KT_ASSERT(vma);
	for (unsigned long i = 0; i < PAGES; i++)
		KT_ASSERT_EQ(t.fault(vma, BASE + i * PAGE_SIZE, true), 0U);
	// The first and the last page gathered keep a reference of the test's.
	struct page *first = t.page_at(BASE);
	struct page *last = t.page_at(BASE + (PAGES - 1) * PAGE_SIZE);
	KT_ASSERT(first && last);
	get_page(first);
	get_page(last);
	zap_page_range(vma, BASE, PAGES * PAGE_SIZE, nullptr);
	KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
	KT_EXPECT_EQ(page_count(first), 1);
	KT_EXPECT_EQ(page_count(last), 1);
	KT_EXPECT(pte_none(*t.entry(BASE + (PAGES - 1) * PAGE_SIZE)));
	put_page(first);
	put_page(last);
}

KTEST(memory, free_pgtables_frees_tables_between_floor_and_ceiling)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 1);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(t.fault(vma, BASE, true), 0U);
	KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 1L);
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, t.mm(), BASE, BASE + PAGE_SIZE);
	unmap_vmas(&tlb, vma, BASE, BASE + PAGE_SIZE);
	free_pgd_range(&tlb, BASE, BASE + PAGE_SIZE, 0, 0);
	tlb_finish_mmu(&tlb, BASE, BASE + PAGE_SIZE);
	KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 0L);
	KT_EXPECT(pgd_none(*pgd_offset(t.mm(), BASE)));
	KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
}

KTEST(memory, read_only_protection_write_protects_entries)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 4);
	KT_ASSERT(vma);
	for (unsigned long i = 0; i < 4; i++)
		KT_ASSERT_EQ(t.fault(vma, BASE + i * PAGE_SIZE, true), 0U);
	{
		struct vm_area_struct *prev = vma->vm_prev;
		down_write(&t.mm()->mmap_sem);
		int err = mprotect_fixup(vma, &prev, BASE, BASE + 4 * PAGE_SIZE,
					 (vma->vm_flags & ~VMA_WRITE));
		up_write(&t.mm()->mmap_sem);
		KT_ASSERT_EQ(err, 0);
	}
	KT_EXPECT(!(vma->vm_flags & VMA_WRITE));
	for (unsigned long i = 0; i < 4; i++) {
		pte_t *pte = t.entry(BASE + i * PAGE_SIZE);
		KT_EXPECT(pte_present(*pte) && !pte_write(*pte) && pte_dirty(*pte));
	}
	// A write pin is refused; with force it breaks copy-on-write... but
	// the page is this mapping's alone, so it is reused read-only and
	// accepted as the dirty anonymous private copy.
	struct page *page = nullptr;
	down_read(&t.mm()->mmap_sem);
	long plain = get_user_pages(nullptr, t.mm(), BASE, 1, 1, 0, &page, nullptr);
	long forced = get_user_pages(nullptr, t.mm(), BASE, 1, 1, 1, &page, nullptr);
	up_read(&t.mm()->mmap_sem);
	KT_EXPECT_EQ(plain, -EFAULT);
	KT_EXPECT_EQ(forced, 1L);
	if (forced == 1) {
		KT_EXPECT(PageAnon(page));
		put_page(page);
	}
}

KTEST(memory, get_user_pages_returns_what_it_could_pin)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 4);
	KT_ASSERT(vma);
	struct page *pages[8] = {};
	struct cases {
		unsigned long start;
		unsigned long nr;
		int write;
		long expect;
	} table[] = {
		{BASE, 8, 1, 4},                  // runs off the end of the mapping
		{BASE + 2 * PAGE_SIZE, 2, 0, 2},  // the rest, read
		{BASE + 4 * PAGE_SIZE, 1, 0, -EFAULT}, // first page unmapped
		{BASE, 0, 0, 0},
	};
	for (const auto &c : table) {
		memset(pages, 0, sizeof(pages));
		down_read(&t.mm()->mmap_sem);
		long got = get_user_pages(nullptr, t.mm(), c.start, c.nr, c.write, 0, c.nr ? pages : nullptr,
					  nullptr);
		up_read(&t.mm()->mmap_sem);
		KT_EXPECT_EQ(got, c.expect);
		for (long i = 0; i < got; i++) {
			KT_EXPECT(pages[i] != nullptr);
			if (pages[i])
				put_page(pages[i]);
		}
	}
	// The write pins faulted pages in; the read found them.
	KT_EXPECT_EQ(anon_pages(t.mm()), 4L);
}

KTEST(memory, read_pins_of_untouched_memory_get_the_zero_page)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 2);
	KT_ASSERT(vma);
	struct page *pages[2] = {};
	down_read(&t.mm()->mmap_sem);
	long got = get_user_pages(nullptr, t.mm(), BASE, 2, 0, 0, pages, nullptr);
	up_read(&t.mm()->mmap_sem);
	KT_ASSERT_EQ(got, 2L);
	KT_EXPECT_EQ(pages[0], zero_page());
	KT_EXPECT_EQ(pages[1], zero_page());
	put_page(pages[0]);
	put_page(pages[1]);
	KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
}

KTEST(memory, pinning_a_tail_page_references_its_head)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 1, VMA_READ | VMA_MAY_READ | VMA_MIXED_MAP);
	KT_ASSERT(vma);
	struct page *head = alloc_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_COMP, 1);
	KT_ASSERT(head);
	struct page *tail = head + 1;
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(t.mm(), BASE, &ptl);
	if (pte) {
		set_pte_at(t.mm(), BASE, pte, pfn_pte(page_to_pfn(tail), vma->vm_page_prot));
		pte_unmap_unlock(pte, ptl);
	}
	const int head_refs = atomic_read(&head->_count);

	struct page *got = nullptr;
	long pinned = 0;
	if (pte) {
		ReadSemGuard guard(t.mm()->mmap_sem);
		pinned = get_user_pages(nullptr, t.mm(), BASE, 1, 0, 0, &got, nullptr);
	}
	KT_EXPECT_EQ(pinned, 1L);
	KT_EXPECT_EQ(got, tail);
	KT_EXPECT_EQ(atomic_read(&head->_count), head_refs + 1);
	// Dropping the pin gives back exactly what it took.
	if (pinned == 1)
		put_page(got);
	KT_EXPECT_EQ(atomic_read(&head->_count), head_refs);

	// The entry was never counted as a mapping: it goes before tear-down.
	if (pte)
		pte_clear(t.mm(), BASE, pte);
	__free_pages(head, 1);
}

KTEST(memory, touching_pins_mark_the_page_accessed_through_its_lists)
{
	struct file *file = shmem_kernel_file_setup("ktest-gup-touch", PAGE_SIZE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	{
		TestMm t;
		struct vm_area_struct *vma =
			t.map_file(BASE, 1, file, 0, ANON_FLAGS | VMA_SHARED | VMA_MAY_SHARE);
		KT_ASSERT(vma);
		KT_ASSERT_EQ(t.fault(vma, BASE, false) & FR_ERROR, 0U);
		lru_add_drain_all();
		struct page *page = t.page_at(BASE);
		KT_ASSERT(page && PageLRU(page));
		if (PageActive(page))
			KT_SKIP("the fault left the page on the active list");
		ClearPageReferenced(page);

		// Two touching pins: the first marks the page referenced, the
		// second moves it to the active list, as two accesses do.
		for (int i = 0; i < 2; i++) {
			ReadSemGuard guard(t.mm()->mmap_sem);
			KT_ASSERT_EQ(get_user_pages(nullptr, t.mm(), BASE, 1, 0, 0, nullptr, nullptr), 1L);
		}
		lru_add_drain_all();
		KT_EXPECT(PageActive(page));
	}
	fput(file);
}

KTEST(memory, population_pins_lock_pages_of_a_locked_mapping)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 1);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(t.fault(vma, BASE, true), 0U);
	struct page *page = t.page_at(BASE);
	KT_ASSERT(page);
	KT_ASSERT(!PageMlocked(page));
	// Locked after the page came in, as mlock marks a mapping before it
	// populates it.
	vma->vm_flags |= VMA_LOCKED;
	unsigned int page_mask;
	struct page *found;
	{
		ReadSemGuard guard(t.mm()->mmap_sem);
		found = follow_page_mask(vma, BASE, GUP_GET | GUP_MLOCK, &page_mask);
	}
	KT_ASSERT_EQ(found, page);
	KT_EXPECT(PageMlocked(page));
	put_page(found);
	// Leaving the locked state as munlock does, so that the page is
	// freed as an ordinary one.
	lock_page(page);
	munlock_vma_page(page);
	unlock_page(page);
}

KTEST(rmap, forked_anon_vmas_count_mappings_and_children_apart)
{
	TestMm p;
	TestMm c1;
	TestMm c2;
	TestMm c3;
	KT_ASSERT(p.mm() && c1.mm() && c2.mm() && c3.mm());
	struct vm_area_struct *pv = p.map(BASE, 1);
	KT_ASSERT(pv);
	KT_ASSERT_EQ(p.fault(pv, BASE, true), 0U);
	struct anon_vma *av0 = pv->anon_vma;
	KT_ASSERT(av0);
	KT_EXPECT_EQ(av0->num_active_vmas, 1U);
	KT_EXPECT_EQ(av0->num_children, 1U); // a root counts itself

	struct vm_area_struct *v1 = c1.fork_from(p.mm(), pv);
	KT_ASSERT(v1);
	struct anon_vma *av1 = v1->anon_vma;
	KT_EXPECT_EQ(av0->num_children, 2U);
	KT_EXPECT_EQ(av1->num_active_vmas, 1U);
	KT_EXPECT_EQ(av1->num_children, 0U);

	struct vm_area_struct *v2 = c2.fork_from(c1.mm(), v1);
	KT_ASSERT(v2);
	KT_EXPECT(v2->anon_vma != av1 && v2->anon_vma != av0);
	KT_EXPECT_EQ(av1->num_children, 1U);

	// With its own mapping gone, av1 serves no mapping and has one
	// child: the next fork from c2 reuses it instead of allocating. The
	// root is never reused: its own mapping still uses it.
	unlink_anon_vmas(v1);
	v1->anon_vma = nullptr;
	KT_EXPECT_EQ(av1->num_active_vmas, 0U);
	struct vm_area_struct *v3 = c3.fork_from(c2.mm(), v2);
	KT_ASSERT(v3);
	KT_EXPECT_EQ(v3->anon_vma, av1);
	KT_EXPECT_EQ(av1->num_active_vmas, 1U);
}

namespace {

struct walk_counts {
	int present;
	int entries;
	int holes;
	int stop_after;
};

int count_pte(pte_t *pte, unsigned long, unsigned long, struct mm_walk *walk)
{
	auto *c = static_cast<walk_counts *>(walk->private_);
	c->entries++;
	if (pte_present(*pte))
		c->present++;
	return c->stop_after && c->entries == c->stop_after ? 77 : 0;
}

int count_hole(unsigned long, unsigned long, struct mm_walk *walk)
{
	static_cast<walk_counts *>(walk->private_)->holes++;
	return 0;
}

} // namespace

KTEST(pagewalk, walk_visits_entries_and_reports_holes)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 4);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(t.fault(vma, BASE, true), 0U);
	KT_ASSERT_EQ(t.fault(vma, BASE + 2 * PAGE_SIZE, true), 0U);

	walk_counts c = {};
	struct mm_walk walk = {};
	walk.pte_entry = count_pte;
	walk.pte_hole = count_hole;
	walk.mm = t.mm();
	walk.private_ = &c;
	down_read(&t.mm()->mmap_sem);
	KT_EXPECT_EQ(walk_page_range(BASE, BASE + 4 * PAGE_SIZE, &walk), 0);
	KT_EXPECT_EQ(c.entries, 4);
	KT_EXPECT_EQ(c.present, 2);
	KT_EXPECT_EQ(c.holes, 0);

	// No tables at all 1 GiB further up: one hole.
	c = {};
	KT_EXPECT_EQ(walk_page_range(BASE + PUD_SIZE, BASE + PUD_SIZE + PAGE_SIZE, &walk), 0);
	KT_EXPECT_EQ(c.entries, 0);
	KT_EXPECT_EQ(c.holes, 1);

	// A non-zero callback result ends the walk with that result.
	c = {};
	c.stop_after = 2;
	KT_EXPECT_EQ(walk_page_range(BASE, BASE + 4 * PAGE_SIZE, &walk), 77);
	KT_EXPECT_EQ(c.entries, 2);

	KT_EXPECT_EQ(walk_page_range(BASE + PAGE_SIZE, BASE, &walk), 0);
	walk.mm = nullptr;
	KT_EXPECT_EQ(walk_page_range(BASE, BASE + PAGE_SIZE, &walk), -EINVAL);
	up_read(&t.mm()->mmap_sem);
}

namespace {

struct notifier_counts {
	struct mmu_notifier mn;
	int release;
	int change_pte;
	int range_start;
	int range_end;
	int young_answer;
	int young_calls;
};

notifier_counts *counts_of(struct mmu_notifier *mn) { return container_of(mn, notifier_counts, mn); }

void count_release(struct mmu_notifier *mn, struct mm_struct *) { counts_of(mn)->release++; }
void count_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long, pte_t)
{
	counts_of(mn)->change_pte++;
}
void count_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
	counts_of(mn)->range_start++;
}
void count_end(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
	counts_of(mn)->range_end++;
}
int answer_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
	counts_of(mn)->young_calls++;
	return counts_of(mn)->young_answer;
}

constexpr struct mmu_notifier_ops counting_ops = {
	count_release, answer_young, answer_young, count_change_pte, nullptr, count_start, count_end,
};

} // namespace

KTEST(mmu_notifier, events_reach_registered_notifiers_and_release_runs_once)
{
	with_parent_and_child(KT_CURRENT, 2, true, [&](TestMm &parent, TestMm &child, struct vm_area_struct *pvma) {
		notifier_counts a = {}, b = {};
		a.mn.ops = &counting_ops;
		b.mn.ops = &counting_ops;
		b.young_answer = 1;
		KT_ASSERT_EQ(mmu_notifier_register(&a.mn, parent.mm()), 0);
		KT_ASSERT_EQ(mmu_notifier_register(&b.mn, parent.mm()), 0);
		KT_EXPECT_EQ(atomic_read(&parent.mm()->mm_count), 3);

		// The fork copy of a copy-on-write mapping brackets its changes; the
		// parent's write after it replaces the entry with a copy.
		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		KT_EXPECT_EQ(a.range_start, 1);
		KT_EXPECT_EQ(a.range_end, 1);
		KT_EXPECT_EQ(parent.fault(pvma, BASE, true), FR_WRITE);
		KT_EXPECT_EQ(a.change_pte, 1);
		KT_EXPECT_EQ(b.change_pte, 1);
		KT_EXPECT_EQ(a.range_start, a.range_end);

		// test_young stops at the first yes (b, the newest, comes first);
		// clear_flush_young asks everyone.
		KT_EXPECT_EQ(mmu_notifier_test_young(parent.mm(), BASE), 1);
		KT_EXPECT_EQ(a.young_calls, 0);
		KT_EXPECT_EQ(mmu_notifier_clear_flush_young(parent.mm(), BASE), 1);
		KT_EXPECT_EQ(a.young_calls, 1);

		mmu_notifier_release(parent.mm());
		KT_EXPECT_EQ(a.release, 1);
		KT_EXPECT_EQ(b.release, 1);
		mmu_notifier_unregister(&a.mn, parent.mm());
		mmu_notifier_unregister(&b.mn, parent.mm());
		KT_EXPECT_EQ(a.release, 1);
		KT_EXPECT_EQ(atomic_read(&parent.mm()->mm_count), 1);
		// After tear-down the list is empty: events reach nobody.
		const int starts = a.range_start;
		mmu_notifier_invalidate_range_start(parent.mm(), BASE, BASE + PAGE_SIZE);
		KT_EXPECT_EQ(a.range_start, starts);
		mmu_notifier_mm_destroy(parent.mm());
		parent.mm()->mmu_notifier_mm = nullptr;
	});
}

KTEST(memory, raw_frames_are_mapped_special_and_never_counted)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 4);
	KT_ASSERT(vma);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const unsigned long pfn = page_to_pfn(page);

	down_write(&t.mm()->mmap_sem);
	// Copy-on-write mappings take only whole-mapping remaps.
	int part = remap_pfn_range(vma, BASE, pfn, PAGE_SIZE, vma->vm_page_prot);
	int whole = remap_pfn_range(vma, BASE, pfn, 4 * PAGE_SIZE, vma->vm_page_prot);
	up_write(&t.mm()->mmap_sem);
	KT_EXPECT_EQ(part, -EINVAL);
	KT_EXPECT_EQ(whole, 0);
	KT_EXPECT_EQ(vma->vm_pgoff, pfn);
	KT_EXPECT((vma->vm_flags & (VMA_IO | VMA_PFN_MAP)) == (VMA_IO | VMA_PFN_MAP));
	pte_t *pte = t.entry(BASE + PAGE_SIZE);
	KT_ASSERT(pte);
	KT_EXPECT(pte_special(*pte));
	KT_EXPECT_EQ(pte_pfn(*pte), pfn + 1);
	KT_EXPECT(!vm_normal_page(vma, BASE, *t.entry(BASE)));
	unsigned long found = 0;
	KT_EXPECT_EQ(follow_pfn(vma, BASE + 2 * PAGE_SIZE, &found), 0);
	KT_EXPECT_EQ(found, pfn + 2);
	KT_EXPECT_EQ(page_count(page), 1);

	zap_page_range(vma, BASE, 4 * PAGE_SIZE, nullptr);
	KT_EXPECT(pte_none(*t.entry(BASE)));
	KT_EXPECT_EQ(page_count(page), 1);
	KT_EXPECT_EQ(page_mapcount(page), 0);
	__free_page(page);
}

KTEST(memory, vm_insert_page_maps_a_counted_page_once)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 2, VMA_READ | VMA_MAY_READ | VMA_SHARED | VMA_MAY_SHARE);
	KT_ASSERT(vma);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	down_write(&t.mm()->mmap_sem);
	KT_EXPECT_EQ(vm_insert_page(vma, BASE + 2 * PAGE_SIZE, page), -EFAULT);
	KT_EXPECT_EQ(vm_insert_page(vma, BASE, page), 0);
	KT_EXPECT_EQ(vm_insert_page(vma, BASE, page), -EBUSY);
	up_write(&t.mm()->mmap_sem);
	KT_EXPECT(vma->vm_flags & VMA_MIXED_MAP);
	KT_EXPECT_EQ(page_count(page), 2);
	KT_EXPECT_EQ(page_mapcount(page), 1);
	KT_EXPECT_EQ(get_mm_counter(t.mm(), MM_FILEPAGES), 1L);
	zap_page_range(vma, BASE, 2 * PAGE_SIZE, nullptr);
	KT_EXPECT_EQ(page_count(page), 1);
	KT_EXPECT_EQ(get_mm_counter(t.mm(), MM_FILEPAGES), 0L);
	__free_page(page);
}

KTEST(memory, remote_access_stops_at_a_gap)
{
	TestMm t;
	KT_ASSERT(t.map(BASE, 2));
	KT_ASSERT(t.map(BASE + 3 * PAGE_SIZE, 1)); // a one-page gap before it
	char pattern[64];
	for (unsigned int i = 0; i < sizeof(pattern); i++)
		pattern[i] = static_cast<char>(i + 1);
	// Writes land in private copies; reads see them back.
	const unsigned long at = BASE + 2 * PAGE_SIZE - 32;
	KT_EXPECT_EQ(access_remote_vm(t.mm(), at, pattern, sizeof(pattern), 1), 32);
	char back[64] = {};
	KT_EXPECT_EQ(access_remote_vm(t.mm(), at, back, sizeof(back), 0), 32);
	KT_EXPECT(memcmp(back, pattern, 32) == 0);
	KT_EXPECT_EQ(access_remote_vm(t.mm(), BASE + 2 * PAGE_SIZE, back, 8, 0), 0);
	KT_EXPECT_EQ(access_remote_vm(t.mm(), BASE + 3 * PAGE_SIZE, back, 8, 0), 8);
}

KTEST(memory, vm_iomap_memory_checks_the_range_against_the_mapping)
{
	TestMm t;
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	KT_ASSERT(pages);
	const phys_addr_t phys = page_to_phys(pages);
	const unsigned long pfn = page_to_pfn(pages);
	constexpr unsigned long SHARED = VMA_READ | VMA_MAY_READ | VMA_SHARED | VMA_MAY_SHARE;
	struct Case {
		unsigned long map_pages, pgoff;
		phys_addr_t start;
		unsigned long len;
		int result;
		unsigned long first_pfn;
	};
	const Case cases[] = {
		// A start inside a page maps from the page that holds it.
		{2, 0, phys + 0x123, 2 * PAGE_SIZE - 0x123, 0, pfn},
		{1, 1, phys, 2 * PAGE_SIZE, 0, pfn + 1},
		// A mapping longer than the range, an offset past it, a wrap.
		{3, 0, phys + 0x123, 2 * PAGE_SIZE - 0x123, -EINVAL, 0},
		{1, 3, phys, 2 * PAGE_SIZE, -EINVAL, 0},
		{1, 0, ~static_cast<phys_addr_t>(0) - 10, 100, -EINVAL, 0},
	};
	unsigned long at = BASE;
	for (const Case &c : cases) {
		struct vm_area_struct *vma = t.map(at, c.map_pages, SHARED);
		KT_ASSERT(vma);
		vma->vm_pgoff = c.pgoff;
		down_write(&t.mm()->mmap_sem);
		const int ret = vm_iomap_memory(vma, c.start, c.len);
		up_write(&t.mm()->mmap_sem);
		KT_EXPECT_EQ(ret, c.result);
		if (!ret) {
			pte_t *pte = t.entry(at);
			KT_ASSERT(pte);
			KT_EXPECT(pte_special(*pte));
			KT_EXPECT_EQ(pte_pfn(*pte), c.first_pfn);
			zap_page_range(vma, at, c.map_pages * PAGE_SIZE, nullptr);
		} else {
			KT_EXPECT(!(vma->vm_flags & VMA_PFN_MAP));
		}
		at += 16 * PAGE_SIZE;
	}
	__free_pages(pages, 1);
}

KTEST(memory, vm_insert_page_refuses_a_page_without_references)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 1, VMA_READ | VMA_MAY_READ | VMA_SHARED | VMA_MAY_SHARE);
	KT_ASSERT(vma);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	// Only the count is looked at: borrow a page and drop its count for
	// the call.
	atomic_set(&page->_count, 0);
	down_write(&t.mm()->mmap_sem);
	const int ret = vm_insert_page(vma, BASE, page);
	up_write(&t.mm()->mmap_sem);
	atomic_set(&page->_count, 1);
	KT_EXPECT_EQ(ret, -EINVAL);
	KT_EXPECT(!t.entry(BASE) || pte_none(*t.entry(BASE)));
	__free_page(page);
}

KTEST(memory, mixed_mapping_takes_a_frame_without_a_page_as_special)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, 2, VMA_READ | VMA_MAY_READ | VMA_SHARED | VMA_MAY_SHARE);
	KT_ASSERT(vma);
	vma->vm_flags |= VMA_MIXED_MAP;
	// The first frame past the memory map with no page array: device
	// memory as a mixed mapping sees it.
	unsigned long pfn = highest_memmap_pfn + 1;
	while (pfn_valid(pfn))
		pfn += 1UL << PFN_SECTION_SHIFT;
	KT_EXPECT_EQ(vm_insert_pfn(vma, BASE + 2 * PAGE_SIZE, pfn), -EFAULT);
	KT_EXPECT_EQ(vm_insert_pfn(vma, BASE, pfn), 0);
	KT_EXPECT_EQ(vm_insert_pfn(vma, BASE, pfn), -EBUSY);
	KT_EXPECT_EQ(vm_insert_mixed(vma, BASE + PAGE_SIZE, pfn + 1), 0);
	KT_EXPECT_EQ(vm_insert_mixed(vma, BASE + PAGE_SIZE, pfn + 1), -EBUSY);
	pte_t *pte = t.entry(BASE);
	KT_ASSERT(pte);
	KT_EXPECT(pte_special(pte[0]) && pte_special(pte[1]));
	KT_EXPECT_EQ(pte_pfn(pte[1]), pfn + 1);
	KT_EXPECT(!vm_normal_page(vma, BASE, pte[0]));
	zap_page_range(vma, BASE, 2 * PAGE_SIZE, nullptr);

	// A hole below the top of memory (the PCI hole under 4 GiB, on a
	// machine with memory above it) has no page array either: its frames
	// go in as special too.
	unsigned long hole = 0;
	for (unsigned long p = 0; p < highest_memmap_pfn; p += 1UL << PFN_SECTION_SHIFT)
		if (!pfn_valid(p)) {
			hole = p;
			break;
		}
	if (hole) {
		KT_EXPECT_EQ(vm_insert_pfn(vma, BASE, hole), 0);
		pte = t.entry(BASE);
		KT_ASSERT(pte);
		KT_EXPECT(pte_special(pte[0]));
		KT_EXPECT_EQ(pte_pfn(pte[0]), hole);
		zap_page_range(vma, BASE, PAGE_SIZE, nullptr);
	}
}

namespace {

struct ProbeUntouched {
	struct mm_struct *mm;
	long result;
};

void probe_untouched_user_page(struct ktest *, void *arg)
{
	auto *p = static_cast<ProbeUntouched *>(arg);
	char buf[8];
	use_mm(p->mm);
	p->result = __probe_kernel_read(buf, reinterpret_cast<const void *>(BASE), sizeof(buf));
	unuse_mm(p->mm);
	// Back on the kernel's own tables, so that no task borrows the test's
	// address space lazily and keeps it from being freed.
	use_mm(&init_mm);
	unuse_mm(&init_mm);
}

} // namespace

KTEST(memory, probe_read_of_an_untouched_user_page_fails_without_faulting_it_in)
{
	TestMm t;
	KT_ASSERT(t.map(BASE, 1));
	ProbeUntouched p{t.mm(), 0};
	ktest_run_in_process(KT_CURRENT, probe_untouched_user_page, &p);
	KT_EXPECT_EQ(p.result, static_cast<long>(-EFAULT));
	KT_EXPECT(!t.entry(BASE) || pte_none(*t.entry(BASE)));
	KT_EXPECT_EQ(get_mm_counter(t.mm(), MM_ANONPAGES), 0L);
}

namespace {

// Whether mm_take_all_locks holds the lock of the anonymous root of vma
// and of the file's mapping, read from their markers and from the locks.
struct AllLocksState {
	bool root_marked, root_locked, mapping_marked, mapping_locked;
};

AllLocksState all_locks_state(struct vm_area_struct *anon, struct address_space *mapping)
{
	struct anon_vma *root = anon->anon_vma->root;
	AllLocksState s{};
	s.root_marked = reinterpret_cast<unsigned long>(root->rb_root.rb_node) & 1;
	s.root_locked = rwsem_is_locked(&root->rwsem);
	s.mapping_marked = test_bit(AS_MM_ALL_LOCKS, &mapping->flags);
	s.mapping_locked = mutex_is_locked(&mapping->i_mmap_mutex);
	return s;
}

} // namespace

KTEST(mmu_notifier, take_all_locks_locks_each_lock_once_and_a_signal_undoes_it)
{
	TestMm t;
	struct vm_area_struct *anon = t.map(BASE, 2);
	KT_ASSERT(anon);
	KT_ASSERT_EQ(t.fault(anon, BASE, true) & FR_ERROR, 0U);
	KT_ASSERT(anon->anon_vma);
	struct file *file = shmem_file_setup("ktest_all_locks", 4 * PAGE_SIZE, 0);
	KT_ASSERT(!IS_ERR(file));
	// Two mappings of one file: its lock is taken once.
	constexpr unsigned long SHARED = VMA_READ | VMA_MAY_READ | VMA_SHARED | VMA_MAY_SHARE;
	KT_ASSERT(t.map_file(BASE + 16 * PAGE_SIZE, 1, file, 0, SHARED));
	KT_ASSERT(t.map_file(BASE + 32 * PAGE_SIZE, 1, file, 1, SHARED));
	struct address_space *mapping = file->f_mapping;

	down_write(&t.mm()->mmap_sem);
	KT_EXPECT_EQ(mm_take_all_locks(t.mm()), 0);
	AllLocksState held = all_locks_state(anon, mapping);
	KT_EXPECT(held.root_marked && held.root_locked && held.mapping_marked && held.mapping_locked);
	mm_drop_all_locks(t.mm());
	AllLocksState dropped = all_locks_state(anon, mapping);
	KT_EXPECT(!dropped.root_marked && !dropped.root_locked && !dropped.mapping_marked && !dropped.mapping_locked);

	// A pending signal ends the taking with every lock let go again.
	set_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
	const int interrupted = mm_take_all_locks(t.mm());
	clear_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
	KT_EXPECT_EQ(interrupted, -EINTR);
	AllLocksState undone = all_locks_state(anon, mapping);
	KT_EXPECT(!undone.root_marked && !undone.root_locked && !undone.mapping_marked && !undone.mapping_locked);
	up_write(&t.mm()->mmap_sem);

	// Registration over the same mappings takes and drops them too.
	notifier_counts n = {};
	n.mn.ops = &counting_ops;
	KT_ASSERT_EQ(mmu_notifier_register(&n.mn, t.mm()), 0);
	AllLocksState registered = all_locks_state(anon, mapping);
	KT_EXPECT(!registered.root_locked && !registered.mapping_locked);
	mmu_notifier_unregister(&n.mn, t.mm());
	KT_EXPECT_EQ(n.release, 1);
	mmu_notifier_mm_destroy(t.mm());
	t.mm()->mmu_notifier_mm = nullptr;
	fput(file);
}
