// Memory compaction. Two scanners walk a zone towards each other: the
// migrate scanner from the zone start isolates in-use movable pages, the
// free scanner from the zone end isolates free pages to receive them, and
// page migration moves the contents. The allocator runs it when a
// high-order allocation fails, kswapd for its order, and a write to
// /proc/sys/vm/compact_memory or a node's "compact" file for whole nodes.
//
// The migrate scanner takes the zone's lru_lock, the free scanner its
// lock, both with interrupts saved and never together; each lets its lock
// go when it is contended or a reschedule is due. What runs on one zone
// share only hints: the cached scanner positions, the page-block skip bits
// and the deferral counters, updated without locks.
#include <varno/backing-dev.h>
#include <varno/balloon_compaction.h>
#include <varno/compaction.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/lock_tags.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/pagemap.h>
#include <varno/pageblock-flags.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/vmstat.h>
#include <asm/current.h>
#include <trace/events/compaction.h>

#include "internal.h"
#include "mm_inline.h"
#include "vmscan_internal.h"

extern "C" {
int sysctl_compact_memory;
int sysctl_extfrag_threshold = 500;
}

namespace {

using compaction_rules::result;

// At most this many pages are off their LRU lists per migrate-scanner step.
constexpr unsigned long COMPACT_CLUSTER_MAX = 32;
static_assert(pageblock_nr_pages == compaction_rules::PAGEBLOCK_PAGES);
static_assert(pageblock_order == compaction_rules::PAGEBLOCK_ORDER && MAX_ORDER == compaction_rules::NR_ORDERS);
static_assert(ISOLATE_ASYNC_MIGRATE == 4 && ISOLATE_UNEVICTABLE == 8);

using LockGuardSave = SpinLockIrqSaveGuard;

// ---- Page-block skip hints ----

bool get_pageblock_skip(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_skip, 1) != 0;
}
void set_pageblock_skip(struct page *page, bool skip)
{
	set_pfnblock_flags_mask(page, skip ? 1 : 0, page_to_pfn(page), PB_migrate_skip, 1);
}

// Whether the block of page is worth a scan.
bool isolation_suitable(const struct compact_control *cc, struct page *page)
{
	return cc->ignore_skip_hint || !get_pageblock_skip(page);
}

// Fresh hints: scanners back at the zone bounds, no block skipped.
void __reset_isolation_suitable(struct zone *zone)
{
	const unsigned long start = zone->zone_start_pfn;
	const unsigned long end = zone_end_pfn(zone);
	zone->compact_cached_migrate_pfn[0] = start;
	zone->compact_cached_migrate_pfn[1] = start;
	zone->compact_cached_free_pfn = end;
	zone->compact_blockskip_flush = false;
	for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages) {
		cond_resched();
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (page_zone(page) != zone)
			continue;
		set_pageblock_skip(page, false);
	}
}

// A scan of a whole block isolated nothing: mark it so that later runs
// pass it by, and move the zone's cached position past it.
void update_pageblock_skip(struct compact_control *cc, struct page *page, unsigned long nr_isolated,
			   bool set_unsuitable, bool migrate_scanner)
{
	if (cc->ignore_skip_hint || !page || nr_isolated)
		return;
	struct zone *zone = cc->zone;
	if (set_unsuitable)
		set_pageblock_skip(page, true);
	const unsigned long pfn = page_to_pfn(page);
	if (migrate_scanner) {
		if (!cc->finished_update_migrate) {
			if (pfn > zone->compact_cached_migrate_pfn[0])
				zone->compact_cached_migrate_pfn[0] = pfn;
			if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
				zone->compact_cached_migrate_pfn[1] = pfn;
		}
	} else if (!cc->finished_update_free && pfn < zone->compact_cached_free_pfn) {
		zone->compact_cached_free_pfn = pfn;
	}
}

// ---- Locks ----

