// The buddy page allocator: every free page frame of a zone sits in a
// naturally aligned block of 2^0 to 2^10 pages on the free list of its
// order and migrate type; only a block's first page is linked and carries
// the order. In front of the free lists each processor keeps a small cache
// of single pages per zone. Pages are checked on their way in and out; a
// page in a bad state is reported and taken out of circulation.
#include <trace/events/kmem.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/percpu_counter.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmstat.h>
#include <asm/current.h>

#include "internal.h"
#include "page_alloc_inline.h"

extern "C" {
int percpu_pagelist_fraction;
// Serialises changes of the per-CPU caches' high and batch.
DEFINE_MUTEX(pcp_batch_high_lock);
// Guards managed_pages of every zone and totalram_pages.
DEFINE_SPINLOCK(managed_page_count_lock);
}

DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);

namespace {

// Steal order for each migrate type, ending in the reserve.
constexpr int fallbacks[MIGRATE_TYPES][4] = {
	{MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE},
	{MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE},
	{MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE},
	{MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
	{MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

struct pageflag_name {
	unsigned long mask;
	const char *name;
};

constexpr pageflag_name pageflag_names[] = {
	{1UL << PG_locked, "locked"},
	{1UL << PG_error, "error"},
	{1UL << PG_referenced, "referenced"},
	{1UL << PG_uptodate, "uptodate"},
	{1UL << PG_dirty, "dirty"},
	{1UL << PG_lru, "lru"},
	{1UL << PG_active, "active"},
	{1UL << PG_slab, "slab"},
	{1UL << PG_owner_priv_1, "owner_priv_1"},
	{1UL << PG_arch_1, "arch_1"},
	{1UL << PG_reserved, "reserved"},
	{1UL << PG_private, "private"},
	{1UL << PG_private_2, "private_2"},
	{1UL << PG_writeback, "writeback"},
	{1UL << PG_head, "head"},
	{1UL << PG_tail, "tail"},
	{1UL << PG_swapcache, "swapcache"},
	{1UL << PG_mappedtodisk, "mappedtodisk"},
	{1UL << PG_reclaim, "reclaim"},
	{1UL << PG_swapbacked, "swapbacked"},
	{1UL << PG_unevictable, "unevictable"},
	{1UL << PG_mlocked, "mlocked"},
	{1UL << PG_uncached, "uncached"},
	{1UL << PG_hwpoison, "hwpoison"},
	{1UL << PG_compound_lock, "compound_lock"},
};
static_assert(ARRAY_SIZE(pageflag_names) == __NR_PAGEFLAGS);

constexpr unsigned long pageflags_mask = (1UL << __NR_PAGEFLAGS) - 1;

// Online processors whose caches hold pages, while draining.
cpumask cpus_with_pcps;

void set_page_order(struct page *page, unsigned int order)
{
	page->private_ = order;
	page->_mapcount = PAGE_BUDDY_MAPCOUNT_VALUE;
}

void rmv_page_order(struct page *page)
{
	page->_mapcount = -1;
	page->private_ = 0;
}

// The buddy is free at this order in the same zone (merging never
// crosses a zone, whose pages differ in their zone id).
bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order)
{
	if (!PageBuddy(buddy) || page_order(buddy) != order)
		return false;
	return page_zone_id(page) == page_zone_id(buddy);
}

unsigned long find_buddy_index(unsigned long page_idx, unsigned int order)
{
	return page_idx ^ (1UL << order);
}

bool is_migrate_isolate_page(struct page *page)
{
	return pfnblock_migratetype(page_to_pfn(page)) == MIGRATE_ISOLATE;
}

void dump_page_flags(unsigned long flags)
{
	printk(KERN_ALERT "page flags: %#lx(", flags);
	flags &= pageflags_mask;
	const char *delim = "";
	for (const pageflag_name &f : pageflag_names) {
		if ((flags & f.mask) != f.mask)
			continue;
		flags &= ~f.mask;
		pr_cont("%s%s", delim, f.name);
		delim = "|";
	}
	if (flags)
		pr_cont("%s%#lx", delim, flags);
	pr_cont(")\n");
}

} // namespace

// ---- Reports -----------------------------------------------------------

extern "C" void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
	printk(KERN_ALERT "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", page,
	       atomic_read(&page->_count), page->_mapcount + 1, page->mapping, page->index);
	dump_page_flags(page->flags);
	if (reason)
		pr_alert("page dumped because: %s\n", reason);
	if (page->flags & badflags) {
		pr_alert("bad because of flags:\n");
		dump_page_flags(page->flags & badflags);
	}
}

extern "C" void dump_page(struct page *page, const char *reason)
{
	dump_page_badflags(page, reason, 0);
}
EXPORT_SYMBOL(dump_page);

// At most 60 reports a minute; the first report after a quiet minute says
// how many were held back.
static void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	if (PageHWPoison(page)) {
		page_mapcount_reset(page);
		return;
	}

