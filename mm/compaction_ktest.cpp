// Compaction of a zone fragmented on purpose: every free page block of the
// zone is taken, then in each one every other page is freed and the rest
// are kept as page-cache pages; compaction of the node (a write to
// vm.compact_memory) then leaves the zone more free blocks of 512 pages
// than it had, the cached pages still in their cache. Also: direct compaction's refusals,
// and the guest instructions per page migrated and per 2 MiB block compacted.
#include <varno/backing-dev.h>
#include <varno/compaction.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/ktest_mm.h>
#include <varno/migrate.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/swap.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>

#include "internal.h"
#include "ktest_page_cache.h"

namespace {

// Allocations that neither wait, reclaim, compact nor wake kswapd: what
// they get says what the free lists hold.
constexpr gfp_t QUIET_MOVABLE =
	(static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) & ~static_cast<gfp_t>(GFP_WAIT)) | GFP_NOWARN | GFP_NO_KSWAPD;

struct backing_dev_info cache_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};
const struct address_space_operations cache_aops = {
	.set_page_dirty = __set_page_dirty_nobuffers,
	.migratepage = migrate_page,
};

// A page cache of its own, emptied when it goes.
struct Cache : TestPageCache {
	Cache() : TestPageCache(&cache_aops, &cache_bdi, LLONG_MAX) {}
};

unsigned long free_blocks_from(struct zone *zone, unsigned int order)
{
	unsigned long n = 0;
	for (unsigned int o = order; o < MAX_ORDER; o++)
		n += zone->free_area[o].nr_free << (o - order);
	return n;
}

// Takes every free page block of the zone, then keeps every other page of
// each as a page-cache page and frees the rest; the number of blocks.
unsigned long fragment_zone(struct zone *zone, struct address_space *mapping, unsigned long max_blocks)
{
	LIST_HEAD(blocks);
	// Blocks of other zones (the allocator spreads over the node's zones)
	// are held until the end, so that they are not handed out again.
	LIST_HEAD(elsewhere);
	unsigned long nr = 0;
	while (nr < max_blocks) {
		struct page *block = alloc_pages(QUIET_MOVABLE, pageblock_order);
		if (!block)
			break;
		if (page_zone(block) != zone) {
			list_add(&block->lru, &elsewhere);
			continue;
		}
		list_add(&block->lru, &blocks);
		nr++;
	}
	unsigned long index = 0;
	while (!list_empty(&blocks)) {
		struct page *block = list_first_entry(&blocks, struct page, lru);
		list_del(&block->lru);
		split_page(block, pageblock_order);
		for (unsigned long i = 0; i < pageblock_nr_pages; i++) {
			struct page *page = block + i;
			if (i % 2 || add_to_page_cache_lru(page, mapping, index++, GFP_KERNEL) != 0) {
				__free_page(page);
				continue;
			}
			SetPageUptodate(page);
			unlock_page(page);
			put_page(page);
		}
	}
	while (!list_empty(&elsewhere)) {
		struct page *block = list_first_entry(&elsewhere, struct page, lru);
		list_del(&block->lru);
		__free_pages(block, pageblock_order);
	}
	lru_add_drain_all();
	drain_all_pages();
	return nr;
}

// The node's largest zone: where movable pages mostly live.
struct zone *zone_of_movable_pages()
{
	pg_data_t *pgdat = NODE_DATA(numa_node_id());
	struct zone *best = nullptr;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (populated_zone(zone) && (!best || zone->managed_pages > best->managed_pages))
			best = zone;
	}
	return best;
}

} // namespace

KTEST(compaction, fragmented_zone_yields_a_high_order_block)
{
	struct zone *zone = zone_of_movable_pages();
	KT_ASSERT(zone);
	// The whole zone is taken and compacted: bounded to a small machine.
	if (zone->managed_pages > 64 * 1024)
		KT_SKIP("the movable zone is larger than 256 MiB");
	Cache cache;
	KT_ASSERT(cache.mapping());
	const unsigned long blocks = fragment_zone(zone, cache.mapping(), ~0UL);
	KT_ASSERT(blocks >= 2);
	// What the cache holds going in: with the zone taken, the cache's
	// own bookkeeping may have reclaimed some of its pages on the way.
	const unsigned long cached = cache.mapping()->nrpages;
	KT_EXPECT(cached > 0);
	const unsigned long before = free_blocks_from(zone, pageblock_order);
	// Every block the allocator could give is half used now.
	KT_EXPECT(before < blocks / 2);
	const unsigned long migrated_before = ktest_vm_event(PGMIGRATE_SUCCESS);
	const unsigned long isolated_before =
		zone_page_state_snapshot(zone, NR_ISOLATED_ANON) + zone_page_state_snapshot(zone, NR_ISOLATED_FILE);

	// What a write to /proc/sys/vm/compact_memory does.
	size_t len = 2;
	loff_t pos = 0;
	KT_ASSERT_EQ(sysctl_compaction_handler(nullptr, 1, nullptr, &len, &pos), 0);

	KT_EXPECT(ktest_vm_event(PGMIGRATE_SUCCESS) > migrated_before);
	// Every page isolated on the way went back.
	KT_EXPECT_EQ(zone_page_state_snapshot(zone, NR_ISOLATED_ANON) + zone_page_state_snapshot(zone, NR_ISOLATED_FILE),
		     isolated_before);
	// The zone holds more free blocks of 512 pages than before: what an
	// allocation of that order takes.
	KT_EXPECT(free_blocks_from(zone, pageblock_order) > before);
	// The cached pages kept their place in the cache, wherever they are.
	KT_EXPECT_EQ(cache.mapping()->nrpages, cached);
}

