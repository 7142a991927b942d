// Page migration of anonymous, tmpfs (page-cache) and locked pages: the
// moved page keeps its mappings and contents, the references land where
// they belong, a page locked by someone else is retried and then reported,
// a fault on a migration entry waits for the page, and a page block emptied
// by migration becomes one free block.
#include <varno/backing-dev.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/kthread.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest.h>
#include <varno/lockdep.h>
#include <varno/migrate.h>
#include <varno/page-isolation.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/vmstat.h>

#include "internal.h"
#include "memory_ktest.h"
#include "ktest_page_cache.h"
#include "mm_inline.h"

namespace {

// Targets come from anywhere; each one handed out is counted.
struct page *new_target(struct page *, unsigned long private_, int **)
{
	++*reinterpret_cast<unsigned long *>(private_);
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// Migrates the pages on list to targets from new_target, counted in
// *targets: migrate_pages' answer, the pages it could not move.
int migrate_counted(struct list_head *list, unsigned long *targets, enum migrate_mode mode, int reason)
{
	return migrate_pages(list, new_target, nullptr, reinterpret_cast<unsigned long>(targets), mode, reason);
}

// Takes the page off its LRU list as compaction does, counted isolated.
bool isolate_for_migration(struct page *page, struct list_head *list)
{
	lru_add_drain_all();
	if (isolate_lru_page(page) != 0)
		return false;
	inc_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
	list_add(&page->lru, list);
	return true;
}

void fill(struct page *page, unsigned char seed)
{
	auto *p = static_cast<unsigned char *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		p[i] = static_cast<unsigned char>(seed + i * 7);
}

// Shared-memory pages across every zone, each processor's pending
// difference included: a move takes one from the old page's zone and gives
// one to the new page's, and the two differences may be folded at
// different times.
unsigned long shmem_pages()
{
	unsigned long n = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		n += zone_page_state_snapshot(zone, NR_SHMEM);
	return n;
}

bool holds(struct page *page, unsigned char seed)
{
	const auto *p = static_cast<const unsigned char *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE; i++) {
		if (p[i] != static_cast<unsigned char>(seed + i * 7))
			return false;
	}
	return true;
}

// An anonymous page written through the mapping of a fresh address space.
struct AnonPage {
	TestMm tm;
	struct vm_area_struct *vma = nullptr;
	struct page *page = nullptr;

	explicit AnonPage(unsigned char seed)
	{
		if (!tm.mm() || !(vma = tm.map(BASE, 1)) || tm.fault(vma, BASE, true) != 0)
			return;
		page = tm.page_at(BASE);
		if (page)
			fill(page, seed);
	}
};

// A page cache of its own whose operations have no migratepage: clean
// pages move through the fallback.
struct backing_dev_info plain_cache_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};
const struct address_space_operations plain_cache_aops = {
	.set_page_dirty = __set_page_dirty_nobuffers,
};

struct PlainCache : TestPageCache {
	PlainCache()
		: TestPageCache(&plain_cache_aops, &plain_cache_bdi, static_cast<loff_t>(pageblock_nr_pages * PAGE_SIZE))
	{
	}
};

} // namespace

KTEST(migrate, anonymous_page_moves_and_stays_mapped)
{
	AnonPage ap(0x11);
	KT_ASSERT(ap.page);
	struct page *old = ap.page;
	struct anon_vma *anon_vma = reinterpret_cast<struct anon_vma *>(reinterpret_cast<unsigned long>(old->mapping) - 1);
	LIST_HEAD(list);
	KT_ASSERT(isolate_for_migration(old, &list));
	unsigned long targets = 0;
	KT_ASSERT_EQ(migrate_counted(&list, &targets, MIGRATE_SYNC, MR_SYSCALL), 0);
	KT_EXPECT(list_empty(&list));
	KT_EXPECT_EQ(targets, 1UL);
	// The put-back's LRU batches hold references until drained.
	lru_add_drain_all();

	struct page *moved = ap.tm.page_at(BASE);
	KT_ASSERT(moved);
	KT_EXPECT(moved != old);
	KT_EXPECT(holds(moved, 0x11));
	KT_EXPECT(PageAnon(moved));
	KT_EXPECT(reinterpret_cast<unsigned long>(moved->mapping) - 1 == reinterpret_cast<unsigned long>(anon_vma));
	// The mapping's reference and nothing else (the old page was freed).
	KT_EXPECT_EQ(page_count(moved), 1);
	KT_EXPECT_EQ(page_mapcount(moved), 1);
	KT_EXPECT(pte_write(*ap.tm.entry(BASE)));
	// Written again through the mapping: no copy-on-write, same page.
	KT_EXPECT_EQ(ap.tm.fault(ap.vma, BASE, true), 0U);
	KT_EXPECT(ap.tm.page_at(BASE) == moved);
}

