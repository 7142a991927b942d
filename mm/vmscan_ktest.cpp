// In-kernel tests of page reclaim: the reverse-map walks over shared
// anonymous and file pages (referenced, unmap, write-protect, munlock),
// the per-page outcome of the inactive-list scan for clean, dirty, locked
// and mapped pages, and the refault of a page just evicted.
#include <asm/timex.h>
#include <varno/backing-dev.h>
#include <varno/cpu.h>
#include <varno/cpuset.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_mm.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/notifier.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "ktest_page_cache.h"
#include "ktest_swap_area.h"
#include "memory_ktest.h"
#include "mm_inline.h"
#include "vmscan_internal.h"

#include <trace/events/vmscan.h>
#include <varno/atomic.h>
#include <varno/ktest_tracepoint.h>

namespace {

constexpr unsigned long FILE_FLAGS = VMA_READ | VMA_MAY_READ | VMA_MAY_WRITE;
constexpr unsigned long SHARED_FLAGS = VMA_READ | VMA_WRITE | VMA_SHARED | VMA_MAY_READ | VMA_MAY_WRITE |
				       VMA_MAY_SHARE;

int test_writepages;

int reclaim_test_readpage(struct file *, struct page *page)
{
	memset(page_address(page), static_cast<int>(page->index & 0xff), PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

// Writes finish at once: the page is clean again when this returns.
int reclaim_test_writepage(struct page *page, struct writeback_control *)
{
	test_writepages++;
	unlock_page(page);
	return 0;
}

const struct address_space_operations reclaim_test_aops = {
	.writepage = reclaim_test_writepage,
	.readpage = reclaim_test_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

const struct file_operations reclaim_test_fops = {
	.mmap = generic_file_mmap,
};

struct backing_dev_info reclaim_test_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

// A file whose data lives in its page cache alone.
class TestFile {
public:
	TestFile()
	{
		inode_ = ktest_cache_inode(&reclaim_test_aops, &reclaim_test_bdi, 64 * PAGE_SIZE);
		file_ = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
		if (!inode_ || !file_)
			return;
		struct address_space *m = &inode_->i_data;
		inode_->i_state = I_DIRTY_PAGES;
		file_->f_mapping = m;
		file_->f_inode = inode_;
		file_->f_op = &reclaim_test_fops;
		file_->f_mode = FMODE_READ | FMODE_WRITE;
		file_->f_flags = O_NOATIME | O_LARGEFILE;
		// The mappings' references never drop it to zero.
		atomic_long_set(&file_->f_count, 1000);
		ok_ = true;
	}
	~TestFile()
	{
		if (ok_)
			truncate_inode_pages_final(&inode_->i_data);
		kfree(file_);
		kfree(inode_);
	}
	TestFile(const TestFile &) = delete;
	TestFile &operator=(const TestFile &) = delete;

	bool ok() const { return ok_; }
	struct file *file() const { return file_; }
	struct address_space *mapping() const { return &inode_->i_data; }

	// A clean, up-to-date page at index, on the LRU lists, unlocked; the
	// caller holds one reference.
	struct page *add(pgoff_t index)
	{
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page)
			return nullptr;
		if (add_to_page_cache_lru(page, mapping(), index, GFP_KERNEL)) {
			put_page(page);
			return nullptr;
		}
		SetPageUptodate(page);
		unlock_page(page);
		lru_add_drain_all();
		return page;
	}

private:
	struct inode *inode_ = nullptr;
	struct file *file_ = nullptr;
	bool ok_ = false;
};

// One global direct-reclaim request as the allocator makes it.
struct scan_control direct_reclaim()
{
	struct scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.priority = DEF_PRIORITY;
	return sc;
}

struct page_list_result {
	unsigned long reclaimed;
	unsigned long dirty, unqueued_dirty, congested, writeback, immediate;
	bool returned; // left on the list for the caller
};

// Takes page (one reference held by the caller, which this drops) off its
// list and runs one decision on it; a kept page goes back on the lists.
page_list_result reclaim_one(struct page *page)
{
	page_list_result r = {};
	lru_add_drain_all();
	const bool isolated = isolate_lru_page(page) == 0;
	put_page(page);
	if (!isolated)
		return r;
	LIST_HEAD(list);
	list_add(&page->lru, &list);
	struct scan_control sc = direct_reclaim();
	r.reclaimed = shrink_page_list(&list, page_zone(page), &sc, TTU_UNMAP, &r.dirty, &r.unqueued_dirty,
				       &r.congested, &r.writeback, &r.immediate, false);
	r.returned = !list_empty(&list);
	if (r.returned) {
		list_del(&page->lru);
		putback_lru_page(page);
	}
	return r;
}

void set_young(pte_t *pte, bool young)
{
	*pte = young ? pte_set_flags(*pte, _PAGE_ACCESSED) : pte_clear_flags(*pte, _PAGE_ACCESSED);
}

} // namespace

KTEST(rmap, referenced_counts_and_clears_the_young_mappings_of_a_shared_anonymous_page)
{
	with_parent_and_child(KT_CURRENT, 1, true, [&](TestMm &parent, TestMm &child, struct vm_area_struct *pvma) {
		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		struct page *page = parent.page_at(BASE);
		KT_ASSERT(page && child.page_at(BASE) == page);

		struct Case {
			const char *name;
			bool parent_young, child_young;
			unsigned long child_flags; // added to the child's mapping
			int referenced;
			bool locked_seen;
		};
		const Case cases[] = {
			{"both used", true, true, 0, 2, false},
			{"one used", false, true, 0, 1, false},
			{"none used", false, false, 0, 0, false},
			{"a sequential reader's use is not counted", false, true, VMA_SEQ_READ, 0, false},
			{"a locked mapping ends the walk", true, true, VMA_LOCKED, -1, true},
		};
		for (const Case &c : cases) {
			const unsigned long saved = cvma->vm_flags;
			cvma->vm_flags |= c.child_flags;
			set_young(parent.entry(BASE), c.parent_young);
			set_young(child.entry(BASE), c.child_young);
			unsigned long vm_flags;
			const int referenced = page_referenced(page, 0, nullptr, &vm_flags);
			if (c.referenced >= 0)
				KT_EXPECT_EQ(referenced, c.referenced);
			KT_EXPECT_EQ((vm_flags & VMA_LOCKED) != 0, c.locked_seen);
			// The accessed bits were cleared on the way (a locked mapping
			// is left as it is).
			if (!c.locked_seen)
				KT_EXPECT(!pte_young(*child.entry(BASE)));
			cvma->vm_flags = saved;
		}
	});
}

KTEST(rmap, unmap_write_protect_and_munlock_over_shared_file_mappings)
{
	TestFile tf;
	KT_ASSERT(tf.ok());
	TestMm a;
	TestMm b;
	KT_ASSERT(a.mm() && b.mm());
	struct vm_area_struct *shared = a.map_file(BASE, 4, tf.file(), 0, SHARED_FLAGS);
	struct vm_area_struct *priv = b.map_file(BASE + 16 * PAGE_SIZE, 4, tf.file(), 0, FILE_FLAGS);
	KT_ASSERT(shared && priv);
	KT_ASSERT_EQ(a.fault(shared, BASE + PAGE_SIZE, false) & FR_ERROR, 0U);
	KT_ASSERT_EQ(b.fault(priv, BASE + 17 * PAGE_SIZE, false) & FR_ERROR, 0U);
	struct page *page = a.page_at(BASE + PAGE_SIZE);
	KT_ASSERT(page && b.page_at(BASE + 17 * PAGE_SIZE) == page);
	KT_EXPECT_EQ(page_mapcount(page), 2);
	get_page(page);

	// Write-protect: only the shared mapping that is writable or dirty.
	pte_t *spte = a.entry(BASE + PAGE_SIZE);
	*spte = pte_set_flags(*spte, _PAGE_RW | _PAGE_DIRTY);
	lock_page(page);
	KT_EXPECT_EQ(page_mkclean(page), 1);
	KT_EXPECT(!pte_write(*spte) && !pte_dirty(*spte));
	KT_EXPECT_EQ(page_mkclean(page), 0); // nothing left to clean

	// A recently used mapping is spared unless access is ignored.
	set_young(spte, true);
	KT_EXPECT_EQ(try_to_unmap(page, TTU_UNMAP), RMAP_FAIL);
	KT_EXPECT(page_mapped(page));

	// A locked mapping keeps the page and marks it locked.
	shared->vm_flags |= VMA_LOCKED;
	KT_EXPECT_EQ(try_to_unmap(page, static_cast<enum ttu_flags>(TTU_UNMAP | TTU_IGNORE_ACCESS)), RMAP_MLOCK);
	KT_EXPECT(PageMlocked(page));
	// Off the lists, munlock's walk finds the locked mapping still there.
	unlock_page(page);
	lru_add_drain_all();
	KT_ASSERT_EQ(isolate_lru_page(page), 0);
	lock_page(page);
	KT_EXPECT_EQ(try_to_munlock(page), RMAP_MLOCK);
	shared->vm_flags &= ~VMA_LOCKED;
	KT_EXPECT_EQ(try_to_munlock(page), RMAP_AGAIN);
	unlock_page(page);
	ClearPageMlocked(page);
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
	putback_lru_page(page);

	// Both mappings go, counted out of each address space.
	lock_page(page);
	const long a_files = get_mm_counter(a.mm(), MM_FILEPAGES);
	KT_EXPECT_EQ(try_to_unmap(page, static_cast<enum ttu_flags>(TTU_UNMAP | TTU_IGNORE_ACCESS)), RMAP_SUCCESS);
	KT_EXPECT(!page_mapped(page));
	KT_EXPECT(pte_none(*a.entry(BASE + PAGE_SIZE)));
	KT_EXPECT(pte_none(*b.entry(BASE + 17 * PAGE_SIZE)));
	KT_EXPECT_EQ(get_mm_counter(a.mm(), MM_FILEPAGES), a_files - 1);
	unlock_page(page);
	put_page(page);
}

KTEST(vmscan, the_inactive_scan_frees_clean_pages_and_keeps_dirty_and_locked_ones)
{
	TestFile tf;
	KT_ASSERT(tf.ok());
	struct Case {
		const char *name;
		bool dirty, unevictable;
		unsigned long reclaimed;
		bool returned, kept, reclaim_mark, on_unevictable_list;
	};
	const Case cases[] = {
		{"clean", false, false, 1, false, false, false, false},
		// Direct reclaim never writes a file page: it marks it for
		// reclaim when the flushers have written it.
		{"dirty", true, false, 0, true, true, true, false},
		// Culled: put back on the unevictable list by the scan itself.
		{"unevictable", false, true, 0, false, true, false, true},
	};
	pgoff_t index = 0;
	for (const Case &c : cases) {
		struct page *page = tf.add(index);
		KT_ASSERT(page);
		if (c.dirty)
			set_page_dirty(page);
		if (c.unevictable)
			mapping_set_unevictable(tf.mapping());
		const unsigned long immediate = zone_page_state_snapshot(page_zone(page), NR_VMSCAN_IMMEDIATE);
		const int writes = test_writepages;
		// A page that stays is looked at after the scan; one that goes
		// must have no holder but the cache.
		if (c.kept)
			get_page(page);
		const page_list_result r = reclaim_one(page);
		KT_EXPECT_EQ(r.reclaimed, c.reclaimed);
		KT_EXPECT_EQ(r.returned, c.returned);
		KT_EXPECT_EQ(test_writepages, writes);
		if (c.kept) {
			KT_EXPECT_EQ(PageReclaim(page), c.reclaim_mark);
			KT_EXPECT_EQ(zone_page_state_snapshot(page_zone(page), NR_VMSCAN_IMMEDIATE) - immediate,
				     c.reclaim_mark ? 1UL : 0UL);
			KT_EXPECT_EQ(find_get_entry(tf.mapping(), index), static_cast<void *>(page));
			put_page(page); // the lookup's
		} else {
			// Gone from the cache, a shadow entry in its place.
			void *entry = find_get_entry(tf.mapping(), index);
			KT_EXPECT(entry && radix_tree_exceptional_entry(entry));
			index++;
			continue;
		}
		if (c.on_unevictable_list) {
			lru_add_drain_all();
			KT_EXPECT(PageUnevictable(page) && PageLRU(page));
			mapping_clear_unevictable(tf.mapping());
		}
		if (c.dirty) {
			lock_page(page);
			ClearPageReclaim(page);
			clear_page_dirty_for_io(page);
			unlock_page(page);
		}
		put_page(page);
		index++;
	}
}

KTEST(vmscan, a_mapped_file_page_is_kept_then_activated_then_unmapped_and_freed)
{
	TestFile tf;
	KT_ASSERT(tf.ok());
	TestMm t;
	struct vm_area_struct *vma = t.map_file(BASE, 4, tf.file(), 0, FILE_FLAGS);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(t.fault(vma, BASE + 2 * PAGE_SIZE, false) & FR_ERROR, 0U);
	struct page *page = t.page_at(BASE + 2 * PAGE_SIZE);
	KT_ASSERT(page);
	lru_add_drain_all();
	ClearPageActive(page);
	ClearPageReferenced(page);

	// Used once through the page table: kept, remembered as referenced.
	get_page(page);
	set_young(t.entry(BASE + 2 * PAGE_SIZE), true);
	page_list_result r = reclaim_one(page);
	KT_EXPECT(r.returned && r.reclaimed == 0);
	KT_EXPECT(PageReferenced(page));
	KT_EXPECT(page_mapped(page));

	// Used again: activated.
	get_page(page);
	set_young(t.entry(BASE + 2 * PAGE_SIZE), true);
	r = reclaim_one(page);
	KT_EXPECT(r.returned && r.reclaimed == 0);
	KT_EXPECT(PageActive(page));

	// Not used since: unmapped and freed, counted out of the mapping.
	lru_add_drain_all();
	KT_ASSERT_EQ(isolate_lru_page(page), 0);
	ClearPageActive(page);
	putback_lru_page(page);
	lru_add_drain_all();
	const long files = get_mm_counter(t.mm(), MM_FILEPAGES);
	get_page(page);
	r = reclaim_one(page);
	KT_EXPECT_EQ(r.reclaimed, 1UL);
	KT_EXPECT(pte_none(*t.entry(BASE + 2 * PAGE_SIZE)));
	KT_EXPECT_EQ(get_mm_counter(t.mm(), MM_FILEPAGES), files - 1);
}

KTEST(workingset, a_page_read_again_right_after_eviction_comes_back_active)
{
	TestFile tf;
	KT_ASSERT(tf.ok());
	struct page *page = tf.add(5);
	KT_ASSERT(page);
	struct zone *zone = page_zone(page);
	const unsigned long refaults = zone_page_state_snapshot(zone, WORKINGSET_REFAULT);
	KT_ASSERT_EQ(reclaim_one(page).reclaimed, 1UL);
	KT_EXPECT_EQ(tf.mapping()->nrshadows, 1UL);

	struct page *again = alloc_page(GFP_KERNEL);
	KT_ASSERT(again);
	KT_ASSERT_EQ(add_to_page_cache_lru(again, tf.mapping(), 5, GFP_KERNEL), 0);
	KT_EXPECT(PageActive(again));
	KT_EXPECT_EQ(tf.mapping()->nrshadows, 0UL);
	KT_EXPECT_EQ(zone_page_state_snapshot(zone, WORKINGSET_REFAULT) - refaults, 1UL);
	SetPageUptodate(again);
	unlock_page(again);
	put_page(again);
}

namespace {

unsigned long pages_stolen()
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	unsigned long sum = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		sum += events[PGSTEAL_KSWAPD_DMA + i] + events[PGSTEAL_DIRECT_DMA + i];
	return sum;
}

} // namespace

namespace {
// How often each reclaim event fired while a test held its probes.
struct ReclaimEvents {
	atomic_t isolated, shrunk, woken_by_allocator, kswapd_woke, kswapd_slept;
};
void count_isolate(void *data, int, unsigned long, unsigned long, unsigned long, unsigned int, int)
{
	atomic_inc(&static_cast<ReclaimEvents *>(data)->isolated);
}
void count_shrink(void *data, int, int, unsigned long, unsigned long, int, int flags)
{
	if (flags == (RECLAIM_WB_FILE | RECLAIM_WB_ASYNC))
		atomic_inc(&static_cast<ReclaimEvents *>(data)->shrunk);
}
void count_wakeup(void *data, int, int, int) { atomic_inc(&static_cast<ReclaimEvents *>(data)->woken_by_allocator); }
void count_wake(void *data, int, int) { atomic_inc(&static_cast<ReclaimEvents *>(data)->kswapd_woke); }
void count_sleep(void *data, int) { atomic_inc(&static_cast<ReclaimEvents *>(data)->kswapd_slept); }
} // namespace

KTEST(vmscan, clean_page_cache_beyond_free_memory_is_reclaimed_and_kswapd_wakes_and_sleeps)
{
	const unsigned long free = global_page_state(NR_FREE_PAGES);
	// Larger machines would take long to fill; the small-memory boot runs
	// this case.
	if (free > (512UL << 20) / PAGE_SIZE)
		KT_SKIP("more than 512 MiB free");
	struct task_struct *kswapd = NODE_DATA(0)->kswapd;
	KT_ASSERT(kswapd);
	KT_EXPECT_EQ(strcmp(kswapd->comm, "kswapd0"), 0);

	TestFile tf;
	KT_ASSERT(tf.ok());
	ReclaimEvents events = {};
	KtestProbe isolate(trace_mm_vmscan_lru_isolate, count_isolate, &events);
	KtestProbe shrink(trace_mm_vmscan_lru_shrink_inactive, count_shrink, &events);
	KtestProbe wakeup(trace_mm_vmscan_wakeup_kswapd, count_wakeup, &events);
	KtestProbe wake(trace_mm_vmscan_kswapd_wake, count_wake, &events);
	KtestProbe sleep(trace_mm_vmscan_kswapd_sleep, count_sleep, &events);
	KT_ASSERT(isolate.result() == 0 && shrink.result() == 0 && wakeup.result() == 0 && wake.result() == 0 &&
		  sleep.result() == 0);
	const unsigned long runs = ktest_vm_event(PAGEOUTRUN);
	const unsigned long stolen = pages_stolen();
	// Half as much again as is free: only reclaim lets every allocation
	// succeed.
	const unsigned long target = free + free / 2;
	for (unsigned long i = 0; i < target; i++) {
		KT_ASSERT_EQ(ktest_add_clean_page(tf.mapping(), i, GFP_HIGHUSER_MOVABLE), 0);
	}
	KT_EXPECT(tf.mapping()->nrpages < target);
	KT_EXPECT(pages_stolen() > stolen);
	// The allocations fell below the low watermark, which wakes kswapd.
	while (ktest_vm_event(PAGEOUTRUN) == runs)
		schedule_timeout_interruptible(1);

	// With the memory back, kswapd goes to sleep again.
	truncate_inode_pages(tf.mapping(), 0);
	while (READ_ONCE(kswapd->state) != TASK_INTERRUPTIBLE || !pgdat_balanced(NODE_DATA(0), 0, MAX_NR_ZONES - 1))
		schedule_timeout_interruptible(1);
	// The events of the run: the allocator woke kswapd, which reclaimed
	// file pages off the inactive list and then went to sleep.
	KT_EXPECT(atomic_read(&events.woken_by_allocator) > 0);
	KT_EXPECT(atomic_read(&events.kswapd_woke) > 0);
	KT_EXPECT(atomic_read(&events.isolated) > 0);
	KT_EXPECT(atomic_read(&events.shrunk) > 0);
	KT_EXPECT(ktest_wait_bounded([&] { return atomic_read(&events.kswapd_slept) > 0; }, 60 * HZ));
}

// Guest instructions per clean page-cache page reclaimed by the inactive
// scan's decisions (isolation excluded), asked for by name
// (ktest=reclaim_bench.clean_page_cache_page) and printed, never judged:
// under QEMU's -icount the time-stamp counter counts instructions.
KTEST_MANUAL(reclaim_bench, clean_page_cache_page)
{
	constexpr unsigned long pages = 1024;
	TestFile tf;
	KT_ASSERT(tf.ok());
	for (unsigned long i = 0; i < pages; i++) {
		KT_ASSERT_EQ(ktest_add_clean_page(tf.mapping(), i, GFP_KERNEL), 0);
	}
	lru_add_drain_all();
	// One scan works on one zone: the pages of the first page's zone.
	LIST_HEAD(list);
	struct zone *zone = nullptr;
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = find_get_page(tf.mapping(), i);
		KT_ASSERT(page);
		if (!zone)
			zone = page_zone(page);
		if (page_zone(page) == zone && isolate_lru_page(page) == 0)
			list_add(&page->lru, &list);
		put_page(page);
	}
	struct scan_control sc = direct_reclaim();
	unsigned long dirty = 0, unqueued = 0, congested = 0, writeback = 0, immediate = 0;
	const u64 start = get_cycles();
	const unsigned long reclaimed = shrink_page_list(&list, zone, &sc, TTU_UNMAP, &dirty, &unqueued, &congested,
							 &writeback, &immediate, false);
	const u64 ticks = get_cycles() - start;
	KT_ASSERT(reclaimed);
	printk("bench: clean page-cache page reclaimed: %llu instructions per page\n",
	       static_cast<unsigned long long>(ticks / reclaimed));
	while (!list_empty(&list)) {
		struct page *page = list_first_entry(&list, struct page, lru);
		list_del(&page->lru);
		putback_lru_page(page);
	}
}

