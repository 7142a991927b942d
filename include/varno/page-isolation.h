// Page-block isolation: ranges of page blocks taken out of circulation so
// that their pages can be emptied and removed.
#pragma once

#include <varno/types.h>

struct page;
struct zone;

extern "C" {
// Ranges start and end on page-block boundaries.
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype,
			     bool skip_hwpoisoned_pages);
int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype);
int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages);
void unset_migratetype_isolate(struct page *page, int migratetype);
// 0 when every page of the range is free and isolated (or poisoned and
// skipped), else -EBUSY.
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(struct page *page);
void __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn);
// The target allocation for migrating pages out of an isolated range.
struct page *alloc_migrate_target(struct page *page, unsigned long private_, int **result);
}