// Takes (or keeps) the lock unless the run should let it go: for an
// asynchronous run at contention or a due reschedule (contended is set
// then, and false returned); a synchronous run yields first.
bool compact_checklock_irqsave(LockGuardSave &guard, spinlock_t *lock, struct compact_control *cc)
{
	if (need_resched() || spin_is_contended(lock)) {
		if (guard.owns_lock())
			guard.unlock();
		if (cc->mode == MIGRATE_ASYNC) {
			cc->contended = true;
			return false;
		}
		cond_resched();
	}
	if (!guard.owns_lock())
		guard.relock();
	return true;
}

// ---- The free scanner ----

bool suitable_migration_target(struct page *page)
{
	// Taking apart a free block of a page block or more gains nothing.
	if (PageBuddy(page) && page_order(page) >= pageblock_order)
		return false;
	return get_pageblock_migratetype(page) == MIGRATE_MOVABLE;
}

// Fills cc->freepages with free pages from the blocks below free_pfn, one
// page block at a time, until there are as many as pages to migrate.
void isolate_freepages(struct zone *zone, struct compact_control *cc)
{
	const compaction_rules::free_scan bounds =
		compaction_rules::free_scan_bounds(cc->free_pfn, cc->migrate_pfn, zone_end_pfn(zone));
	unsigned long nr_freepages = cc->nr_freepages;
	// One block: isolates what it can unless the block is not a target.
	auto scan_block = [&](unsigned long block_start, unsigned long block_end) {
		if (!pfn_valid(block_start))
			return;
		struct page *page = pfn_to_page(block_start);
		if (page_zone(page) != zone || !suitable_migration_target(page) || !isolation_suitable(cc, page))
			return;
		cc->free_pfn = block_start;
		const unsigned long isolated = isolate_freepages_block(cc, block_start, block_end, &cc->freepages, false);
		nr_freepages += isolated;
		if (isolated)
			cc->finished_update_free = true;
	};
	// low is at least one page block, so block_start never passes below 0.
	unsigned long block_start = bounds.block_start;
	unsigned long block_end = bounds.block_end;
	for (; block_start >= bounds.low && nr_freepages < cc->nr_migratepages;
	     block_end = block_start, block_start -= pageblock_nr_pages) {
		if (!(block_start % (32 * pageblock_nr_pages)))
			cond_resched();
		scan_block(block_start, block_end);
		if (cc->contended)
			break;
	}
	// Below the migrate scanner's block: the next finish test sees the
	// scanners met.
	if (block_start < bounds.low)
		cc->free_pfn = cc->migrate_pfn;
	cc->nr_freepages = nr_freepages;
}

// ---- The migrate scanner ----

// Read exactly (per-CPU differences included): in a zone with few LRU
// pages, the drift of the plain counters alone could look like too many
// and keep a synchronous run waiting for ever.
bool too_many_isolated(struct zone *zone)
{
	auto count = [zone](enum zone_stat_item item) { return zone_page_state_snapshot(zone, item); };
	const unsigned long active = count(NR_ACTIVE_FILE) + count(NR_ACTIVE_ANON);
	const unsigned long inactive = count(NR_INACTIVE_FILE) + count(NR_INACTIVE_ANON);
	const unsigned long isolated = count(NR_ISOLATED_FILE) + count(NR_ISOLATED_ANON);
	return isolated > (inactive + active) / 2;
}

// One step: [migrate_pfn, end of its page block).
enum isolate_migrate_t isolate_migratepages(struct zone *zone, struct compact_control *cc)
{
	const compaction_rules::migrate_step step =
		compaction_rules::migrate_scan_step(cc->migrate_pfn, zone->zone_start_pfn, cc->free_pfn);
	if (step.past_free || !pfn_valid(step.low)) {
		cc->migrate_pfn = step.end;
		return ISOLATE_NONE;
	}
	const unsigned long reached = isolate_migratepages_range(zone, cc, step.low, step.end, false);
	if (!reached || cc->contended)
		return ISOLATE_ABORT;
	cc->migrate_pfn = reached;
	return ISOLATE_SUCCESS;
}