	bool show = true;
	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			show = false;
		} else {
			if (nr_unshown) {
				printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
				nr_unshown = 0;
			}
			nr_shown = 0;
		}
	}
	if (show) {
		if (nr_shown++ == 0)
			resume = jiffies + 60 * HZ;
		struct task_struct *task = current;
		printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", task ? task->comm : "",
		       page_to_pfn(page));
		dump_page_badflags(page, reason, bad_flags);
		print_modules();
		dump_stack();
	}
	// No longer looks free, whatever it was.
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---- Compound pages ----------------------------------------------------

static unsigned long compound_order_of(const struct page *head)
{
	return reinterpret_cast<unsigned long>(head[1].lru.prev);
}

extern "C" void prep_compound_page(struct page *page, unsigned long order)
{
	const unsigned long nr_pages = 1UL << order;
	page[1].lru.next = reinterpret_cast<struct list_head *>(&free_compound_page);
	page[1].lru.prev = reinterpret_cast<struct list_head *>(order);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		atomic_set(&p->_count, 0);
		p->first_page = page;
		smp_wmb();
		__SetPageTail(p);
	}
}

// One report per defect; the number of reports.
static int destroy_compound_page(struct page *page, unsigned long order)
{
	const unsigned long nr_pages = 1UL << order;
	int bad = 0;

	if (compound_order_of(page) != order) {
		bad_page(page, "wrong compound order", 0);
		bad++;
	}
	__ClearPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		if (!PageTail(p)) {
			bad_page(page, "PageTail not set", 0);
			bad++;
		} else if (p->first_page != page) {
			bad_page(page, "first_page not consistent", 0);
			bad++;
		}
		__ClearPageTail(p);
	}
	return bad;
}

// ---- Page blocks -------------------------------------------------------

extern "C" int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
			      int migratetype)
{
	BUG_ON(page_zone_id(start_page) != page_zone_id(end_page));
	int pages_moved = 0;
	for (struct page *page = start_page; page <= end_page;) {
		if (!pfn_valid(page_to_pfn(page)) || !PageBuddy(page)) {
			page++;
			continue;
		}
		const unsigned long order = page_order(page);
		list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
		page->index = static_cast<unsigned long>(migratetype);
		page += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

extern "C" int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
	unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	const unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	struct page *start_page = pfn_to_page(start_pfn);
	if (!zone_spans_pfn(zone, start_pfn))
		start_page = page;
	if (!zone_spans_pfn(zone, end_pfn))
		return 0;
	return move_freepages(zone, start_page, pfn_to_page(end_pfn), migratetype);
}

static bool __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
			    int migratetype);

