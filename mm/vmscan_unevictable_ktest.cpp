// Which pages reclaim may free, and the rescue of pages whose mapping
// stopped being unevictable.
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_mm.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/swap.h>
#include <varno/vmstat.h>

// Either an unevictable mapping or the page's own lock keeps it from
// reclaim; a page of no mapping goes by its lock alone.
KTEST(unevictable, page_evictable_by_mapping_flag_and_mlock)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KT_ASSERT(page);
	static struct address_space mapping;
	struct Case {
		bool has_mapping;
		bool mapping_unevictable;
		bool mlocked;
		int evictable;
	};
	constexpr Case cases[] = {
		{false, false, false, 1}, {false, false, true, 0}, {true, false, false, 1},
		{true, false, true, 0},	  {true, true, false, 0},  {true, true, true, 0},
	};
	for (const Case &c : cases) {
		mapping.flags = 0;
		if (c.mapping_unevictable)
			mapping_set_unevictable(&mapping);
		page->mapping = c.has_mapping ? &mapping : nullptr;
		if (c.mlocked)
			SetPageMlocked(page);
		else
			ClearPageMlocked(page);
		KT_EXPECT_EQ(page_evictable(page), c.evictable);
	}
	page->mapping = nullptr;
	ClearPageMlocked(page);
	__free_page(page);
}

// A page off the lists is its holder's to sort: the rescan leaves it
// unevictable and still counts it scanned.
KTEST(unevictable, rescan_leaves_page_off_the_lists_alone)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KT_ASSERT(page);
	SetPageUnevictable(page);
	const unsigned long scanned = ktest_vm_event(UNEVICTABLE_PGSCANNED);
	const unsigned long rescued = ktest_vm_event(UNEVICTABLE_PGRESCUED);
	check_move_unevictable_pages(&page, 1);
	KT_EXPECT(PageUnevictable(page));
	KT_EXPECT(!PageLRU(page));
	KT_EXPECT(ktest_vm_event(UNEVICTABLE_PGSCANNED) >= scanned + 1);
	KT_EXPECT_EQ(ktest_vm_event(UNEVICTABLE_PGRESCUED), rescued);
	// No pages, nothing counted.
	const unsigned long scanned_before_none = ktest_vm_event(UNEVICTABLE_PGSCANNED);
	check_move_unevictable_pages(&page, 0);
	KT_EXPECT_EQ(ktest_vm_event(UNEVICTABLE_PGSCANNED), scanned_before_none);
	ClearPageUnevictable(page);
	__free_page(page);
}
