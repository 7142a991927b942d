// Hardware-poison handling on pages of the test's own: a frame outside the
// memory map, a free page (marked, noted again, unpoisoned), an anonymous
// page (unmapped, its owner's next touch a poison fault), a soft offline
// that moves the contents and retires the frame, and the 17th report
// queued on one processor.
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/pagemap.h>
#include <varno/preempt.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>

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

bool holds(struct page *page, unsigned char pattern)
{
	const auto *p = static_cast<const unsigned char *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		if (p[i] != pattern)
			return false;
	return true;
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
	KT_EXPECT_EQ(memory_failure(pfn, 0, 0), 0);
	// The handler keeps a reference for good; one of the test's own
	// keeps the frame to the end.
	KT_EXPECT_EQ(page_count(page), 1);
	get_page(page);
	KT_EXPECT(PageHWPoison(page));
	KT_EXPECT(!page_mapped(page));
	KT_EXPECT_EQ(logged("MCE %#lx: dirty LRU page recovery: Recovered", pfn), 1);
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
	KT_EXPECT(holds(moved, 0x6d));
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
	ktest_wait_until([&] { return logged("MCE %#lx: memory outside kernel control", first + 15) == 1; });
	for (unsigned long i = 0; i < 16; i++)
		KT_EXPECT_EQ(logged("MCE %#lx: memory outside kernel control", first + i), 1);
	KT_EXPECT_EQ(logged("MCE %#lx: memory outside kernel control", first + 16), 0);
}