result compact_finished(struct zone *zone, struct compact_control *cc)
{
	compaction_rules::finish_state s = {};
	s.contended_or_fatal = cc->contended || fatal_signal_pending(current);
	s.free_pfn = cc->free_pfn;
	s.migrate_pfn = cc->migrate_pfn;
	s.order = cc->order;
	if (!s.contended_or_fatal && !compaction_rules::scanners_met(s.free_pfn, s.migrate_pfn) && cc->order >= 0) {
		const unsigned long watermark = zone->watermark[WMARK_LOW] + (1UL << cc->order);
		s.watermark_ok = zone_watermark_ok(zone, static_cast<unsigned int>(cc->order), watermark, 0, 0);
		for (int o = cc->order; o < MAX_ORDER; o++) {
			const struct free_area *area = &zone->free_area[o];
			s.wanted_free[o] = !list_empty(&area->free_list[cc->migratetype]);
			s.any_free[o] = area->nr_free != 0;
		}
	}
	const result r = compaction_rules::finish(s);
	if (r == COMPACT_COMPLETE) {
		// Gone through: the next run starts again from the zone bounds.
		zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
		zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
		zone->compact_cached_free_pfn = zone_end_pfn(zone);
		if (!current_is_kswapd())
			zone->compact_blockskip_flush = true;
	}
	return r;
}

// Gives every page left on the list back to the allocator; how many.
unsigned long release_freepages(struct list_head *freelist)
{
	unsigned long count = 0;
	struct page *page, *next;
	list_for_each_entry_safe(page, next, freelist, lru) {
		list_del(&page->lru);
		__free_page(page);
		count++;
	}
	return count;
}

void compact_control_init(struct compact_control *cc)
{
	cc->nr_freepages = 0;
	cc->nr_migratepages = 0;
	INIT_LIST_HEAD(&cc->freepages);
	INIT_LIST_HEAD(&cc->migratepages);
}

// The node passes: every populated zone, deferral honoured for an order.
void __compact_pgdat(pg_data_t *pgdat, struct compact_control *cc)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		compact_control_init(cc);
		cc->zone = zone;
		if (cc->order < 0 || !compaction_deferred(zone, cc->order))
			compact_zone(zone, cc);
		if (cc->order > 0 &&
		    zone_watermark_ok(zone, static_cast<unsigned int>(cc->order), zone->watermark[WMARK_LOW], 0, 0))
			compaction_defer_reset(zone, cc->order, false);
		BUG_ON(!list_empty(&cc->freepages));
		BUG_ON(!list_empty(&cc->migratepages));
	}
}

void compact_nodes()
{
	// Pages waiting in the per-CPU LRU batches cannot be isolated.
	lru_add_drain_all();
	int nid;
	for_each_online_node(nid)
		compact_node(nid);
}

// A node's "compact" file: any write compacts that node, if it is online.
ssize_t sysfs_compact_node(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	const int nid = static_cast<int>(dev->id);
	if (nid >= 0 && nid < MAX_NUMNODES && node_online(nid)) {
		lru_add_drain_all();
		compact_node(nid);
	}
	return static_cast<ssize_t>(count);
}

const struct device_attribute dev_attr_compact = {
	.attr = {.name = "compact", .mode = 0200},
	.show = nullptr,
	.store = sysfs_compact_node,
};

} // namespace