// A page block about to be isolated may lie inside a larger free block
// that spans its neighbours: that block is split into page blocks, each on
// the free list of its own block's type, so that this one can be moved on
// its own. Zone lock held.
extern "C" void split_free_block_around_pageblock(struct zone *zone, struct page *page)
{
	const unsigned long pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	for (unsigned int order = pageblock_order + 1; order < MAX_ORDER; order++) {
		const unsigned long head_pfn = pfn & ~((1UL << order) - 1);
		if (!zone_spans_pfn(zone, head_pfn) || !pfn_valid(head_pfn))
			return;
		struct page *head = pfn_to_page(head_pfn);
		if (!PageBuddy(head) || page_order(head) < order)
			continue;
		const unsigned long head_order = page_order(head);
		list_del(&head->lru);
		zone->free_area[head_order].nr_free--;
		rmv_page_order(head);
		for (unsigned long i = 0; i < (1UL << head_order); i += pageblock_nr_pages) {
			struct page *piece = head + i;
			const int mt = get_pageblock_migratetype(piece);
			set_page_order(piece, pageblock_order);
			piece->index = static_cast<unsigned long>(mt);
			list_add(&piece->lru, &zone->free_area[pageblock_order].free_list[mt]);
			zone->free_area[pageblock_order].nr_free++;
		}
		return;
	}
}

// A page block that has just left isolation: its free pages, kept apart
// from the neighbours' while it was isolated, are linked again so that
// they merge with free buddies beyond it. Zone lock held.
extern "C" void merge_free_pageblock(struct zone *zone, struct page *page, int migratetype)
{
	const unsigned long pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	if (!zone_spans_pfn(zone, pfn) || !pfn_valid(pfn))
		return;
	struct page *first = pfn_to_page(pfn);
	// Inside a page block merging is never held back: only a block
	// covering all of it can have a free buddy left unmerged.
	if (!PageBuddy(first) || page_order(first) != pageblock_order)
		return;
	list_del(&first->lru);
	zone->free_area[pageblock_order].nr_free--;
	rmv_page_order(first);
	first->index = static_cast<unsigned long>(migratetype);
	__free_one_page(first, pfn, zone, pageblock_order, migratetype);
}

static void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - pageblock_order);
	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

// ---- Freeing -----------------------------------------------------------

// Merges the block with its free buddies as far as they go and links the
// result. A compound block whose pages are inconsistent is reported and
// not linked; false then.
static bool __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
			    int migratetype)
{
	if ((PageHead(page) || PageTail(page)) && destroy_compound_page(page, order))
		return false;

	unsigned long page_idx = pfn & ((1UL << MAX_ORDER) - 1);
	while (order < MAX_ORDER - 1) {
		const unsigned long buddy_idx = find_buddy_index(page_idx, order);
		struct page *buddy = page + (buddy_idx - page_idx);
		if (!page_is_buddy(page, buddy, order))
			break;
		// Merging beyond a page block joins two blocks: an isolated one
		// stays apart, or its pages would reach a list that allocations
		// take from, and its neighbour's would be lost to the isolate list.
		if (order >= pageblock_order && (is_migrate_isolate_page(page) || is_migrate_isolate_page(buddy)))
			break;
		list_del(&buddy->lru);
		zone->free_area[order].nr_free--;
		rmv_page_order(buddy);
		const unsigned long combined_idx = buddy_idx & page_idx;
		page = page + (combined_idx - page_idx);
		page_idx = combined_idx;
		order++;
	}
	set_page_order(page, order);

	// A block whose larger buddy is free goes to the tail: it is likely to
	// merge soon, so it should be handed out last.
	if (order < MAX_ORDER - 2) {
		const unsigned long combined_idx = find_buddy_index(page_idx, order) & page_idx;
		struct page *higher_page = page + (combined_idx - page_idx);
		const unsigned long higher_buddy_idx = find_buddy_index(combined_idx, order + 1);
		struct page *higher_buddy = higher_page + (higher_buddy_idx - combined_idx);
		if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
			list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
			zone->free_area[order].nr_free++;
			return true;
		}
	}
	list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
	zone->free_area[order].nr_free++;
	return true;
}

