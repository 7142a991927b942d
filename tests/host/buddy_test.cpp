// The buddy allocator on a simulated node: boot memory handed over in
// aligned blocks, split and merge at every order, migrate-type fallback,
// per-CPU caches, watermarks and reserves, bad-page reports, and the
// exact-size wrappers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"
#include "memory_map_support.h"
#include "simulated_node.h"
#include "zones_kernel.h"

#include "kapi_rename_on.h"
#include <varno/bootmem.h>
#include <varno/panic.h>
#include <varno/gfp.h>
#include <varno/vmstat.h>
#include <uapi/varno/sysinfo.h>
#include "kapi_rename_off.h"

constexpr int ALLOC_HARDER = 0x10;
constexpr int ALLOC_HIGH = 0x20;

namespace {

const std::vector<std::pair<unsigned long, unsigned long>> dma32_8m = {{16 * MiB, 24 * MiB}};

TEST(BootHandOver, free_range_goes_over_in_naturally_aligned_blocks)
{
	// Frames [3, 20): blocks of order 0 (3), 2 (4-7), 3 (8-15), 2 (16-19).
	SimulatedNode node({{3 * PAGE_SIZE, 20 * PAGE_SIZE}});
	EXPECT_EQ(node.handed_over, 17U);
	EXPECT_EQ(totalram_pages, 17U);
	EXPECT_EQ(node.zone(ZONE_DMA)->managed_pages, 17U);
	// Order 0 goes through the boot per-CPU cache, which passes it on.
	const std::vector<unsigned long> expect = {1, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(node.nr_free(ZONE_DMA), expect);
	EXPECT_EQ(node.free_pages(ZONE_DMA), 17U);
}

TEST(BootHandOver, memory_at_or_above_the_low_limit_is_not_handed_over)
{
	SimulatedNode node(dma32_8m);
	// A second hand-over with the limit below the memory frees nothing and
	// does not reset the managed counts.
	max_low_pfn = (16 * MiB) >> PAGE_SHIFT;
	const unsigned long managed = node.zone(ZONE_DMA32)->managed_pages;
	EXPECT_EQ(free_all_bootmem(), 0U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->managed_pages, managed);
}

TEST(BootHandOver, reserved_ranges_stay_out)
{
	SimulatedNode node(dma32_8m, {{20 * MiB, 20 * MiB + 3 * PAGE_SIZE}});
	EXPECT_EQ(node.handed_over, 2048U - 3);
	EXPECT_TRUE(PageReserved(pfn_to_page((20 * MiB) >> PAGE_SHIFT)));
	EXPECT_FALSE(PageReserved(pfn_to_page(((20 * MiB) >> PAGE_SHIFT) + 3)));
}

TEST(BootHandOver, late_free_gives_whole_pages_back_and_counts_them)
{
	SimulatedNode node(dma32_8m, {{20 * MiB, 20 * MiB + 4 * PAGE_SIZE}});
	const unsigned long total = totalram_pages;
	const unsigned long free_before = node.free_pages(ZONE_DMA32);
	memblock_debug = 1;
	// The partial pages at either end stay out.
	__memblock_free_late(20 * MiB + 100, 3 * PAGE_SIZE);
	memblock_debug = 0;
	EXPECT_EQ(totalram_pages, total + 2);
	drain_local_pages(nullptr);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), free_before + 2);
	EXPECT_NE(kernel_log().find("__memblock_free_late: [0x00000001400064-0x00000001403063]"),
		  std::string::npos)
		<< kernel_log();
}

// Before the slab allocator is up the boot allocation forms come from the
// boot map; afterwards they would draw a warning, so only the boot side is
// looked at here.
TEST(BootAllocation, goal_above_all_free_memory_retries_from_the_bottom)
{
	SimulatedNode node(dma32_8m);
	memblock_host_reset();
	host_phys_window_set(window);
	or_abort(memblock_add(16 * MiB, 8 * MiB));
	memblock_set_current_limit(window);
	void *p = ___alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 32 * MiB, ~0UL);
	ASSERT_NE(p, nullptr);
	const phys_addr_t phys = __pa(p);
	EXPECT_GE(phys, 16 * MiB);
	EXPECT_LT(phys, 24 * MiB);
	EXPECT_TRUE(memblock_is_reserved(phys));
	EXPECT_EQ(static_cast<unsigned char *>(p)[0], 0);
	// A limit below all memory finds nothing, goal or not.
	EXPECT_EQ(___alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 0, 8 * MiB), nullptr);
	void *q = ___alloc_bootmem_node_nopanic(&contig_page_data, PAGE_SIZE, PAGE_SIZE, 40 * MiB, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(__pa(q), phys);
}