extern "C" {

int compaction_register_node(struct node *node)
{
	return device_create_file(&node->dev, &dev_attr_compact);
}

void compaction_unregister_node(struct node *node)
{
	device_remove_file(&node->dev, &dev_attr_compact);
}

int compaction_suitable(struct zone *zone, int order)
{
	if (order < 0)
		return COMPACT_CONTINUE;
	const unsigned long watermark = zone->watermark[WMARK_LOW] + (2UL << order);
	const bool ok0 = zone_watermark_ok(zone, 0, watermark, 0, 0);
	const int fragindex = ok0 ? fragmentation_index(zone, static_cast<unsigned int>(order)) : 0;
	const bool ok_order = ok0 && zone_watermark_ok(zone, static_cast<unsigned int>(order), watermark, 0, 0);
	return compaction_rules::suitability(order, ok0, fragindex, sysctl_extfrag_threshold, ok_order);
}

unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long blockpfn, unsigned long end_pfn,
				      struct list_head *freelist, bool strict)
{
	unsigned long nr_scanned = 0;
	unsigned long total_isolated = 0;
	struct page *valid_page = nullptr;
	bool checked_pageblock = false;
	spinlock_t *lock = &cc->zone->lock;
	LockGuardSave guard(*lock, defer_lock);

	for (; blockpfn < end_pfn; blockpfn++) {
		nr_scanned++;
		// A hole is no free page: a strict caller gets nothing.
		if (!pfn_valid(blockpfn)) {
			if (strict)
				break;
			continue;
		}
		struct page *page = pfn_to_page(blockpfn);
		if (!valid_page)
			valid_page = page;
		if (PageBuddy(page)) {
			// Without the lock the buddy state may change under us;
			// look again once it is held.
			if (!compact_checklock_irqsave(guard, lock, cc))
				break;
			if (!strict && !checked_pageblock) {
				checked_pageblock = true;
				if (!suitable_migration_target(page))
					break;
			}
			const int isolated = PageBuddy(page) ? split_free_page(page) : 0;
			total_isolated += static_cast<unsigned long>(isolated);
			for (int i = 0; i < isolated; i++)
				list_add(&page[i].lru, freelist);
			if (isolated) {
				blockpfn += static_cast<unsigned long>(isolated) - 1;
				continue;
			}
		}
		if (strict)
			break;
	}
	if (guard.owns_lock())
		guard.unlock();

	// A strict caller wants the whole range or nothing.
	if (strict && blockpfn < end_pfn)
		total_isolated = 0;
	if (blockpfn >= end_pfn)
		update_pageblock_skip(cc, valid_page, total_isolated, true, false);
	count_vm_events(COMPACTFREE_SCANNED, static_cast<long>(nr_scanned));
	if (total_isolated)
		count_vm_events(COMPACTISOLATED, static_cast<long>(total_isolated));
	trace_mm_compaction_isolate_freepages(nr_scanned, total_isolated);
	return total_isolated;
}

unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn)
{
	LIST_HEAD(freelist);
	unsigned long pfn = start_pfn;
	while (pfn < end_pfn) {
		if (!pfn_valid(pfn) || page_zone(pfn_to_page(pfn)) != cc->zone)
			break;
		unsigned long block_end = (pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);
		if (block_end > end_pfn)
			block_end = end_pfn;
		const unsigned long isolated = isolate_freepages_block(cc, pfn, block_end, &freelist, true);
		if (!isolated)
			break;
		pfn += isolated;
	}
	if (pfn < end_pfn) {
		release_freepages(&freelist);
		return 0;
	}
	// The pages stay isolated, on no list.
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &freelist, lru)
		list_del(&page->lru);
	return pfn;
}