KTEST(migrate, tmpfs_page_moves_in_its_cache_and_its_mapping)
{
	struct file *file = shmem_kernel_file_setup("ktest-migrate", PAGE_SIZE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	struct address_space *mapping = file->f_mapping;
	{
		TestMm tm;
		KT_ASSERT(tm.mm());
		struct vm_area_struct *vma = tm.map_file(BASE, 1, file, 0, ANON_FLAGS | VMA_SHARED | VMA_MAY_SHARE);
		KT_ASSERT(vma);
		KT_ASSERT(!(tm.fault(vma, BASE, true) & FR_ERROR));
		struct page *old = tm.page_at(BASE);
		KT_ASSERT(old);
		fill(old, 0x5a);
		const unsigned long shmem_before = shmem_pages();

		LIST_HEAD(list);
		KT_ASSERT(isolate_for_migration(old, &list));
		unsigned long targets = 0;
		KT_ASSERT_EQ(migrate_counted(&list, &targets, MIGRATE_SYNC, MR_SYSCALL), 0);
		lru_add_drain_all();
		struct page *cached = find_get_page(mapping, 0);
		KT_ASSERT(cached);
		KT_EXPECT(cached != old);
		KT_EXPECT(tm.page_at(BASE) == cached);
		KT_EXPECT(holds(cached, 0x5a));
		KT_EXPECT(cached->mapping == mapping);
		KT_EXPECT(PageSwapBacked(cached));
		// The cache's, the mapping's and our lookup's references.
		KT_EXPECT_EQ(page_count(cached), 3);
		KT_EXPECT_EQ(page_mapcount(cached), 1);
		KT_EXPECT_EQ(shmem_pages(), shmem_before);
		put_page(cached);
	}
	fput(file);
}

KTEST(migrate, page_locked_by_another_is_retried_then_reported)
{
	AnonPage ap(0x33);
	KT_ASSERT(ap.page);
	struct page *page = ap.page;
	LIST_HEAD(list);
	KT_ASSERT(isolate_for_migration(page, &list));
	lock_page(page);
	unsigned long targets = 0;
	// Asynchronous passes never wait for the lock: one page left after
	// every pass, still on the list, still mapped.
	KT_EXPECT_EQ(migrate_counted(&list, &targets, MIGRATE_ASYNC, MR_COMPACTION), 1);
	KT_EXPECT(!list_empty(&list));
	KT_EXPECT(ap.tm.page_at(BASE) == page);
	KT_EXPECT_EQ(targets, 10UL);
	unlock_page(page);
	// Unlocked, it moves.
	KT_EXPECT_EQ(migrate_counted(&list, &targets, MIGRATE_SYNC, MR_COMPACTION), 0);
	KT_EXPECT(list_empty(&list));
	struct page *moved = ap.tm.page_at(BASE);
	KT_ASSERT(moved);
	KT_EXPECT(moved != page);
	KT_EXPECT(holds(moved, 0x33));
	putback_movable_pages(&list);
}

KTEST(migrate, page_freed_meanwhile_counts_as_moved)
{
	struct page *page = nullptr;
	LIST_HEAD(list);
	{
		AnonPage ap(0x44);
		KT_ASSERT(ap.page);
		page = ap.page;
		KT_ASSERT(isolate_for_migration(page, &list));
	}
	// The address space is gone: the isolation's reference is the last.
	KT_ASSERT_EQ(page_count(page), 1);
	unsigned long targets = 0;
	KT_EXPECT_EQ(migrate_counted(&list, &targets, MIGRATE_SYNC, MR_SYSCALL), 0);
	KT_EXPECT(list_empty(&list));
	KT_EXPECT_EQ(targets, 1UL);
}

namespace {

struct FaultArg {
	TestMm *tm;
	struct vm_area_struct *vma;
	unsigned int result;
	bool done;
};

// The reference migration holds through isolation: without it, the LRU
// batch a drain empties meanwhile could drop the last one while the page is
// locked and unmapped.
struct PageRef {
	struct page *page;
	explicit PageRef(struct page *p) : page(p) { get_page(p); }
	~PageRef() { put_page(page); }
	PageRef(const PageRef &) = delete;
	PageRef &operator=(const PageRef &) = delete;
};

int fault_thread(void *data)
{
	auto *arg = static_cast<FaultArg *>(data);
	arg->result = arg->tm->fault(arg->vma, BASE, false);
	WRITE_ONCE(arg->done, true);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(migrate, fault_on_migration_entry_waits_for_the_page)
{
	AnonPage ap(0x66);
	KT_ASSERT(ap.page);
	struct page *page = ap.page;
	PageRef ref(page);
	lock_page(page);
	KT_ASSERT_EQ(try_to_unmap(page, static_cast<enum ttu_flags>(TTU_MIGRATION | TTU_IGNORE_MLOCK |
								   TTU_IGNORE_ACCESS)),
		     static_cast<int>(RMAP_SUCCESS));
	const pte_t pte = *ap.tm.entry(BASE);
	KT_ASSERT(pte_is_swap(pte));
	KT_EXPECT_EQ(swp_type(pte_to_swp_entry(pte)), SWP_MIGRATION_WRITE);
	KT_EXPECT_EQ(swp_offset(pte_to_swp_entry(pte)), page_to_pfn(page));

	FaultArg arg{&ap.tm, ap.vma, ~0U, false};
	struct task_struct *t = kthread_run(fault_thread, &arg, "ktest-migfault");
	KT_ASSERT(!IS_ERR(t));
	// It sleeps on the page lock.
	while (READ_ONCE(t->state) != TASK_UNINTERRUPTIBLE)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT(!READ_ONCE(arg.done));
	remove_migration_ptes(page, page);
	unlock_page(page);
	while (!READ_ONCE(arg.done))
		schedule_timeout_uninterruptible(1);
	kthread_stop(t);
	KT_EXPECT_EQ(arg.result, 0U);
	KT_EXPECT(ap.tm.page_at(BASE) == page);
	KT_EXPECT(holds(page, 0x66));
	KT_EXPECT(pte_write(*ap.tm.entry(BASE)));
}

// A movable page block whose in-use pages are migrated out while it is
// isolated ends as free pages only, and one free block once given back.
KTEST(page_isolation, emptied_block_becomes_one_free_block)
{
	constexpr unsigned long pages = pageblock_nr_pages;
	PlainCache cache;
	struct address_space *mapping = cache.mapping();
	KT_ASSERT(mapping);
	// A whole free page block, split: every other page becomes a
	// page-cache page. The block is isolated before the rest go back free,
	// so that no other allocation takes them meanwhile; it holds only our
	// pages, so it may be declared movable first.
	struct page *block = alloc_pages(static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | GFP_NOWARN, pageblock_order);
	if (!block)
		KT_SKIP("no free page block to work on");
	const unsigned long start_pfn = page_to_pfn(block);
	split_page(block, pageblock_order);
	LIST_HEAD(spare);
	unsigned long cached = 0;
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = block + i;
		if (i % 2 || add_to_page_cache_lru(page, mapping, i, GFP_KERNEL) != 0) {
			list_add(&page->lru, &spare);
			continue;
		}
		SetPageUptodate(page);
		fill(page, static_cast<unsigned char>(i));
		unlock_page(page);
		put_page(page);
		cached++;
	}
	lru_add_drain_all();
	KT_ASSERT(cached > 0);
	{
		SpinLockIrqSaveGuard guard(page_zone(block)->lock);
		set_pageblock_migratetype(block, MIGRATE_MOVABLE);
	}
	KT_ASSERT_EQ(start_isolate_page_range(start_pfn, start_pfn + pages, MIGRATE_MOVABLE, false), 0);
	while (!list_empty(&spare)) {
		struct page *page = list_first_entry(&spare, struct page, lru);
		list_del(&page->lru);
		__free_page(page);
	}
	KT_EXPECT_EQ(test_pages_isolated(start_pfn, start_pfn + pages, false), -EBUSY);
	// As memory offlining does: isolate what is in use and migrate it,
	// again while reclaim or another task holds a page for a moment.
	for (int pass = 0; pass < 1000; pass++) {
		LIST_HEAD(list);
		unsigned long in_block = 0;
		for (unsigned long i = 0; i < pages; i += 2) {
			struct page *page = pfn_to_page(start_pfn + i);
			if (page->mapping != mapping)
				continue;
			in_block++;
			isolate_for_migration(page, &list);
		}
		if (!in_block)
			break;
		migrate_pages(&list, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC, MR_MEMORY_HOTPLUG);
		putback_movable_pages(&list);
		schedule_timeout_uninterruptible(1);
	}
	// The moved pages' last references sit in the LRU batches.
	lru_add_drain_all();
	KT_EXPECT_EQ(test_pages_isolated(start_pfn, start_pfn + pages, false), 0);
	// Whole again: one free block, which no allocation can take while the
	// block is isolated.
	drain_all_pages();
	struct page *again = pfn_to_page(start_pfn);
	KT_EXPECT(PageBuddy(again) && page_order(again) >= pageblock_order);
	KT_EXPECT_EQ(undo_isolate_page_range(start_pfn, start_pfn + pages, MIGRATE_MOVABLE), 0);
	KT_EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(start_pfn)), static_cast<unsigned long>(MIGRATE_MOVABLE));

	// Every page kept its contents in its new frame.
	for (unsigned long i = 0; i < pages; i += 2) {
		struct page *page = find_get_page(mapping, i);
		if (!page)
			continue;
		KT_EXPECT(page_to_pfn(page) - start_pfn >= pages);
		KT_EXPECT(holds(page, static_cast<unsigned char>(i)));
		put_page(page);
	}
}