TEST(Totals, meminfo_reports_the_handed_over_pages_and_what_is_free)
{
	SimulatedNode node(dma32_8m);
	struct sysinfo info;
	std::memset(&info, 0xff, sizeof(info));
	si_meminfo(&info);
	EXPECT_EQ(info.totalram, totalram_pages);
	EXPECT_EQ(info.freeram, global_page_state(NR_FREE_PAGES));
	EXPECT_EQ(info.freeram, 2048UL);
	EXPECT_EQ(info.sharedram, 0UL);
	EXPECT_EQ(info.bufferram, 0UL);
	EXPECT_EQ(info.totalhigh, 0UL);
	EXPECT_EQ(info.freehigh, 0UL);
	EXPECT_EQ(info.mem_unit, 4096U);
}

// Takes everything at one order, checks each block, gives it all back.
TEST(Buddy, allocation_at_every_order_until_exhaustion_and_back)
{
	SimulatedNode node(dma32_8m);
	const auto before = node.nr_free(ZONE_DMA32);
	ASSERT_EQ(before[MAX_ORDER - 1], 2U);
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		std::vector<struct page *> got;
		while (struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_NOWARN | GFP_DMA32, order,
								&contig_page_data.node_zonelists[0], nullptr)) {
			EXPECT_EQ(page_to_pfn(p) & ((1UL << order) - 1), 0U) << "order " << order;
			EXPECT_EQ(page_count(p), 1);
			EXPECT_FALSE(PageBuddy(p));
			got.push_back(p);
			ASSERT_LE(got.size(), 2048U);
		}
		// The reserve kept by the watermarks is zero before they are set.
		EXPECT_EQ(got.size() << order, 2048U) << "order " << order;
		for (struct page *p : got)
			__free_pages(p, order);
		drain_local_pages(nullptr);
		EXPECT_EQ(node.nr_free(ZONE_DMA32), before) << "order " << order;
		EXPECT_EQ(node.free_pages(ZONE_DMA32), 2048U);
	}
	EXPECT_EQ(host_warnings, 0);
	EXPECT_EQ(host_taints, 0U);
}

TEST(Buddy, freeing_both_halves_merges_up_to_the_largest_order)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	struct zone *z = node.zone(ZONE_DMA32);
	ASSERT_EQ(z->free_area[MAX_ORDER - 1].nr_free, 1U);
	struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, 1, &contig_page_data.node_zonelists[0],
						nullptr);
	ASSERT_NE(p, nullptr);
	for (int o = 1; o < MAX_ORDER - 1; o++)
		EXPECT_EQ(z->free_area[o].nr_free, 1U) << o;
	split_page(p, 1);
	__free_pages(p + 1, 0);
	__free_pages(p, 0);
	drain_local_pages(nullptr);
	EXPECT_EQ(z->free_area[MAX_ORDER - 1].nr_free, 1U);
	for (int o = 0; o < MAX_ORDER - 1; o++)
		EXPECT_EQ(z->free_area[o].nr_free, 0U) << o;
}

TEST(Buddy, merging_stops_at_the_zone_boundary)
{
	// DMA ends at 16 MiB and DMA32 starts there; the block before the
	// boundary and the one after are never buddies of one zone.
	SimulatedNode node({{14 * MiB, 20 * MiB}});
	EXPECT_EQ(node.zone(ZONE_DMA)->free_area[MAX_ORDER - 1].nr_free, 0U);
	EXPECT_EQ(node.zone(ZONE_DMA)->free_area[MAX_ORDER - 2].nr_free, 1U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->free_area[MAX_ORDER - 1].nr_free, 1U);
	EXPECT_EQ(node.free_pages(ZONE_DMA), 512U);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), 1024U);
}