unsigned long isolate_migratepages_range(struct zone *zone, struct compact_control *cc, unsigned long low_pfn,
					 unsigned long end_pfn, bool unevictable)
{
	unsigned long last_pageblock_nr = 0;
	unsigned long nr_scanned = 0;
	unsigned long nr_isolated = 0;
	unsigned long nr_anon = 0, nr_file = 0;
	struct page *valid_page = nullptr;
	bool set_unsuitable = true;
	unsigned int mode = cc->mode == MIGRATE_ASYNC ? ISOLATE_ASYNC_MIGRATE : 0;
	if (unevictable)
		mode |= ISOLATE_UNEVICTABLE;

	// Reclaim has most of the zone's pages off their lists: wait for it
	// rather than take more.
	while (too_many_isolated(zone)) {
		if (cc->mode == MIGRATE_ASYNC)
			return 0;
		congestion_wait(0, HZ / 10);
		if (fatal_signal_pending(current))
			return 0;
	}
	if (need_resched()) {
		if (cc->mode == MIGRATE_ASYNC) {
			cc->contended = true;
			return 0;
		}
		cond_resched();
	}

	spinlock_t *lock = &zone->lru_lock;
	{
		LockGuardSave guard(*lock, defer_lock);
		for (; low_pfn < end_pfn; low_pfn++) {
			// Give the lock and the processor a chance now and then;
			// whether an asynchronous run then stops is for the next
			// page that needs the lock to decide.
			if (!(low_pfn % COMPACT_CLUSTER_MAX) && guard.owns_lock() && (need_resched() || spin_is_contended(lock)))
				guard.unlock();
			if (!(low_pfn % 1024) && !pfn_valid(low_pfn)) {
				low_pfn += 1023;
				continue;
			}
			if (!pfn_valid(low_pfn))
				continue;
			nr_scanned++;
			struct page *page = pfn_to_page(low_pfn);
			if (page_zone(page) != zone)
				continue;
			if (!valid_page)
				valid_page = page;

			const unsigned long pageblock_nr = low_pfn >> pageblock_order;
			if (last_pageblock_nr != pageblock_nr) {
				last_pageblock_nr = pageblock_nr;
				if (!isolation_suitable(cc, page)) {
					low_pfn = ((pageblock_nr + 1) << pageblock_order) - 1;
					continue;
				}
				// Asynchronous runs move pages of movable blocks only.
				if (cc->mode == MIGRATE_ASYNC && get_pageblock_migratetype(page) != MIGRATE_MOVABLE) {
					low_pfn = ((pageblock_nr + 1) << pageblock_order) - 1;
					set_unsuitable = false;
					continue;
				}
			}
			// Free pages are the free scanner's; racy, checked again
			// by the LRU isolation under the lock.
			if (PageBuddy(page))
				continue;
			// Off the LRU lists only a balloon's pages move, isolated
			// through the balloon under the LRU lock.
			if (!PageLRU(page)) {
				if (unlikely(balloon_page_movable(page)) && compact_checklock_irqsave(guard, lock, cc) &&
				    balloon_page_isolate(page)) {
					cc->finished_update_migrate = true;
					list_add(&page->lru, &cc->migratepages);
					cc->nr_migratepages++;
					nr_isolated++;
					nr_file++; // a balloon page is not swap-backed
					if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
						++low_pfn;
						break;
					}
				}
				continue;
			}
			// A transparent huge page is passed over whole: without the
			// lock its order cannot be trusted, so the rest of the
			// block goes with it.
			if (PageHead(page)) {
				if (!guard.owns_lock())
					low_pfn = ((pageblock_nr + 1) << pageblock_order) - 1;
				else
					low_pfn += (1UL << compound_order(page)) - 1;
				continue;
			}
			// An anonymous page with more references than mappings is
			// pinned (by direct I/O, say): migration would fail.
			if (!page_mapping(page) && page_count(page) > page_mapcount(page))
				continue;
			if (!compact_checklock_irqsave(guard, lock, cc) || fatal_signal_pending(current))
				break;
			// Looked at without the lock: look again.
			if (!PageLRU(page) || PageHead(page) || PageTail(page))
				continue;
			if (__isolate_lru_page(page, mode) != 0)
				continue;
			del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));

			cc->finished_update_migrate = true;
			list_add(&page->lru, &cc->migratepages);
			cc->nr_migratepages++;
			nr_isolated++;
			if (page_is_file_cache(page))
				nr_file++;
			else
				nr_anon++;
			if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
				++low_pfn;
				break;
			}
		}
		// With the lock held when there is one to count under.
		if (guard.owns_lock()) {
			__mod_zone_page_state(zone, NR_ISOLATED_ANON, static_cast<long>(nr_anon));
			__mod_zone_page_state(zone, NR_ISOLATED_FILE, static_cast<long>(nr_file));
		} else {
			mod_zone_page_state(zone, NR_ISOLATED_ANON, static_cast<long>(nr_anon));
			mod_zone_page_state(zone, NR_ISOLATED_FILE, static_cast<long>(nr_file));
		}
	}

	if (low_pfn >= end_pfn)
		update_pageblock_skip(cc, valid_page, nr_isolated, set_unsuitable, true);
	count_vm_events(COMPACTMIGRATE_SCANNED, static_cast<long>(nr_scanned));
	if (nr_isolated)
		count_vm_events(COMPACTISOLATED, static_cast<long>(nr_isolated));
	trace_mm_compaction_isolate_migratepages(nr_scanned, nr_isolated);
	return low_pfn;
}