// A page entering or leaving the free lists must be unmapped, unowned and
// unreferenced, and carry none of check_flags. The last problem found
// names the page; bad_flags gets the flags to blame, if any.
static const char *page_state_problem(const struct page *page, unsigned long check_flags,
				      const char *flags_reason, unsigned long *bad_flags)
{
	const char *reason = nullptr;
	*bad_flags = 0;
	if (page->_mapcount != -1)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (atomic_read(&page->_count) != 0)
		reason = "nonzero _count";
	if (page->flags & check_flags) {
		reason = flags_reason;
		*bad_flags = check_flags;
	}
	return reason;
}

// A page that failed the checks on its way onto or off the free lists.
// Out of line, so that the freeing and taking paths keep no reason or
// flags of their own.
noinline static void report_page_state(struct page *page, unsigned long check_flags, const char *flags_reason)
{
	unsigned long bad_flags;
	const char *reason = page_state_problem(page, check_flags, flags_reason, &bad_flags);
	bad_page(page, reason, bad_flags);
}

static void report_free_page(struct page *page)
{
	report_page_state(page, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
}

// Kept are page flags among `kept` that a good page has: they are left as
// they were while the others are cleared.
template <unsigned long kept = 0>
static __always_inline bool free_pages_check(struct page *page)
{
	static_assert((kept & ~pageflags_mask) == 0);
	if (unlikely(page_state_bad(page, PAGE_FLAGS_CHECK_AT_FREE))) {
		report_free_page(page);
		return false;
	}
	page_cpupid_reset_last(page);
	page->flags &= ~(pageflags_mask & ~kept);
	return true;
}

// The compound marks must survive the checks: the merge step reads them,
// so a good page's flags are cleared but for them. Inline so that a single
// page's free checks one page without a loop.
static __always_inline bool free_pages_prepare(struct page *page, unsigned int order)
{
	constexpr unsigned long compound_marks = 1UL << PG_head | 1UL << PG_tail;
	if (reinterpret_cast<unsigned long>(page->mapping) & 1)
		page->mapping = nullptr;
	bool ok = true;
	for (unsigned long i = 0; i < (1UL << order); i++) {
		struct page *p = page + i;
		const bool tail = p->flags & (1UL << PG_tail);
		struct page *first = tail ? p->first_page : nullptr;
		if (tail)
			p->first_page = nullptr; // shares the word with private_
		if (!free_pages_check<compound_marks>(p)) {
			ok = false;
			continue;
		}
		if (first)
			p->first_page = first;
	}
	return ok;
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
			  int migratetype)
{
	SpinLockGuard guard(zone->lock);
	zone->pages_scanned = 0;
	// The block may have been isolated since its type was read: its pages
	// must then stay off the lists that allocations take from.
	if (migratetype != MIGRATE_ISOLATE && is_migrate_isolate_page(page))
		migratetype = MIGRATE_ISOLATE;
	if (__free_one_page(page, pfn, zone, order, migratetype) && migratetype != MIGRATE_ISOLATE)
		__mod_zone_page_state(zone, NR_FREE_PAGES, 1L << order);
}

// Gives back `count` cached pages round robin over the lists, several
// from a list at a time as more lists turn out empty.
static void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
	int migratetype = 0;
	int batch_free = 0;
	int to_free = count;

	SpinLockGuard guard(zone->lock);
	zone->pages_scanned = 0;
	while (to_free) {
		struct list_head *list;
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &pcp->lists[migratetype];
		} while (list_empty(list));
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = to_free;
		do {
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			// A page cached before its block was isolated goes to the
			// isolate list, not back to the one it was cached for.
			const bool isolated = is_migrate_isolate_page(page);
			const int mt = isolated ? MIGRATE_ISOLATE : static_cast<int>(page->index);
			trace_mm_page_pcpu_drain(page, 0, mt);
			if (__free_one_page(page, page_to_pfn(page), zone, 0, mt) && !isolated)
				zone_stat_mod_local(this_cpu_ptr(zone->pageset), zone, NR_FREE_PAGES, 1);
		} while (--to_free && --batch_free && !list_empty(list));
	}
}