TEST(Buddy, merging_stops_at_a_zone_limit_inside_a_largest_block)
{
	// DMA ends at 18 MiB here, inside the largest block [16, 20) MiB. The
	// page at 18 MiB is held back at the hand-over; given back, it merges
	// up to [18, 20) MiB, whose buddy by address, [16, 18) MiB, is free
	// but belongs to DMA: the two stay blocks of their own zones.
	const unsigned long limit = (18 * MiB) >> PAGE_SHIFT;
	SimulatedNode node({{16 * MiB, 20 * MiB}}, {{18 * MiB, 18 * MiB + PAGE_SIZE}}, limit);
	ASSERT_EQ(node.free_pages(ZONE_DMA32), 511U);
	__free_pages_bootmem(pfn_to_page(limit), 0);
	drain_local_pages(nullptr);
	for (int type : {ZONE_DMA, ZONE_DMA32}) {
		EXPECT_EQ(node.zone(type)->free_area[MAX_ORDER - 1].nr_free, 0U) << type;
		EXPECT_EQ(node.zone(type)->free_area[MAX_ORDER - 2].nr_free, 1U) << type;
		EXPECT_EQ(node.free_pages(type), 512U) << type;
	}
	// Each zone hands out its own block whole.
	struct page *dma = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA, MAX_ORDER - 2,
						  &contig_page_data.node_zonelists[0], nullptr);
	ASSERT_NE(dma, nullptr);
	EXPECT_EQ(page_to_pfn(dma), (16 * MiB) >> PAGE_SHIFT);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), 512U);
}

TEST(Buddy, order_above_the_largest_fails_with_one_warning)
{
	SimulatedNode node(dma32_8m);
	EXPECT_EQ(__alloc_pages_nodemask(GFP_KERNEL, MAX_ORDER, &contig_page_data.node_zonelists[0], nullptr),
		  nullptr);
	EXPECT_EQ(__alloc_pages_nodemask(GFP_KERNEL, MAX_ORDER + 3, &contig_page_data.node_zonelists[0], nullptr),
		  nullptr);
	EXPECT_LE(host_warnings, 1);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), 2048U);
	EXPECT_EQ(kernel_log().find("page allocation failure"), std::string::npos);
}

TEST(Buddy, exhausted_zone_reports_the_failure_and_stays_consistent)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	struct page *all = __alloc_pages_nodemask(GFP_KERNEL, MAX_ORDER - 1, &contig_page_data.node_zonelists[0],
						  nullptr);
	ASSERT_NE(all, nullptr);
	EXPECT_EQ(__alloc_pages_nodemask(GFP_KERNEL, 0, &contig_page_data.node_zonelists[0], nullptr), nullptr);
	EXPECT_NE(kernel_log().find("page allocation failure: order:0, mode:0x"), std::string::npos);
	__free_pages(all, MAX_ORDER - 1);
	EXPECT_EQ(node.zone(ZONE_DMA32)->free_area[MAX_ORDER - 1].nr_free, 1U);
}

TEST(Fallback, movable_request_claims_the_page_blocks_of_a_large_unmovable_block)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	struct zone *z = node.zone(ZONE_DMA32);
	const unsigned long base = (16 * MiB) >> PAGE_SHIFT;
	// Make the only block Unmovable.
	{
		struct page *head = pfn_to_page(base);
		ASSERT_TRUE(PageBuddy(head));
		set_pageblock_migratetype(head, MIGRATE_UNMOVABLE);
		set_pageblock_migratetype(head + 512, MIGRATE_UNMOVABLE);
		move_freepages_block(z, head, MIGRATE_UNMOVABLE);
	}
	struct page *p = __alloc_pages_nodemask(gfp_t{GFP_HIGHUSER_MOVABLE} & ~gfp_t{GFP_WAIT}, 3,
						&contig_page_data.node_zonelists[0], nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base)), MIGRATE_MOVABLE);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base + 512)), MIGRATE_MOVABLE);
	for (int o = 3; o < MAX_ORDER - 1; o++)
		EXPECT_FALSE(list_empty(&z->free_area[o].free_list[MIGRATE_MOVABLE])) << o;
	EXPECT_TRUE(list_empty(&z->free_area[3].free_list[MIGRATE_UNMOVABLE]));
}

TEST(Fallback, small_steal_keeps_the_page_block_type)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	struct zone *z = node.zone(ZONE_DMA32);
	// Split everything into order-2 Movable blocks first.
	std::vector<struct page *> pages;
	while (struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_MOVABLE | GFP_DMA32, 2,
							&contig_page_data.node_zonelists[0], nullptr))
		pages.push_back(p);
	// Give back two non-adjacent blocks: they cannot merge.
	__free_pages(pages[0], 2);
	__free_pages(pages[2], 2);
	struct page *u = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, 2, &contig_page_data.node_zonelists[0],
						nullptr);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(u), MIGRATE_MOVABLE);
	EXPECT_EQ(z->free_area[2].nr_free, 1U);
	EXPECT_FALSE(list_empty(&z->free_area[2].free_list[MIGRATE_MOVABLE]));
}