struct page *compaction_alloc(struct page *, unsigned long data, int **)
{
	auto *cc = reinterpret_cast<struct compact_control *>(data);
	if (list_empty(&cc->freepages)) {
		if (!cc->contended)
			isolate_freepages(cc->zone, cc);
		if (list_empty(&cc->freepages))
			return nullptr;
	}
	struct page *freepage = list_entry(cc->freepages.next, struct page, lru);
	list_del(&freepage->lru);
	cc->nr_freepages--;
	return freepage;
}

void compaction_free(struct page *page, unsigned long data)
{
	auto *cc = reinterpret_cast<struct compact_control *>(data);
	list_add(&page->lru, &cc->freepages);
	cc->nr_freepages++;
}

unsigned long compact_zone(struct zone *zone, struct compact_control *cc)
{
	const unsigned long start_pfn = zone->zone_start_pfn;
	const unsigned long end_pfn = zone_end_pfn(zone);
	int ret = compaction_suitable(zone, cc->order);
	if (ret == COMPACT_SKIPPED || ret == COMPACT_PARTIAL)
		return static_cast<unsigned long>(ret);

	if (compaction_restarting(zone, cc->order) && !current_is_kswapd())
		__reset_isolation_suitable(zone);

	const int sync = cc->mode != MIGRATE_ASYNC;
	const compaction_rules::start_positions pos = compaction_rules::scanner_start(
		start_pfn, end_pfn, zone->compact_cached_migrate_pfn[sync], zone->compact_cached_free_pfn);
	cc->migrate_pfn = pos.migrate_pfn;
	cc->free_pfn = pos.free_pfn;
	if (pos.store_free)
		zone->compact_cached_free_pfn = pos.free_pfn;
	if (pos.store_migrate) {
		zone->compact_cached_migrate_pfn[0] = pos.migrate_pfn;
		zone->compact_cached_migrate_pfn[1] = pos.migrate_pfn;
	}
	trace_mm_compaction_begin(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn);
	migrate_prep_local();

	while ((ret = compact_finished(zone, cc)) == COMPACT_CONTINUE) {
		const enum isolate_migrate_t isolated = isolate_migratepages(zone, cc);
		if (isolated == ISOLATE_ABORT) {
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			ret = COMPACT_PARTIAL;
			break;
		}
		if (isolated == ISOLATE_NONE)
			continue;
		const unsigned long nr_handed = cc->nr_migratepages;
		const int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
					      reinterpret_cast<unsigned long>(cc), cc->mode, MR_COMPACTION);
		unsigned long nr_remaining = 0;
		struct list_head *entry;
		list_for_each(entry, &cc->migratepages)
			nr_remaining++;
		const unsigned long nr_failed = err >= 0 ? static_cast<unsigned long>(err) : nr_remaining;
		trace_mm_compaction_migratepages(nr_handed - nr_failed, nr_failed);
		cc->nr_migratepages = 0;
		if (err) {
			putback_movable_pages(&cc->migratepages);
			// No target page was left: stop before the scanners meet.
			if (err == -ENOMEM && cc->free_pfn > cc->migrate_pfn) {
				ret = COMPACT_PARTIAL;
				break;
			}
		}
	}

	cc->nr_freepages -= release_freepages(&cc->freepages);
	BUG_ON(cc->nr_freepages != 0);
	trace_mm_compaction_end(ret);
	return static_cast<unsigned long>(ret);
}