extern "C" void __free_pages_ok(struct page *page, unsigned int order)
{
	if (!free_pages_prepare(page, order))
		return;
	trace_mm_page_free(page, order);
	const int migratetype = get_pageblock_migratetype(page);
	IrqSaveGuard irqs;
	__count_vm_events(PGFREE, 1L << order);
	page->index = static_cast<unsigned long>(migratetype);
	free_one_page(page_zone(page), page, page_to_pfn(page), order, migratetype);
}

// free_pages_prepare of a single page whose compound marks are set, out
// of line: the common single page has none to keep.
noinline static bool free_compound_marked_page_prepare(struct page *page)
{
	return free_pages_prepare(page, 0);
}

// Gives back a batch of a cache that has reached its high mark. Out of
// line, so that the freeing path keeps only the saved interrupt flag
// across the call. Interrupts are off.
noinline static void free_pcppages_over_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	const int batch = static_cast<const volatile int &>(pcp->batch);
	free_pcppages_bulk(zone, batch, pcp);
	pcp->count -= batch;
}

// An order-0 page of an isolated block, straight to the buddy lists.
// Out of line and finding its zone and frame from the page, so that the
// freeing path keeps only the saved interrupt flag across the call.
// Interrupts are off.
noinline static void free_isolated_single_page(struct page *page)
{
	free_one_page(page_zone(page), page, page_to_pfn(page), 0, MIGRATE_ISOLATE);
}

// One order-0 page to this processor's cache of its zone; inline in
// __free_pages, the common way in, so that it costs no second call.
static __always_inline void free_single_page(struct page *page, bool cold)
{
	if (unlikely(page->flags & (1UL << PG_head | 1UL << PG_tail))) {
		if (!free_compound_marked_page_prepare(page))
			return;
	} else {
		// free_pages_prepare with no compound mark to keep.
		if (reinterpret_cast<unsigned long>(page->mapping) & 1)
			page->mapping = nullptr;
		if (unlikely(!free_pages_check(page)))
			return;
	}
	trace_mm_page_free(page, 0);
	int migratetype = pfnblock_migratetype(page_to_pfn(page));
	page->index = static_cast<unsigned long>(migratetype);
	struct zone *zone = page_zone(page);

	IrqSaveGuard irqs;
	__count_vm_event(PGFREE);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (migratetype == MIGRATE_ISOLATE) {
			free_isolated_single_page(page);
			return;
		}
		// The reserve has no list of its own: its pages wait on the Movable one.
		migratetype = MIGRATE_MOVABLE;
	}
	struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
	if (!cold)
		list_add(&page->lru, &pcp->lists[migratetype]);
	else
		list_add_tail(&page->lru, &pcp->lists[migratetype]);
	pcp->count++;
	if (unlikely(pcp->count >= pcp->high))
		free_pcppages_over_high(zone, pcp);
}

extern "C" void free_hot_cold_page(struct page *page, bool cold)
{
	free_single_page(page, cold);
}

extern "C" void free_hot_cold_page_list(struct list_head *list, bool cold)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, list, lru) {
		trace_mm_page_free_batched(page, cold);
		free_hot_cold_page(page, cold);
	}
}

static bool put_page_testzero(struct page *page)
{
	if (WARN_ON_ONCE(atomic_read(&page->_count) <= 0))
		return false;
	return atomic_dec_and_test(&page->_count);
}

extern "C" void __free_pages(struct page *page, unsigned int order)
{
	if (!put_page_testzero(page))
		return;
	if (order == 0)
		free_single_page(page, false);
	else
		__free_pages_ok(page, order);
}
EXPORT_SYMBOL(__free_pages);

extern "C" void free_compound_page(struct page *page)
{
	__free_pages_ok(page, static_cast<unsigned int>(compound_order_of(page)));
}

// ---- Taking blocks -----------------------------------------------------