// A Reclaimable request stealing even a small block takes every free page
// of its page block along, and the page block itself once half of it moved.
TEST(Fallback, reclaimable_steal_claims_a_page_block_half_free)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	struct zone *z = node.zone(ZONE_DMA32);
	std::vector<struct page *> pages;
	while (struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_MOVABLE | GFP_DMA32, 1,
							&contig_page_data.node_zonelists[0], nullptr))
		pages.push_back(p);
	// Every other pair of the first page block back: 256 pages that cannot
	// merge, all on the Movable lists.
	const unsigned long base = page_to_pfn(pages[0]) & ~(pageblock_nr_pages - 1);
	ASSERT_EQ(get_pageblock_migratetype(pfn_to_page(base)), MIGRATE_MOVABLE);
	unsigned long given_back = 0;
	for (struct page *p : pages) {
		const unsigned long pfn = page_to_pfn(p);
		if (pfn >= base && pfn < base + pageblock_nr_pages && ((pfn - base) & 2) == 0) {
			__free_pages(p, 1);
			given_back += 2;
		}
	}
	ASSERT_EQ(given_back, pageblock_nr_pages / 2);
	struct page *r = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_RECLAIMABLE | GFP_DMA32, 1,
						&contig_page_data.node_zonelists[0], nullptr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base)), MIGRATE_RECLAIMABLE);
	EXPECT_TRUE(list_empty(&z->free_area[1].free_list[MIGRATE_MOVABLE]));
	EXPECT_FALSE(list_empty(&z->free_area[1].free_list[MIGRATE_RECLAIMABLE]));
	EXPECT_EQ(z->free_area[1].nr_free, pageblock_nr_pages / 4 - 1);
}

TEST(BadPage, freeing_a_page_on_an_lru_list_is_reported_and_leaks_it)
{
	SimulatedNode node(dma32_8m);
	struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, 0, &contig_page_data.node_zonelists[0],
						nullptr);
	ASSERT_NE(p, nullptr);
	const unsigned long free_before = node.free_pages(ZONE_DMA32);
	SetPageLRU(p);
	__free_pages(p, 0);
	drain_local_pages(nullptr);
	const std::string log = kernel_log();
	EXPECT_NE(log.find("BUG: Bad page state in process"), std::string::npos) << log;
	EXPECT_NE(log.find("PAGE_FLAGS_CHECK_AT_FREE flag(s) set"), std::string::npos);
	EXPECT_NE(log.find("bad because of flags:"), std::string::npos);
	EXPECT_NE(log.find("lru"), std::string::npos);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), free_before);
	EXPECT_TRUE(host_taints & (1U << TAINT_BAD_PAGE));
}

TEST(BadPage, non_null_mapping_and_double_free_never_reach_the_free_lists)
{
	SimulatedNode node(dma32_8m);
	struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, 1, &contig_page_data.node_zonelists[0],
						nullptr);
	ASSERT_NE(p, nullptr);
	p->mapping = reinterpret_cast<struct address_space *>(0x1000);
	__free_pages(p, 1);
	EXPECT_NE(kernel_log().find("non-NULL mapping"), std::string::npos);

	struct page *q = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, 0, &contig_page_data.node_zonelists[0],
						nullptr);
	ASSERT_NE(q, nullptr);
	__free_pages(q, 0);
	host_warnings = 0;
	__free_pages(q, 0);
	EXPECT_EQ(host_warnings, 1);
	drain_local_pages(nullptr);
	const unsigned long free_now = node.free_pages(ZONE_DMA32);
	__free_pages(q, 0);
	drain_local_pages(nullptr);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), free_now);
}

