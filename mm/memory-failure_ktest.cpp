// Hardware-poison handling on pages of the test's own: a frame outside the
// memory map, a free page (marked, noted again, unpoisoned), an anonymous
// page (unmapped, its owner's next touch a poison fault), clean and dirty
// page-cache pages (taken out of their file, the dirty one's loss
// reported to the file's writers), a soft offline
// that moves the contents and retires the frame (and waits while memory
// hot-plug runs), the exports for test modules, and the 17th report
// queued on one processor.
#include <varno/backing-dev.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/memory_hotplug.h>
#include <varno/module.h>
#include <varno/page-isolation.h>
#include <varno/pagemap.h>
#include <varno/preempt.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>

#include <varno/stat.h>

#include "ktest_page_cache.h"
#include "memory_ktest.h"

namespace {

// A frame number whose section has no memory map.
constexpr unsigned long NO_MAP_PFN = 1UL << 40;

// How often the kernel log holds the text for pfn.
template <typename... Args>
int logged(const char *fmt, Args... args)
{
	char needle[160];
	snprintf(needle, sizeof(needle), fmt, args...);
	return ktest_log_count(needle);
}

// One written anonymous page at BASE.
struct AnonOwner {
	TestMm t;
	struct vm_area_struct *vma = nullptr;
	struct page *page = nullptr;

	bool set_up(unsigned char pattern)
	{
		if (!t.mm() || !(vma = t.map(BASE, 1)) || (t.fault(vma, BASE, true) & FR_ERROR))
			return false;
		page = t.page_at(BASE);
		memset(page_address(page), pattern, PAGE_SIZE);
		return true;
	}
};

} // namespace

KTEST(memory_failure, a_frame_outside_the_memory_map_is_refused_before_its_record_is_read)
{
	const unsigned long pfns[] = {NO_MAP_PFN, NO_MAP_PFN + 1, ~0UL >> PAGE_SHIFT};
	for (unsigned long pfn : pfns) {
		KT_EXPECT_EQ(memory_failure(pfn, 0, 0), -ENXIO);
		KT_EXPECT_EQ(unpoison_memory(pfn), -ENXIO);
	}
	KT_EXPECT(logged("MCE %#lx: memory outside kernel control", NO_MAP_PFN) >= 1);
}

KTEST(memory_failure, a_free_page_is_only_marked_and_unpoison_takes_it_back)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const unsigned long pfn = page_to_pfn(page);
	__free_page(page);
	drain_all_pages();
	if (!is_free_buddy_page(page))
		KT_SKIP("the freed page was taken again at once");
	KT_EXPECT_EQ(memory_failure(pfn, 0, 0), 0);
	KT_EXPECT(PageHWPoison(page));
	KT_EXPECT_EQ(logged("MCE %#lx: free buddy page recovery: Delayed", pfn), 1);
	// A second report for the frame is noted and changes nothing.
	KT_EXPECT_EQ(memory_failure(pfn, 0, 0), 0);
	KT_EXPECT_EQ(logged("MCE %#lx: already hardware poisoned", pfn), 1);
	KT_EXPECT_EQ(unpoison_memory(pfn), 0);
	KT_EXPECT(!PageHWPoison(page));
	KT_EXPECT_EQ(logged("MCE: Software-unpoisoned free page %#lx", pfn), 1);
	KT_EXPECT_EQ(unpoison_memory(pfn), 0);
	KT_EXPECT_EQ(logged("MCE: Page was already unpoisoned %#lx", pfn), 1);
}

KTEST(memory_failure, an_anonymous_page_is_unmapped_and_its_owner_gets_a_poison_fault)
{
	AnonOwner o;
	KT_ASSERT(o.set_up(0x5c));
	struct page *page = o.page;
	const unsigned long pfn = page_to_pfn(page);
	// An earlier test may have left lines about the same frame.
	const int recovered = logged("MCE %#lx: dirty LRU page recovery: Recovered", pfn);
	KT_EXPECT_EQ(memory_failure(pfn, 0, 0), 0);
	// The handler keeps a reference for good; one of the test's own
	// keeps the frame to the end.
	KT_EXPECT_EQ(page_count(page), 1);
	get_page(page);
	KT_EXPECT(PageHWPoison(page));
	KT_EXPECT(!page_mapped(page));
	KT_EXPECT_EQ(logged("MCE %#lx: dirty LRU page recovery: Recovered", pfn), recovered + 1);
	pte_t *pte = o.t.entry(BASE);
	KT_ASSERT(pte);
	KT_EXPECT(!pte_present(*pte) && pte_is_swap(*pte) && swp_entry_is_hwpoison(pte_to_swp_entry(*pte)));
	KT_EXPECT_EQ(o.t.fault(o.vma, BASE, false), FR_HWPOISON);
	KT_EXPECT_EQ(o.t.fault(o.vma, BASE, true), FR_HWPOISON);
	KT_EXPECT_EQ(page_count(page), 2);
	KT_EXPECT_EQ(unpoison_memory(pfn), 0);
	KT_EXPECT(!PageHWPoison(page));
	KT_EXPECT_EQ(page_count(page), 1);
	put_page(page);
}