// Splits a block of order `high` down to `low`, putting the upper halves
// on the lists of `migratetype`.
static void expand(struct zone *, struct page *page, unsigned int low, unsigned int high,
		   struct free_area *area, int migratetype)
{
	unsigned long size = 1UL << high;
	while (high > low) {
		area--;
		high--;
		size >>= 1;
		list_add(&page[size].lru, &area->free_list[migratetype]);
		area->nr_free++;
		set_page_order(&page[size], high);
	}
}

static struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		if (list_empty(&area->free_list[migratetype]))
			continue;
		struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
		list_del(&page->lru);
		rmv_page_order(page);
		area->nr_free--;
		expand(zone, page, order, current_order, area, migratetype);
		page->index = static_cast<unsigned long>(migratetype);
		return page;
	}
	return nullptr;
}

// Decides which type the rest of a stolen block goes to, claiming the
// whole page block for the requester when that is worthwhile.
static int try_to_steal_freepages(struct zone *zone, struct page *page, int start_type, int fallback_type)
{
	const unsigned int current_order = static_cast<unsigned int>(page_order(page));
	if (current_order >= pageblock_order) {
		change_pageblock_range(page, static_cast<int>(current_order), start_type);
		return start_type;
	}
	if (current_order >= pageblock_order / 2 || start_type == MIGRATE_RECLAIMABLE ||
	    page_group_by_mobility_disabled) {
		const int pages = move_freepages_block(zone, page, start_type);
		if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
			set_pageblock_migratetype(page, start_type);
		return start_type;
	}
	return fallback_type;
}

static struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
{
	for (int current_order = MAX_ORDER - 1; current_order >= static_cast<int>(order); current_order--) {
		for (int i = 0;; i++) {
			const int migratetype = fallbacks[start_migratetype][i];
			if (migratetype == MIGRATE_RESERVE)
				break;
			struct free_area *area = &zone->free_area[current_order];
			if (list_empty(&area->free_list[migratetype]))
				continue;
			struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
			area->nr_free--;
			const int new_type = try_to_steal_freepages(zone, page, start_migratetype, migratetype);
			list_del(&page->lru);
			rmv_page_order(page);
			expand(zone, page, order, static_cast<unsigned int>(current_order), area, new_type);
			page->index = static_cast<unsigned long>(new_type);
			trace_mm_page_alloc_extfrag(page, static_cast<int>(order), current_order, start_migratetype,
						    migratetype, new_type == start_migratetype);
			return page;
		}
	}
	return nullptr;
}

extern "C" struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
	struct page *page = __rmqueue_smallest(zone, order, migratetype);
	if (!page && migratetype != MIGRATE_RESERVE) {
		page = __rmqueue_fallback(zone, order, migratetype);
		if (!page)
			page = __rmqueue_smallest(zone, order, MIGRATE_RESERVE);
	}
	trace_mm_page_alloc_zone_locked(page, order, migratetype);
	return page;
}

// Takes up to `count` single pages onto a per-CPU list, keeping them in
// the order they came out for hot (head) and cold (tail) takers alike.
static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, struct list_head *list,
			int migratetype, bool cold)
{
	SpinLockGuard guard(zone->lock);
	unsigned long i = 0;
	for (; i < count; i++) {
		struct page *page = __rmqueue(zone, order, migratetype);
		if (!page)
			break;
		if (!cold)
			list_add(&page->lru, list);
		else
			list_add_tail(&page->lru, list);
		list = &page->lru;
	}
	zone_stat_mod_local(this_cpu_ptr(zone->pageset), zone, NR_FREE_PAGES, -static_cast<long>(i << order));
	return static_cast<int>(i);
}

static void report_new_page(struct page *page)
{
	report_page_state(page, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag set");
}

static __always_inline bool prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (unlikely(page_state_bad(page + i, PAGE_FLAGS_CHECK_AT_PREP))) {
			report_new_page(page + i);
			return false;
		}
	}
	prep_checked_page(page, order, gfp_flags);
	return true;
}