// A page that went bad while it sat in this processor's cache is refused
// on its way out: reported, kept out of circulation, and the allocation
// gets the cache's next page instead.
TEST(BadPage, a_bad_page_in_the_per_cpu_cache_is_reported_and_the_next_one_handed_out)
{
	SimulatedNode node(dma32_8m);
	struct per_cpu_pageset pset;
	setup_pageset(&pset, 4);
	node.zone(ZONE_DMA32)->pageset = &pset;
	const gfp_t gfp = gfp_t{GFP_ATOMIC} | GFP_DMA32;
	struct page *p = __alloc_pages_nodemask(gfp, 0, &contig_page_data.node_zonelists[0], nullptr);
	ASSERT_NE(p, nullptr);
	struct list_head *list = &pset.pcp.lists[MIGRATE_UNMOVABLE];
	ASSERT_FALSE(list_empty(list));
	struct page *bad = list_first_entry(list, struct page, lru);
	SetPageActive(bad);
	kernel_messages.clear();
	struct page *q = __alloc_pages_nodemask(gfp, 0, &contig_page_data.node_zonelists[0], nullptr);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, bad);
	EXPECT_EQ(page_count(q), 1);
	const std::string log = kernel_log();
	EXPECT_NE(log.find("BUG: Bad page state in process"), std::string::npos) << log;
	EXPECT_NE(log.find("PAGE_FLAGS_CHECK_AT_PREP flag set"), std::string::npos) << log;
	// Four came in with the refill; p, the bad page and q have left.
	EXPECT_EQ(pset.pcp.count, 1);
	__free_pages(p, 0);
	__free_pages(q, 0);
	drain_local_pages(nullptr);
	EXPECT_EQ(pset.pcp.count, 0);
	node.zone(ZONE_DMA32)->pageset = &boot_pageset;
}

TEST(BadPage, reports_are_limited_to_sixty_a_minute)
{
	SimulatedNode node(dma32_8m);
	std::vector<struct page *> pages;
	for (int i = 0; i < 70; i++) {
		struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, 0,
							&contig_page_data.node_zonelists[0], nullptr);
		ASSERT_NE(p, nullptr);
		pages.push_back(p);
	}
	kernel_messages.clear();
	for (struct page *p : pages) {
		SetPageActive(p);
		__free_pages(p, 0);
	}
	const std::string log = kernel_log();
	size_t shown = 0;
	for (size_t pos = 0; (pos = log.find("BUG: Bad page state in process", pos)) != std::string::npos; pos++)
		shown++;
	// Earlier tests in this program may have used part of the minute.
	EXPECT_LE(shown, 60U);
	EXPECT_GE(shown, 1U);
}

TEST(PerCpuCache, batch_and_high_follow_zone_size_and_fraction)
{
	struct zone z = {};
	struct per_cpu_pageset p = {};
	z.managed_pages = 262144; // 1 GiB
	pageset_set_high_and_batch(&z, &p);
	EXPECT_EQ(p.pcp.batch, 31);
	EXPECT_EQ(p.pcp.high, 186);
	z.managed_pages = 8191;
	pageset_set_high_and_batch(&z, &p);
	EXPECT_EQ(p.pcp.batch, 1);
	EXPECT_EQ(p.pcp.high, 0);
	z.managed_pages = 1048576;
	percpu_pagelist_fraction = 8;
	pageset_set_high_and_batch(&z, &p);
	EXPECT_EQ(p.pcp.high, 131072);
	EXPECT_EQ(p.pcp.batch, 96);
	percpu_pagelist_fraction = 0;
}

TEST(PerCpuCache, fraction_below_eight_is_refused_and_keeps_the_old_value)
{
	SimulatedNode node(dma32_8m);
	EXPECT_EQ(percpu_pagelist_fraction_written(5), -EINVAL);
	EXPECT_EQ(percpu_pagelist_fraction, 0);
	EXPECT_EQ(percpu_pagelist_fraction_written(8), 0);
	EXPECT_EQ(percpu_pagelist_fraction, 8);
	EXPECT_EQ(percpu_pagelist_fraction_written(0), 0);
}

TEST(Watermarks, spread_over_zones_by_size)
{
	SimulatedNode node(dma32_8m);
	node.zone(ZONE_DMA)->managed_pages = 3000;
	node.zone(ZONE_DMA32)->managed_pages = 997000;
	min_free_kbytes = 1024;
	setup_per_zone_wmarks();
	EXPECT_EQ(node.zone(ZONE_DMA)->watermark[WMARK_MIN], 0U);
	EXPECT_EQ(node.zone(ZONE_DMA)->watermark[WMARK_HIGH], 0U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->watermark[WMARK_MIN], 255U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->watermark[WMARK_LOW], 318U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->watermark[WMARK_HIGH], 382U);
	EXPECT_EQ(atomic_long_read(&node.zone(ZONE_DMA32)->vm_stat[NR_ALLOC_BATCH]), 382 - 318);
}