namespace {

// Whether page heads a free block of exactly one page block (and, where
// isolated, one on the isolate list); the caller holds the zone's lock.
bool one_free_block_locked(struct page *page, bool isolated)
{
	lockdep_assert_held(&page_zone(page)->lock);
	return PageBuddy(page) && page_order(page) == pageblock_order && (!isolated || page->index == MIGRATE_ISOLATE);
}

// Whether the two page blocks at a and b are each a free block of their
// own, not merged.
bool apart(struct page *a, struct page *b)
{
	SpinLockIrqSaveGuard guard(page_zone(a)->lock);
	return one_free_block_locked(a, false) && one_free_block_locked(b, false);
}

// Two page blocks side by side, allocated as one and both marked movable:
// the one a case isolates (the upper or the lower) and its neighbour.
struct BlockPair {
	struct page *pages; // null when no two free blocks lay side by side
	struct zone *zone;
	unsigned long isolated_pfn;
	unsigned long other_pfn;
};

BlockPair take_block_pair(bool isolate_upper)
{
	BlockPair b = {};
	b.pages = alloc_pages(static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | GFP_NOWARN, pageblock_order + 1);
	if (!b.pages)
		return b;
	b.zone = page_zone(b.pages);
	const unsigned long pair_pfn = page_to_pfn(b.pages);
	b.isolated_pfn = pair_pfn + (isolate_upper ? pageblock_nr_pages : 0);
	b.other_pfn = pair_pfn + (isolate_upper ? 0 : pageblock_nr_pages);
	SpinLockIrqSaveGuard guard(b.zone->lock);
	set_pageblock_migratetype(pfn_to_page(b.isolated_pfn), MIGRATE_MOVABLE);
	set_pageblock_migratetype(pfn_to_page(b.other_pfn), MIGRATE_MOVABLE);
	return b;
}

} // namespace