// Guest instructions per anonymous page swapped out by the inactive scan's
// decisions (a swap slot, the unmap and the write to a tblk area; isolation
// excluded), asked for by name (ktest=reclaim_bench.anonymous_page_swapped_out)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// counts instructions.
KTEST_MANUAL(reclaim_bench, anonymous_page_swapped_out)
{
	constexpr unsigned long pages = 128;
	KtestPrivateFiles files;
	TestSwapArea area(2 * pages);
	KT_ASSERT_EQ(area.result(), 0l);
	TestMm tm;
	KT_ASSERT(tm.mm());
	struct vm_area_struct *vma = tm.map(BASE, pages);
	KT_ASSERT(vma);
	// Written once and not touched since: nothing keeps them in memory.
	for (unsigned long i = 0; i < pages; i++) {
		KT_ASSERT_EQ(tm.fault(vma, BASE + i * PAGE_SIZE, true), 0U);
		set_young(tm.entry(BASE + i * PAGE_SIZE), false);
	}
	lru_add_drain_all();
	LIST_HEAD(list);
	struct zone *zone = nullptr;
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = tm.page_at(BASE + i * PAGE_SIZE);
		KT_ASSERT(page);
		if (!zone)
			zone = page_zone(page);
		// The address space's page, no reference of its own. New
		// anonymous pages start active: deactivated as the active
		// scan would.
		if (page_zone(page) == zone && isolate_lru_page(page) == 0) {
			ClearPageActive(page);
			list_add(&page->lru, &list);
		}
	}
	struct scan_control sc = direct_reclaim();
	unsigned long dirty = 0, unqueued = 0, congested = 0, writeback = 0, immediate = 0;
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	const unsigned long out_before = events[PSWPOUT];
	const u64 start = get_cycles();
	shrink_page_list(&list, zone, &sc, TTU_UNMAP, &dirty, &unqueued, &congested, &writeback, &immediate, false);
	const u64 ticks = get_cycles() - start;
	all_vm_events(events);
	const unsigned long out = events[PSWPOUT] - out_before;
	KT_ASSERT(out);
	printk("bench: anonymous page swapped out: %llu instructions per page\n",
	       static_cast<unsigned long long>(ticks / out));
	while (!list_empty(&list)) {
		struct page *page = list_first_entry(&list, struct page, lru);
		list_del(&page->lru);
		putback_lru_page(page);
	}
}