TEST(Watermarks, lowmem_reserves_from_the_ratio_table)
{
	SimulatedNode node(dma32_8m);
	node.zone(ZONE_DMA)->managed_pages = 3975;
	node.zone(ZONE_DMA32)->managed_pages = 750000;
	node.zone(ZONE_NORMAL)->managed_pages = 3000000;
	sysctl_lowmem_reserve_ratio[0] = 256;
	sysctl_lowmem_reserve_ratio[1] = 256;
	sysctl_lowmem_reserve_ratio[2] = 0;
	lowmem_reserve_ratio_accessed();
	EXPECT_EQ(node.zone(ZONE_DMA)->lowmem_reserve[ZONE_DMA32], 2929U);
	EXPECT_EQ(node.zone(ZONE_DMA)->lowmem_reserve[ZONE_NORMAL], 14648U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->lowmem_reserve[ZONE_NORMAL], 11718U);
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[2], 1) << "a ratio of 0 is reset to 1";
	sysctl_lowmem_reserve_ratio[2] = 32;
}

TEST(Watermarks, user_value_is_kept_unless_the_computed_one_is_larger)
{
	SimulatedNode node(dma32_8m);
	EXPECT_EQ(min_free_kbytes_written(100000), 0);
	init_per_zone_wmark_min();
	EXPECT_EQ(min_free_kbytes, 100000);
	EXPECT_NE(kernel_log().find("min_free_kbytes is not updated to"), std::string::npos);
	EXPECT_EQ(min_free_kbytes_written(-1), -EINVAL);
}

TEST(Watermarks, test_lowers_the_mark_for_high_and_harder_requests)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	struct zone *z = node.zone(ZONE_DMA32);
	// 1024 free pages, all in one order-10 block.
	EXPECT_TRUE(zone_watermark_ok(z, 0, 1023, 0, 0));
	EXPECT_FALSE(zone_watermark_ok(z, 0, 1024, 0, 0));
	EXPECT_TRUE(zone_watermark_ok(z, 0, 2000, 0, ALLOC_HIGH));
	EXPECT_FALSE(zone_watermark_ok(z, 0, 3000, 0, ALLOC_HIGH));
	EXPECT_TRUE(zone_watermark_ok(z, 0, 2700, 0, ALLOC_HIGH | ALLOC_HARDER));
	// Order 10 needs the lower orders' pages out of the count: none here.
	EXPECT_TRUE(zone_watermark_ok(z, 10, 0, 0, 0));
	EXPECT_FALSE(zone_watermark_ok(z, 10, 1, 0, 0));
}

TEST(Wrappers, exact_size_allocations_use_the_smallest_order_and_free_the_tail)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	void *p = alloc_pages_exact(5 * PAGE_SIZE, gfp_t{GFP_ATOMIC} | GFP_DMA32);
	ASSERT_NE(p, nullptr);
	drain_local_pages(nullptr);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), 1024U - 5);
	free_pages_exact(p, 5 * PAGE_SIZE);
	drain_local_pages(nullptr);
	EXPECT_EQ(node.free_pages(ZONE_DMA32), 1024U);
	EXPECT_EQ(node.zone(ZONE_DMA32)->free_area[MAX_ORDER - 1].nr_free, 1U);
	free_pages(0, 3);
}

TEST(Wrappers, reserved_area_returns_to_the_allocator_with_its_message)
{
	SimulatedNode node(dma32_8m, {{20 * MiB, 20 * MiB + 4 * PAGE_SIZE}});
	const unsigned long total = totalram_pages;
	void *start = __va(20 * MiB);
	void *end = __va(20 * MiB + 4 * PAGE_SIZE);
	EXPECT_EQ(free_reserved_area(start, end, 0xcc, "test"), 4U);
	EXPECT_EQ(totalram_pages, total + 4);
	EXPECT_EQ(static_cast<unsigned char *>(start)[100], 0xcc);
	EXPECT_NE(kernel_log().find("Freeing test memory: 16K"), std::string::npos);
}

TEST(Wrappers, free_buddy_page_is_found_inside_a_block)
{
	SimulatedNode node({{16 * MiB, 20 * MiB}});
	const unsigned long base = (16 * MiB) >> PAGE_SHIFT;
	EXPECT_TRUE(is_free_buddy_page(pfn_to_page(base + 777)));
	struct page *p = __alloc_pages_nodemask(gfp_t{GFP_ATOMIC} | GFP_DMA32, MAX_ORDER - 1,
						&contig_page_data.node_zonelists[0], nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_FALSE(is_free_buddy_page(pfn_to_page(base + 777)));
}

} // namespace