KTEST(compaction, direct_compaction_refusals)
{
	struct zone *zone = zone_of_movable_pages();
	KT_ASSERT(zone);
	struct zonelist *zonelist = &NODE_DATA(zone->node)->node_zonelists[ZONELIST_FALLBACK];
	const unsigned long stalls = ktest_vm_event(COMPACTSTALL);
	bool contended = false;
	struct Case {
		int order;
		gfp_t gfp;
	};
	// Order 0, or no file-system or I/O permission: skipped, no stall counted.
	const Case cases[] = {
		{0, GFP_KERNEL},
		{3, GFP_NOFS},
		{3, GFP_NOIO},
		{3, static_cast<gfp_t>(GFP_KERNEL) & ~static_cast<gfp_t>(GFP_IO)},
	};
	for (const Case &c : cases)
		KT_EXPECT_EQ(try_to_compact_pages(zonelist, c.order, c.gfp, nullptr, MIGRATE_ASYNC, &contended),
			     static_cast<unsigned long>(COMPACT_SKIPPED));
	KT_EXPECT_EQ(ktest_vm_event(COMPACTSTALL), stalls);
	// Room for the order already: nothing to do, yet a stall is counted.
	if (compaction_suitable(zone, 1) == COMPACT_PARTIAL) {
		KT_EXPECT_EQ(try_to_compact_pages(zonelist, 1, GFP_KERNEL, nullptr, MIGRATE_ASYNC, &contended),
			     static_cast<unsigned long>(COMPACT_PARTIAL));
		KT_EXPECT_EQ(ktest_vm_event(COMPACTSTALL), stalls + 1);
	}
}

namespace {

struct page *bench_target(struct page *, unsigned long, int **) { return alloc_page(GFP_HIGHUSER_MOVABLE); }

} // namespace

// Guest instructions per page-cache page migrated (isolated already), and
// per compaction of one 2 MiB page block half full of page-cache pages,
// asked for by name (ktest=compaction_bench.page_migrated,
// ktest=compaction_bench.block_compacted) and printed, never judged: under
// QEMU's -icount the time-stamp counter counts instructions.
KTEST_MANUAL(compaction_bench, page_migrated)
{
	constexpr unsigned long pages = 256;
	Cache cache;
	KT_ASSERT(cache.mapping());
	for (unsigned long i = 0; i < pages; i++) {
		KT_ASSERT_EQ(ktest_add_clean_page(cache.mapping(), i, GFP_HIGHUSER_MOVABLE), 0);
	}
	lru_add_drain_all();
	LIST_HEAD(list);
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = find_get_page(cache.mapping(), i);
		KT_ASSERT(page);
		if (isolate_lru_page(page) == 0) {
			inc_zone_page_state(page, NR_ISOLATED_FILE);
			list_add(&page->lru, &list);
		}
		put_page(page);
	}
	const unsigned long before = ktest_vm_event(PGMIGRATE_SUCCESS);
	const u64 start = get_cycles();
	migrate_pages(&list, bench_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL);
	const u64 ticks = get_cycles() - start;
	putback_movable_pages(&list);
	const unsigned long moved = ktest_vm_event(PGMIGRATE_SUCCESS) - before;
	KT_ASSERT(moved);
	printk("bench: page migrated: %llu instructions per page\n", static_cast<unsigned long long>(ticks / moved));
}

KTEST_MANUAL(compaction_bench, block_compacted)
{
	struct zone *zone = zone_of_movable_pages();
	KT_ASSERT(zone);
	Cache cache;
	KT_ASSERT(cache.mapping());
	// One fragmented block at the zone's low end is what a run moves:
	// the migrate scanner starts there, the free scanner at the top.
	KT_ASSERT_EQ(fragment_zone(zone, cache.mapping(), 1), 1UL);
	struct page *first = find_get_page(cache.mapping(), 0);
	KT_ASSERT(first);
	const unsigned long block_pfn = page_to_pfn(first) & ~(pageblock_nr_pages - 1);
	put_page(first);
	struct compact_control cc = {};
	INIT_LIST_HEAD(&cc.freepages);
	INIT_LIST_HEAD(&cc.migratepages);
	cc.order = -1;
	cc.mode = MIGRATE_SYNC;
	cc.ignore_skip_hint = true;
	cc.zone = zone;
	cc.migrate_pfn = block_pfn;
	cc.free_pfn = zone_end_pfn(zone) & ~(pageblock_nr_pages - 1);
	const unsigned long before = ktest_vm_event(PGMIGRATE_SUCCESS);
	const u64 start = get_cycles();
	// The migrate scanner's steps over the block, each migrated at once.
	while (cc.migrate_pfn < block_pfn + pageblock_nr_pages) {
		const unsigned long reached =
			isolate_migratepages_range(zone, &cc, cc.migrate_pfn, block_pfn + pageblock_nr_pages, false);
		KT_ASSERT(reached);
		cc.migrate_pfn = reached;
		if (!list_empty(&cc.migratepages)) {
			migrate_pages(&cc.migratepages, compaction_alloc, compaction_free,
				      reinterpret_cast<unsigned long>(&cc), MIGRATE_SYNC, MR_COMPACTION);
			putback_movable_pages(&cc.migratepages);
			cc.nr_migratepages = 0;
		}
	}
	const u64 ticks = get_cycles() - start;
	while (!list_empty(&cc.freepages)) {
		struct page *page = list_first_entry(&cc.freepages, struct page, lru);
		list_del(&page->lru);
		__free_page(page);
	}
	KT_ASSERT(ktest_vm_event(PGMIGRATE_SUCCESS) > before);
	printk("bench: 2 MiB block compacted: %llu instructions per block (%lu pages moved)\n",
	       static_cast<unsigned long long>(ticks), ktest_vm_event(PGMIGRATE_SUCCESS) - before);
}