unsigned long compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask, enum migrate_mode mode,
				 bool *contended)
{
	struct compact_control cc = {};
	compact_control_init(&cc);
	cc.order = order;
	cc.migratetype = allocflags_to_migratetype(gfp_mask);
	cc.zone = zone;
	cc.mode = mode;
	const unsigned long ret = compact_zone(zone, &cc);
	BUG_ON(!list_empty(&cc.freepages));
	BUG_ON(!list_empty(&cc.migratepages));
	*contended = cc.contended;
	return ret;
}

unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask,
				   int mode, bool *contended)
{
	// Compaction may write pages out and take file-system locks.
	const bool may_enter_fs = (gfp_mask & GFP_FS) != 0;
	const bool may_perform_io = (gfp_mask & GFP_IO) != 0;
	if (!order || !may_enter_fs || !may_perform_io)
		return COMPACT_SKIPPED;
	count_vm_event(COMPACTSTALL);

	unsigned long rc = COMPACT_SKIPPED;
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
		const unsigned long status =
			compact_zone_order(zone, order, gfp_mask, static_cast<enum migrate_mode>(mode), contended);
		if (status > rc)
			rc = status;
		// Enough for the allocation: stop.
		if (zone_watermark_ok(zone, static_cast<unsigned int>(order), zone->watermark[WMARK_LOW], 0, 0))
			break;
	}
	return rc;
}

void compact_pgdat(pg_data_t *pgdat, int order)
{
	if (!order)
		return;
	struct compact_control cc = {};
	cc.order = order;
	cc.mode = MIGRATE_ASYNC;
	__compact_pgdat(pgdat, &cc);
}

void compact_node(int nid)
{
	struct compact_control cc = {};
	cc.order = -1;
	cc.mode = MIGRATE_SYNC;
	cc.ignore_skip_hint = true;
	__compact_pgdat(NODE_DATA(nid), &cc);
}

void reset_isolation_suitable(pg_data_t *pgdat)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		if (zone->compact_blockskip_flush)
			__reset_isolation_suitable(zone);
	}
}

// vm.compact_memory: any write compacts every online node.
int sysctl_compaction_handler(struct ctl_table *, int write, void __user *, size_t *, loff_t *)
{
	if (write)
		compact_nodes();
	return 0;
}

// vm.extfrag_threshold: 0 to 1000. A value outside the range is refused
// with the range handler's error rather than dropped with a success.
int sysctl_extfrag_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, length, ppos);
}

} // extern "C"

extern "C" {
constinit struct tracepoint __tracepoint_mm_compaction_isolate_migratepages =
	tracepoint_init("mm_compaction_isolate_migratepages");
constinit struct tracepoint __tracepoint_mm_compaction_isolate_freepages =
	tracepoint_init("mm_compaction_isolate_freepages");
constinit struct tracepoint __tracepoint_mm_compaction_migratepages = tracepoint_init("mm_compaction_migratepages");
constinit struct tracepoint __tracepoint_mm_compaction_begin = tracepoint_init("mm_compaction_begin");
constinit struct tracepoint __tracepoint_mm_compaction_end = tracepoint_init("mm_compaction_end");
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_mm_compaction_isolate_migratepages,
	&__tracepoint_mm_compaction_isolate_freepages,
	&__tracepoint_mm_compaction_migratepages,
	&__tracepoint_mm_compaction_begin,
	&__tracepoint_mm_compaction_end,
};