// Reclaim holds up every task but one that cleans pages for others, which
// waits only while the device it writes to is congested.
KTEST(vmscan, a_less_throttled_writer_waits_only_on_its_congested_device)
{
	struct backing_dev_info bdi = {};
	struct task_struct *const tsk = current;
	const unsigned int flags = tsk->flags;
	struct backing_dev_info *const own = tsk->backing_dev_info;
	KT_EXPECT(current_may_throttle());
	tsk->flags |= PF_LESS_THROTTLE;
	// No device of its own: throttled like any other.
	tsk->backing_dev_info = nullptr;
	KT_EXPECT(current_may_throttle());
	tsk->backing_dev_info = &bdi;
	KT_EXPECT(!current_may_throttle());
	bdi.state |= 1UL << BDI_async_congested;
	KT_EXPECT(current_may_throttle());
	// Read congestion does not count.
	bdi.state = 1UL << BDI_sync_congested;
	KT_EXPECT(!current_may_throttle());
	tsk->backing_dev_info = own;
	tsk->flags = flags;
}

namespace {
// Wake-ups asked for one zone at one order; the rest of the system may ask
// for others meanwhile.
struct ZoneWakeups {
	int nid, zid, order;
	atomic_t count;
};
void count_zone_wakeup(void *data, int nid, int zid, int order)
{
	auto *w = static_cast<ZoneWakeups *>(data);
	if (nid == w->nid && zid == w->zid && order == w->order)
		atomic_inc(&w->count);
}
} // namespace