// Pages freed in an isolated page block, or beside it, never merge across
// its edge: the isolated block's pages would reach a list allocations take
// from, or a free neighbour's would be kept on the isolate list. Once the
// block is given back, the two merge.
KTEST(page_isolation, isolated_block_stays_apart_from_its_free_neighbour)
{
	static_assert(pageblock_order + 1 < MAX_ORDER);
	struct Case {
		bool isolate_upper;
		bool isolated_freed_first;
	};
	constexpr Case cases[] = {
		{false, true},
		{false, false},
		{true, true},
		{true, false},
	};
	for (const Case &c : cases) {
		const auto [pages, zone, isolated_pfn, other_pfn] = take_block_pair(c.isolate_upper);
		if (!pages)
			KT_SKIP("no two free page blocks side by side to work on");
		split_page(pages, pageblock_order + 1);
		KT_ASSERT_EQ(start_isolate_page_range(isolated_pfn, isolated_pfn + pageblock_nr_pages, MIGRATE_MOVABLE,
						      false),
			     0);
		auto give_back = [](unsigned long pfn) {
			for (unsigned long i = 0; i < pageblock_nr_pages; i++)
				__free_page(pfn_to_page(pfn + i));
			drain_all_pages();
		};
		give_back(c.isolated_freed_first ? isolated_pfn : other_pfn);
		give_back(c.isolated_freed_first ? other_pfn : isolated_pfn);

		struct page *isolated = pfn_to_page(isolated_pfn);
		struct page *other = pfn_to_page(other_pfn);
		bool kept_apart;
		{
			SpinLockIrqSaveGuard guard(zone->lock);
			kept_apart = one_free_block_locked(isolated, true);
		}
		KT_EXPECT(kept_apart);
		KT_EXPECT_EQ(test_pages_isolated(isolated_pfn, isolated_pfn + pageblock_nr_pages, false), 0);
		KT_EXPECT_EQ(undo_isolate_page_range(isolated_pfn, isolated_pfn + pageblock_nr_pages, MIGRATE_MOVABLE),
			     0);
		// Given back, it merges with the neighbour if that is still free
		// (another allocation may have taken some of it meanwhile).
		KT_EXPECT(!apart(isolated, other));
		KT_EXPECT_EQ(get_pageblock_migratetype(isolated), static_cast<unsigned long>(MIGRATE_MOVABLE));
	}
}