namespace {

struct backing_dev_info cache_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};
// As a file system's: a poisoned page is punched out of the file even
// when dirty.
constinit const struct address_space_operations cache_aops = {
	.set_page_dirty = __set_page_dirty_nobuffers,
	.error_remove_page = generic_error_remove_page,
};

} // namespace

KTEST(memory_failure, page_cache_pages_leave_their_file_and_a_dirty_loss_is_reported)
{
	struct inode *inode = ktest_cache_inode(&cache_aops, &cache_bdi, 2 * PAGE_SIZE);
	KT_ASSERT(inode);
	struct address_space *mapping = inode->i_mapping;
	const struct {
		pgoff_t index;
		bool dirty;
		const char *kind;
	} cases[] = {{0, false, "clean LRU"}, {1, true, "dirty LRU"}};
	for (const auto &c : cases) {
		KT_ASSERT_EQ(ktest_add_clean_page(mapping, c.index, GFP_HIGHUSER_MOVABLE), 0);
		struct page *page = find_get_page(mapping, c.index);
		KT_ASSERT(page);
		if (c.dirty) {
			lock_page(page);
			set_page_dirty(page);
			unlock_page(page);
		}
		// On its LRU list and held by the file alone: a page someone
		// else still holds cannot be taken out.
		lru_add_drain_all();
		const unsigned long pfn = page_to_pfn(page);
		const int recovered = logged("MCE %#lx: %s page recovery: Recovered", pfn, c.kind);
		put_page(page);
		KT_EXPECT_EQ(memory_failure(pfn, 0, 0), 0);
		// The handler keeps a reference for good; the test's own
		// keeps the frame to the end.
		get_page(page);
		KT_EXPECT(PageHWPoison(page));
		KT_EXPECT_EQ(logged("MCE %#lx: %s page recovery: Recovered", pfn, c.kind), recovered + 1);
		// Out of the file: a later read gets a new page.
		struct page *again = find_get_page(mapping, c.index);
		KT_EXPECT(!again);
		if (again)
			put_page(again);
		KT_EXPECT_EQ(unpoison_memory(pfn), 0);
		KT_EXPECT(!PageHWPoison(page));
		put_page(page);
	}
	// The dirty page's loss is the file's next write-back error.
	KT_EXPECT(test_bit(AS_EIO, &mapping->flags));
	ktest_cache_inode_free(inode);
}

KTEST(memory_failure, soft_offline_moves_the_contents_and_retires_the_frame)
{
	AnonOwner o;
	KT_ASSERT(o.set_up(0x6d));
	struct page *old = o.page;
	const unsigned long pfn = page_to_pfn(old);
	KT_ASSERT_EQ(soft_offline_page(old, 0), 0);
	struct page *moved = o.t.page_at(BASE);
	KT_ASSERT(moved);
	KT_EXPECT(moved != old);
	KT_EXPECT(page_holds_byte(moved, 0x6d));
	KT_EXPECT(PageHWPoison(old));
	KT_EXPECT(!PageHWPoison(moved));
	// Still the owner's to write, with no copy.
	KT_EXPECT_EQ(o.t.fault(o.vma, BASE, true), 0U);
	KT_EXPECT(o.t.page_at(BASE) == moved);
	// A retired frame is not offlined twice.
	KT_EXPECT_EQ(soft_offline_page(old, 0), -EBUSY);
	KT_EXPECT_EQ(logged("soft offline: %#lx page already poisoned", pfn), 1);
	KT_EXPECT_EQ(unpoison_memory(pfn), 0);
	KT_EXPECT(!PageHWPoison(old));
}