// A single page, from this processor's cache of the zone; see
// rmqueue_single_inline for interleave_zone. The checks run inside the
// interrupt-off section, so that a page they refuse counts no hit.
extern "C" struct page *rmqueue_single(struct zone *preferred_zone, struct zone *zone, gfp_t gfp_flags,
				       int migratetype, struct zone *interleave_zone)
{
	const bool cold = gfp_flags & GFP_COLD;
	// Both mobility bits compute as the reserve, which has no per-CPU list.
	if (migratetype >= MIGRATE_PCPTYPES)
		migratetype = MIGRATE_MOVABLE;
	for (;;) {
		struct page *page;
		bool bad;
		{
			IrqSaveGuard irqs;
			struct per_cpu_pageset *pset = this_cpu_ptr(zone->pageset);
			struct per_cpu_pages *pcp = &pset->pcp;
			struct list_head *list = &pcp->lists[migratetype];
			if (unlikely(list_empty(list))) {
				pcp->count += rmqueue_bulk(zone, 0, static_cast<unsigned long>(pcp->batch), list,
							   migratetype, cold);
				if (list_empty(list))
					return nullptr;
			}
			page = cold ? list_last_entry(list, struct page, lru) : list_first_entry(list, struct page, lru);
			list_del(&page->lru);
			pcp->count--;
			count_zone_alloc(pset, preferred_zone, zone, page, 0, gfp_flags);
			bad = page_state_bad(page, PAGE_FLAGS_CHECK_AT_PREP);
			if (likely(!bad) && zone == interleave_zone)
				zone_stat_inc_local(pset, zone, NUMA_INTERLEAVE_HIT);
		}
		if (likely(!bad)) {
			prep_checked_page(page, 0, gfp_flags);
			return page;
		}
		// The page failed its checks and stays out of circulation.
		report_new_page(page);
	}
}

// A block of two or more pages, from the free lists under the zone lock.
noinline static struct page *rmqueue_block(struct zone *preferred_zone, struct zone *zone, unsigned int order,
					   gfp_t gfp_flags, int migratetype)
{
	if (gfp_flags & GFP_NOFAIL)
		WARN_ON_ONCE(order > 1);
	for (;;) {
		struct page *page;
		{
			IrqSaveGuard irqs;
			{
				SpinLockGuard guard(zone->lock);
				page = __rmqueue(zone, order, migratetype);
			}
			if (!page)
				return nullptr;
			__mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
			count_zone_alloc(this_cpu_ptr(zone->pageset), preferred_zone, zone, page, order, gfp_flags);
		}
		if (likely(prep_new_page(page, order, gfp_flags)))
			return page;
		// The block failed its checks and stays out of circulation.
	}
}

extern "C" struct page *buffered_rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order,
					 gfp_t gfp_flags, int migratetype)
{
	if (likely(order == 0))
		return rmqueue_single(preferred_zone, zone, gfp_flags, migratetype, nullptr);
	return rmqueue_block(preferred_zone, zone, order, gfp_flags, migratetype);
}

// ---- Per-CPU caches ----------------------------------------------------

extern "C" int zone_batchsize(const struct zone *zone)
{
	int batch = static_cast<int>(min(zone->managed_pages / 1024, (512UL * 1024) / PAGE_SIZE));
	batch /= 4;
	if (batch < 1)
		batch = 1;
	return static_cast<int>(1UL << (fls_long(static_cast<unsigned long>(batch + batch / 2)) - 1)) - 1;
}

static void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
	// A reader never sees a batch larger than high allows.
	pcp->batch = 1;
	smp_wmb();
	pcp->high = static_cast<int>(high);
	smp_wmb();
	pcp->batch = static_cast<int>(batch);
}

static void pageset_init(struct per_cpu_pageset *p)
{
	memset(static_cast<void *>(p), 0, sizeof(*p));
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		INIT_LIST_HEAD(&p->pcp.lists[t]);
}