// The node's request is recorded even when the zone needs no reclaim, so
// that the thread's next pass covers the largest order asked for; only
// an unbalanced zone wakes the thread.
KTEST(vmscan, wakeup_kswapd_of_balanced_zone_records_larger_order_without_waking)
{
	pg_data_t *pgdat = NODE_DATA(0);
	struct zone *zone = nullptr;
	for (int i = pgdat->nr_zones - 1; i >= 0 && !zone; i--) {
		if (populated_zone(&pgdat->node_zones[i]) && zone_balanced(&pgdat->node_zones[i], 1, 0, 0))
			zone = &pgdat->node_zones[i];
	}
	if (!zone)
		KT_SKIP("no zone of node 0 is balanced at order 1");
	// Only a sleeping thread shows whether the zone woke it, and only a
	// node with no request pending (order 0 over every zone, as the
	// thread leaves it once it reads one) shows what these calls record.
	// The request belongs to the thread: the test takes back only its own.
	const enum zone_type top = static_cast<enum zone_type>(pgdat->nr_zones - 1);
	if (!waitqueue_active(&pgdat->kswapd_wait))
		KT_SKIP("kswapd is not asleep on its queue");
	if (pgdat->kswapd_max_order != 0 || pgdat->classzone_idx != top)
		KT_SKIP("a request of the node is pending");
	ZoneWakeups wakeups = {0, static_cast<int>(zone_idx(zone)), 1, {}};
	KtestProbe wakeup(trace_mm_vmscan_wakeup_kswapd, count_zone_wakeup, &wakeups);
	KT_ASSERT(wakeup.result() == 0);

	wakeup_kswapd(zone, 1, ZONE_DMA);
	const int recorded_order = pgdat->kswapd_max_order;
	const enum zone_type recorded_classzone = pgdat->classzone_idx;
	// A smaller order leaves the request as it is.
	wakeup_kswapd(zone, 0, top);
	const int after_smaller = pgdat->kswapd_max_order;
	const enum zone_type classzone_after_smaller = pgdat->classzone_idx;
	// Take back the test's request unless a real one came since.
	if (pgdat->kswapd_max_order == 1 && pgdat->classzone_idx == ZONE_DMA) {
		pgdat->kswapd_max_order = 0;
		pgdat->classzone_idx = top;
	}
	if (recorded_order > 1)
		KT_SKIP("a real request reached the node meanwhile");
	if (atomic_read(&wakeups.count) && !zone_balanced(zone, 1, 0, 0))
		KT_SKIP("the zone lost its balance meanwhile");
	KT_EXPECT_EQ(recorded_order, 1);
	KT_EXPECT_EQ(static_cast<int>(recorded_classzone), static_cast<int>(ZONE_DMA));
	KT_EXPECT_EQ(after_smaller, 1);
	KT_EXPECT_EQ(static_cast<int>(classzone_after_smaller), static_cast<int>(ZONE_DMA));
	KT_EXPECT_EQ(atomic_read(&wakeups.count), 0);
}