// A page block isolated while it lies inside a larger free block takes
// only its own pages to the isolate list: the neighbour's stay free where
// allocations find them. Given back, the two merge again.
KTEST(page_isolation, block_inside_a_larger_free_block_is_isolated_alone)
{
	static_assert(pageblock_order + 1 < MAX_ORDER);
	constexpr bool upper_halves[] = {false, true};
	for (const bool isolate_upper : upper_halves) {
		const auto [pages, zone, isolated_pfn, other_pfn] = take_block_pair(isolate_upper);
		if (!pages)
			KT_SKIP("no two free page blocks side by side to work on");
		struct page *isolated = pfn_to_page(isolated_pfn);
		struct page *other = pfn_to_page(other_pfn);
		__free_pages(pages, pageblock_order + 1);
		KT_ASSERT_EQ(start_isolate_page_range(isolated_pfn, isolated_pfn + pageblock_nr_pages, MIGRATE_MOVABLE,
						      false),
			     0);
		bool alone;
		bool other_free_elsewhere;
		{
			SpinLockIrqSaveGuard guard(zone->lock);
			alone = one_free_block_locked(isolated, true);
			// Another allocation may have taken the neighbour meanwhile.
			other_free_elsewhere = !PageBuddy(other) || other->index != MIGRATE_ISOLATE;
		}
		KT_EXPECT(alone);
		KT_EXPECT(other_free_elsewhere);
		KT_EXPECT_EQ(test_pages_isolated(isolated_pfn, isolated_pfn + pageblock_nr_pages, false), 0);
		KT_EXPECT_EQ(undo_isolate_page_range(isolated_pfn, isolated_pfn + pageblock_nr_pages, MIGRATE_MOVABLE),
			     0);
		KT_EXPECT(!apart(isolated, other));
	}
}