namespace {

struct SoftOfflineArg {
	struct page *page;
	bool started;
	bool done;
	int result;
};

int soft_offline_thread(void *data)
{
	auto *arg = static_cast<SoftOfflineArg *>(data);
	WRITE_ONCE(arg->started, true);
	arg->result = soft_offline_page(arg->page, 0);
	WRITE_ONCE(arg->done, true);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(memory_failure, soft_offline_waits_while_memory_hotplug_runs)
{
	AnonOwner o;
	KT_ASSERT(o.set_up(0x5a));
	struct page *old = o.page;
	const unsigned long pfn = page_to_pfn(old);
	SoftOfflineArg arg{old, false, false, -1};
	struct task_struct *t;
	{
		MemHotplugWriter writer;
		t = kthread_run(soft_offline_thread, &arg, "ktest-softoff");
		KT_ASSERT(!IS_ERR(t));
		// It sleeps on the hotplug lock, before the block is isolated.
		ktest_wait_until([&] {
			return READ_ONCE(arg.done) ||
			       (READ_ONCE(arg.started) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE);
		});
		KT_EXPECT(!READ_ONCE(arg.done));
		KT_EXPECT(get_pageblock_migratetype(old) != MIGRATE_ISOLATE);
		KT_EXPECT(!PageHWPoison(old));
	}
	ktest_wait_until([&] { return READ_ONCE(arg.done); });
	kthread_stop(t);
	KT_EXPECT_EQ(arg.result, 0);
	KT_EXPECT(PageHWPoison(old));
	struct page *moved = o.t.page_at(BASE);
	KT_ASSERT(moved);
	KT_EXPECT(moved != old && page_holds_byte(moved, 0x5a));
	KT_EXPECT_EQ(get_pageblock_migratetype(old), MIGRATE_MOVABLE);
	KT_EXPECT_EQ(unpoison_memory(pfn), 0);
}

KTEST(memory_failure, the_poison_count_and_filter_settings_are_exported_to_modules)
{
	const struct {
		const char *name;
		const void *address;
	} exported[] = {
		{"num_poisoned_pages", &num_poisoned_pages},
		{"hwpoison_filter_enable", &hwpoison_filter_enable},
		{"hwpoison_filter_dev_major", &hwpoison_filter_dev_major},
		{"hwpoison_filter_dev_minor", &hwpoison_filter_dev_minor},
		{"hwpoison_filter_flags_mask", &hwpoison_filter_flags_mask},
		{"hwpoison_filter_flags_value", &hwpoison_filter_flags_value},
		{"hwpoison_filter_memcg", &hwpoison_filter_memcg},
	};
	for (const auto &e : exported) {
		KT_EXPECT(__symbol_get(e.name) == e.address);
		__symbol_put(e.name);
	}
}

KTEST(memory_failure, the_17th_report_queued_on_one_processor_is_dropped)
{
	const unsigned long first = NO_MAP_PFN + 0x1000;
	{
		// The queue's work runs on this processor: not before all
		// seventeen are queued.
		PreemptDisableGuard no_preempt;
		for (unsigned long i = 0; i < 17; i++)
			memory_failure_queue(first + i, 0, 0);
	}
	KT_EXPECT_EQ(logged("Memory failure: buffer overflow when queuing memory failure at %#lx", first + 16), 1);
	// The sixteen queued ones are handled, each once.
	KT_EXPECT(ktest_wait_bounded([&] { return logged("MCE %#lx: memory outside kernel control", first + 15) == 1; }));
	for (unsigned long i = 0; i < 16; i++)
		KT_EXPECT_EQ(logged("MCE %#lx: memory outside kernel control", first + i), 1);
	KT_EXPECT_EQ(logged("MCE %#lx: memory outside kernel control", first + 16), 0);
}

KTEST(memory_failure, a_queued_soft_offline_of_a_frame_outside_the_memory_map_is_refused)
{
	const unsigned long pfn = NO_MAP_PFN + 0x2000;
	memory_failure_queue(pfn, 0, MF_SOFT_OFFLINE);
	// Bounded: a refusal that never comes fails the case, not the boot.
	KT_EXPECT(ktest_wait_bounded([&] { return logged("MCE %#lx: memory outside kernel control", pfn) == 1; }));
}