// The thread runs on its node's processors, and a processor coming
// online (also while resuming) binds it there again; other hotplug
// events leave it alone.
KTEST(vmscan, kswapd_is_bound_to_its_node_processors_again_when_one_comes_online)
{
	pg_data_t *pgdat = NODE_DATA(0);
	struct task_struct *kswapd = pgdat->kswapd;
	KT_ASSERT(kswapd);
	const struct cpumask *node_mask = cpumask_of_node(0);
	if (cpumask_empty(node_mask))
		KT_SKIP("node 0 has no processors");
	KT_EXPECT(cpumask_equal(&kswapd->cpus_allowed, node_mask));
	const unsigned int first = cpumask_first(node_mask);
	if (cpumask_equal(cpumask_of(first), node_mask))
		KT_SKIP("node 0 has a single processor");

	struct Case {
		unsigned long action;
		bool rebinds;
	};
	constexpr Case cases[] = {
		{CPU_EV_ONLINE, true},
		{CPU_EV_ONLINE | CPU_EV_FROZEN, true},
		{CPU_EV_DEAD, false},
		{CPU_EV_UP_PREPARE, false},
	};
	for (const Case &c : cases) {
		KT_ASSERT_EQ(set_cpus_allowed_ptr(kswapd, cpumask_of(first)), 0);
		KT_EXPECT_EQ(kswapd_cpu_callback(nullptr, c.action, reinterpret_cast<void *>(static_cast<unsigned long>(first))),
			     NOTIFY_OK);
		KT_EXPECT_EQ(cpumask_equal(&kswapd->cpus_allowed, node_mask), c.rebinds);
	}
	KT_EXPECT_EQ(set_cpus_allowed_ptr(kswapd, node_mask), 0);
}