// A block holding a page nothing can move cannot be isolated; undoing a
// range leaves blocks that were never isolated as they were.
KTEST(page_isolation, unmovable_page_refuses_isolation)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const unsigned long block = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	const int type = get_pageblock_migratetype(page);
	if (type == MIGRATE_MOVABLE) {
		__free_page(page);
		KT_SKIP("the unmovable allocation landed in a movable block");
	}
	KT_EXPECT_EQ(start_isolate_page_range(block, block + pageblock_nr_pages, type, false), -EBUSY);
	KT_EXPECT_EQ(get_pageblock_migratetype(page), static_cast<unsigned long>(type));
	KT_EXPECT_EQ(undo_isolate_page_range(block, block + pageblock_nr_pages, type), 0);
	KT_EXPECT_EQ(get_pageblock_migratetype(page), static_cast<unsigned long>(type));
	KT_EXPECT_EQ(test_pages_isolated(block, block + pageblock_nr_pages, false), -EBUSY);
	__free_page(page);
}

namespace {

// Targets that hand back a status slot for the page they are given.
struct StatusSlot {
	int status;
	unsigned long targets;
};

struct page *new_target_with_status(struct page *, unsigned long private_, int **result)
{
	auto *slot = reinterpret_cast<StatusSlot *>(private_);
	slot->targets++;
	*result = &slot->status;
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

} // namespace

// The slot a target allocation hands back receives the new page's node on
// success, and the page's last result otherwise.
KTEST(migrate, status_slot_gets_the_node_or_the_last_result)
{
	AnonPage ap(0x55);
	KT_ASSERT(ap.page);
	struct page *page = ap.page;
	LIST_HEAD(list);
	KT_ASSERT(isolate_for_migration(page, &list));

	StatusSlot slot = {12345, 0};
	lock_page(page);
	KT_EXPECT_EQ(migrate_pages(&list, new_target_with_status, nullptr, reinterpret_cast<unsigned long>(&slot),
				   MIGRATE_ASYNC, MR_SYSCALL),
		     1);
	unlock_page(page);
	KT_EXPECT_EQ(slot.status, -EAGAIN);
	KT_EXPECT_EQ(slot.targets, 10UL);

	slot.status = 12345;
	KT_EXPECT_EQ(migrate_pages(&list, new_target_with_status, nullptr, reinterpret_cast<unsigned long>(&slot),
				   MIGRATE_SYNC, MR_SYSCALL),
		     0);
	KT_EXPECT(list_empty(&list));
	struct page *moved = ap.tm.page_at(BASE);
	KT_ASSERT(moved && moved != page);
	KT_EXPECT_EQ(slot.status, page_to_nid(moved));
	putback_movable_pages(&list);
}

// A dirty page whose mapping can neither move nor write it: refused for
// good (it leaves the list) with -EBUSY where writing out is not allowed,
// and with -EINVAL where it is but the mapping has no writepage.
KTEST(migrate, dirty_page_without_migratepage_fails_for_good)
{
	PlainCache cache;
	struct address_space *mapping = cache.mapping();
	KT_ASSERT(mapping);
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KT_ASSERT(page);
	KT_ASSERT(add_to_page_cache_lru(page, mapping, 0, GFP_KERNEL) == 0);
	SetPageUptodate(page);
	set_page_dirty(page);
	unlock_page(page);
	// Ours from the allocation: the page stays ours to look at.
	PageRef ref(page);
	put_page(page);

	struct Case {
		enum migrate_mode mode;
		int status;
	};
	const Case cases[] = {{MIGRATE_SYNC_LIGHT, -EBUSY}, {MIGRATE_SYNC, -EINVAL}};
	for (const Case &c : cases) {
		LIST_HEAD(list);
		KT_ASSERT(isolate_for_migration(page, &list));
		StatusSlot slot = {12345, 0};
		KT_EXPECT_EQ(migrate_pages(&list, new_target_with_status, nullptr, reinterpret_cast<unsigned long>(&slot),
					   c.mode, MR_SYSCALL),
			     1);
		KT_EXPECT(list_empty(&list));
		KT_EXPECT_EQ(slot.status, c.status);
		// One pass: a permanent failure is not retried.
		KT_EXPECT_EQ(slot.targets, 1UL);
		KT_EXPECT(PageDirty(page));
		KT_EXPECT(page->mapping == mapping);
		putback_movable_pages(&list);
	}
	lru_add_drain_all();
}