extern "C" void setup_pageset(struct per_cpu_pageset *p, unsigned long batch)
{
	pageset_init(p);
	pageset_update(&p->pcp, 6 * batch, max(1UL, batch));
}

extern "C" void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p)
{
	if (percpu_pagelist_fraction) {
		const unsigned long high = zone->managed_pages / static_cast<unsigned long>(percpu_pagelist_fraction);
		unsigned long batch = max(1UL, high / 4);
		if (high / 4 > PAGE_SHIFT * 8)
			batch = PAGE_SHIFT * 8;
		pageset_update(&p->pcp, high, batch);
	} else {
		const unsigned long batch = static_cast<unsigned long>(zone_batchsize(zone));
		pageset_update(&p->pcp, 6 * batch, max(1UL, batch));
	}
}

extern "C" void setup_zone_pageset(struct zone *zone)
{
	struct per_cpu_pageset *sets = static_cast<struct per_cpu_pageset *>(
		__alloc_percpu(sizeof(struct per_cpu_pageset), 8));
	// Without per-CPU memory the zone keeps the boot caches, which pass
	// every page straight through.
	if (!sets) {
		zone->pageset = &boot_pageset;
		return;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pageset *p = per_cpu_ptr(sets, cpu);
		pageset_init(p);
		pageset_set_high_and_batch(zone, p);
	}
	zone->pageset = sets;
}

extern "C" void __init setup_per_cpu_pageset(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
}

extern "C" void zone_pcp_update(struct zone *zone)
{
	MutexGuard guard(pcp_batch_high_lock);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
}

// A zone left without present pages goes back to the boot caches, which
// pass every page straight through.
extern "C" void zone_pcp_reset(struct zone *zone)
{
	IrqSaveGuard irqs;
	if (zone->pageset == &boot_pageset)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pageset *pset = per_cpu_ptr(zone->pageset, cpu);
		drain_zonestat(zone, pset);
	}
	free_percpu(zone->pageset);
	zone->pageset = &boot_pageset;
}

extern "C" void drain_pages(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		IrqSaveGuard irqs;
		struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
		if (pcp->count) {
			free_pcppages_bulk(zone, pcp->count, pcp);
			pcp->count = 0;
		}
	}
}

extern "C" void drain_local_pages(void *)
{
	drain_pages(static_cast<unsigned int>(smp_processor_id()));
}

extern "C" void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	IrqSaveGuard irqs;
	const int to_drain = min(pcp->count, static_cast<const volatile int &>(pcp->batch));
	if (to_drain > 0) {
		free_pcppages_bulk(zone, to_drain, pcp);
		pcp->count -= to_drain;
	}
}

extern "C" void drain_all_pages(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		bool has_pcps = false;
		struct zone *zone;
		for_each_populated_zone(zone) {
			if (per_cpu_ptr(zone->pageset, cpu)->pcp.count) {
				has_pcps = true;
				break;
			}
		}
		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}
	on_each_cpu_mask(&cpus_with_pcps, drain_local_pages, nullptr, 1);
}

// ---- Blocks for compaction ---------------------------------------------


extern "C" int split_free_page(struct page *page)
{
	BUG_ON(!PageBuddy(page));
	struct zone *zone = page_zone(page);
	const unsigned int order = static_cast<unsigned int>(page_order(page));
	const int mt = get_pageblock_migratetype(page);
	if (mt != MIGRATE_ISOLATE) {
		const unsigned long watermark = zone->watermark[WMARK_LOW] + (1UL << order);
		if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
			return 0;
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
	}
	list_del(&page->lru);
	zone->free_area[order].nr_free--;
	rmv_page_order(page);
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;
		for (; page < endpage; page += pageblock_nr_pages) {
			if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
				set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		}
		page = endpage + 1 - (1UL << order);
	}
	init_page_count(page);
	split_page(page, order);
	return 1 << order;
}