namespace {

// Confines the test thread's memory to one node for a scope, as a cpuset
// of that node alone would, with the cpuset checks switched on.
class ConfinedToNode {
public:
	[[nodiscard]] explicit ConfinedToNode(int node) : saved_(current->mems_allowed)
	{
		static_key_slow_inc(&cpusets_enabled_key);
		set_mems_allowed(nodemask_of_node(node));
	}
	~ConfinedToNode()
	{
		set_mems_allowed(saved_);
		static_key_slow_dec(&cpusets_enabled_key);
	}
	ConfinedToNode(const ConfinedToNode &) = delete;
	ConfinedToNode &operator=(const ConfinedToNode &) = delete;

private:
	nodemask_t saved_;
};

unsigned long pages_scanned_on_node(int node)
{
	unsigned long scanned = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		scanned += NODE_DATA(node)->node_zones[i].pages_scanned;
	return scanned;
}

} // namespace

// Direct reclaim leaves alone the zones its task's cpuset fences off: they
// are neither scanned nor counted as still reclaimable, so the caller is
// told nothing can be freed for it there.
KTEST(vmscan_numa, direct_reclaim_skips_zones_outside_the_task_cpuset)
{
	const int a = first_node(node_states[N_MEMORY]);
	const int b = next_node(a, node_states[N_MEMORY]);
	if (b >= MAX_NUMNODES)
		KT_SKIP("two nodes with memory needed");
	// Clean page-cache pages on node a, so that its zones are worth
	// reclaiming for a task allowed there.
	TestFile tf;
	KT_ASSERT(tf.ok());
	for (pgoff_t i = 0; i < 64; i++) {
		struct page *page = alloc_pages_node(a, static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | GFP_THISNODE, 0);
		KT_ASSERT(page);
		if (add_to_page_cache_lru(page, tf.mapping(), i, GFP_KERNEL)) {
			put_page(page);
			KT_ASSERT(!"the page went into the cache");
		}
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
	lru_add_drain_all();
	bool a_reclaimable = false;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &NODE_DATA(a)->node_zones[i];
		a_reclaimable |= populated_zone(zone) && zone_reclaimable(zone);
	}
	if (!a_reclaimable)
		KT_SKIP("node a has nothing reclaimable");
	// Node a's zones only: the list of an allocation that may not fall back.
	struct zonelist *only_a = &NODE_DATA(a)->node_zonelists[ZONELIST_NOFALLBACK];
	unsigned long reclaimed;
	unsigned long scanned_before, scanned_after;
	{
		ConfinedToNode confined(b);
		scanned_before = pages_scanned_on_node(a);
		reclaimed = try_to_free_pages(only_a, 0, GFP_KERNEL, nullptr);
		scanned_after = pages_scanned_on_node(a);
	}
	KT_EXPECT_EQ(reclaimed, 0UL);
	// A page freed on node a meanwhile resets its count: never above.
	KT_EXPECT(scanned_after <= scanned_before);
}
