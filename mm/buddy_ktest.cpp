// The page allocator in the running kernel: every order until the zones
// run dry and back, with the free counts returning exactly.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/vmstat.h>

namespace {

struct free_counts {
	unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER];
	unsigned long free_pages[MAX_NR_ZONES];
};

void snapshot(free_counts &c)
{
	drain_all_pages();
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &NODE_DATA(0)->node_zones[z];
		c.free_pages[z] = zone_page_state_snapshot(zone, NR_FREE_PAGES);
		for (int o = 0; o < MAX_ORDER; o++)
			c.nr_free[z][o] = zone->free_area[o].nr_free;
	}
}

bool same(const free_counts &a, const free_counts &b)
{
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		if (a.free_pages[z] != b.free_pages[z])
			return false;
		for (int o = 0; o < MAX_ORDER; o++)
			if (a.nr_free[z][o] != b.nr_free[z][o])
				return false;
	}
	return true;
}

constexpr gfp_t stress_gfp = gfp_t{GFP_NOWAIT} | GFP_NOWARN | GFP_DMA32;

} // namespace

// Background work can move the counts while an order runs (see below):
// an order whose counts differ is run again, up to three times.
KTEST(buddy, every_order_until_exhaustion_and_back)
{
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		bool unchanged = false;
		for (int attempt = 0; attempt < 3 && !unchanged; attempt++) {
			free_counts before, after;
			snapshot(before);
			LIST_HEAD(taken);
			unsigned long blocks = 0;
			bool aligned = true;
			while (struct page *p = alloc_pages(stress_gfp, order)) {
				aligned &= (page_to_pfn(p) & ((1UL << order) - 1)) == 0;
				list_add(&p->lru, &taken);
				blocks++;
			}
			KT_EXPECT(aligned);
			KT_EXPECT(blocks > 0);
			struct page *p, *next;
			list_for_each_entry_safe(p, next, &taken, lru) {
				list_del(&p->lru);
				__free_pages(p, order);
			}
			snapshot(after);
			unchanged = same(before, after);
		}
		KT_EXPECT(unchanged);
		if (!unchanged)
			printk("ktest: free counts differ after order %u\n", order);
	}
}

// The free counts are the whole machine's: work on other processors or in
// the background can move them between two snapshots. A failed allocation
// that took or lost pages would show on every attempt; noise does not.
KTEST(buddy, order_above_the_largest_fails)
{
	bool unchanged = false;
	for (int attempt = 0; attempt < 5 && !unchanged; attempt++) {
		free_counts before, after;
		snapshot(before);
		KT_EXPECT(alloc_pages(GFP_KERNEL, MAX_ORDER) == nullptr);
		KT_EXPECT(alloc_pages(gfp_t{GFP_KERNEL} | GFP_NOWARN, MAX_ORDER + 5) == nullptr);
		snapshot(after);
		unchanged = same(before, after);
	}
	KT_EXPECT(unchanged);
}

KTEST(buddy, zeroed_and_exact_allocations)
{
	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	KT_EXPECT(addr != 0);
	bool zero = true;
	for (unsigned long i = 0; addr && i < PAGE_SIZE; i++)
		zero &= reinterpret_cast<unsigned char *>(addr)[i] == 0;
	KT_EXPECT(zero);
	free_page(addr);

	// Retried like the cases above: other processors' work can move the
	// counts between the snapshots, a leak shows on every attempt.
	bool unchanged = false;
	for (int attempt = 0; attempt < 5 && !unchanged; attempt++) {
		free_counts before, after;
		snapshot(before);
		void *p = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
		KT_EXPECT(p != nullptr);
		free_pages_exact(p, 5 * PAGE_SIZE);
		snapshot(after);
		unchanged = same(before, after);
	}
	KT_EXPECT(unchanged);
}

KTEST(buddy, totalram_is_managed_memory)
{
	unsigned long managed = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		managed += NODE_DATA(0)->node_zones[z].managed_pages;
	KT_EXPECT_EQ(managed, totalram_pages);
	KT_EXPECT(totalram_pages <= NODE_DATA(0)->node_present_pages);
	KT_EXPECT(NODE_DATA(0)->node_zones[ZONE_DMA32].watermark[WMARK_MIN] > 0);
}

// ---- The single-page pass ------------------------------------------------
// A single page is served from the first zone of the node that the zone
// walk would take, without the walk: its counters must come out as the
// walk leaves them, and a zone whose fair batch is used up is passed over
// for the next zone of the node. Other processors allocate meanwhile, so a
// step whose counters moved by more than its own page is tried again.

namespace {

constexpr gfp_t single_gfp = gfp_t{GFP_NOWAIT} | GFP_NOWARN;

// The exact value of a counter, negative values included.
long counter(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		x += per_cpu_ptr(zone->pageset, static_cast<int>(cpu))->vm_stat_diff[item];
	return x;
}

struct zoneref *preferred_ref(struct zone **zone)
{
	return first_zones_zonelist(&NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK], gfp_zone(single_gfp),
				    nullptr, zone);
}

} // namespace

KTEST(buddy, single_page_counters_step_as_the_zone_walk_leaves_them)
{
	struct zone *preferred;
	preferred_ref(&preferred);
	KT_ASSERT(preferred != nullptr);
	// Enough pages to pass the per-CPU threshold several times, so that
	// the steps that fold into the zone's totals are among them.
	const int pages = 3 * 125 + 1;
	// The preferred zone's fair batch is whatever the tests before left
	// it: topped up so that it lasts the whole run (put back after).
	long topped_up;
	{
		IrqSaveGuard irqs;
		const long batch = atomic_long_read(&preferred->vm_stat[NR_ALLOC_BATCH]);
		topped_up = batch > pages ? 0 : pages + 1 - batch;
		zone_page_state_add(topped_up, preferred, NR_ALLOC_BATCH);
	}
	LIST_HEAD(held);
	int stepped = 0;
	for (int i = 0; i < pages; i++) {
		bool exact = false;
		for (int attempt = 0; attempt < 3 && !exact; attempt++) {
			IrqSaveGuard irqs;
			const long hit = counter(preferred, NUMA_HIT);
			const long local = counter(preferred, NUMA_LOCAL);
			const long batch = counter(preferred, NR_ALLOC_BATCH);
			struct page *page = alloc_pages_node(0, single_gfp, 0);
			if (!page)
				break;
			list_add(&page->lru, &held);
			exact = page_zone(page) == preferred && counter(preferred, NUMA_HIT) == hit + 1 &&
				counter(preferred, NUMA_LOCAL) == local + 1 &&
				counter(preferred, NR_ALLOC_BATCH) == batch - 1;
		}
		stepped += exact;
	}
	{
		IrqSaveGuard irqs;
		zone_page_state_add(-topped_up, preferred, NR_ALLOC_BATCH);
	}
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &held, lru) {
		list_del(&page->lru);
		__free_page(page);
	}
	// When the fair batch runs out another zone of the node serves for
	// a while (in proportion to its size) and the batches are reset,
	// which moves the counters otherwise: most steps are plain ones.
	KT_EXPECT(stepped >= pages / 2);
}

KTEST(buddy, single_page_passes_a_zone_whose_fair_batch_is_used_up)
{
	struct zone *preferred;
	struct zoneref *first = preferred_ref(&preferred);
	KT_ASSERT(preferred != nullptr);
	struct zone *next = nullptr;
	for (struct zoneref *z = first + 1; z->zone && !next; z++)
		if (z->zone->zone_pgdat == preferred->zone_pgdat && z->zone->managed_pages)
			next = z->zone;
	if (!next)
		KT_SKIP("the node has one zone");
	bool moved_on = false, below_watermark = false;
	for (int attempt = 0; attempt < 3 && !moved_on; attempt++) {
		IrqSaveGuard irqs;
		below_watermark = !zone_watermark_ok(next, 0, next->watermark[WMARK_LOW], zonelist_zone_idx(first), 0);
		if (below_watermark)
			continue;
		// The preferred zone's batch used up, the next one's not (the
		// small zones use theirs up often); both put back afterwards.
		const long preferred_delta = -atomic_long_read(&preferred->vm_stat[NR_ALLOC_BATCH]);
		const long next_batch = atomic_long_read(&next->vm_stat[NR_ALLOC_BATCH]);
		const long next_delta = next_batch > 0 ? 0 : 1 - next_batch;
		zone_page_state_add(preferred_delta, preferred, NR_ALLOC_BATCH);
		zone_page_state_add(next_delta, next, NR_ALLOC_BATCH);
		struct page *page = alloc_pages_node(0, single_gfp, 0);
		zone_page_state_add(-preferred_delta, preferred, NR_ALLOC_BATCH);
		zone_page_state_add(-next_delta, next, NR_ALLOC_BATCH);
		if (page) {
			moved_on = page_zone(page) == next;
			__free_page(page);
		}
	}
	if (!moved_on && below_watermark)
		KT_SKIP("the next zone of the node is below its low watermark");
	KT_EXPECT(moved_on);
}

namespace {

// Frees one page into the cache of the processor it runs on.
void cache_one_page(void *zone_out)
{
	struct page *page = alloc_page(gfp_t{GFP_ATOMIC} | GFP_NOWARN);
	if (!page)
		return;
	*static_cast<struct zone **>(zone_out) = page_zone(page);
	__free_page(page);
}

} // namespace

// Pages cached by a processor that goes down would be out of reach until
// it came back: the survivors give them back to the free lists.
KTEST(buddy, dead_processor_cache_is_given_back)
{
	const unsigned int cpu = cpumask_next(0, cpu_online_mask);
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("no second processor");
	struct zone *zone = nullptr;
	KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), cache_one_page, &zone, 1), 0);
	KT_ASSERT(zone != nullptr);
	if (per_cpu_ptr(zone->pageset, cpu)->pcp.high == 0)
		KT_SKIP("the zone's caches pass every page straight through");
	if (cpu_down(cpu))
		KT_SKIP("the second processor cannot go down");
	struct zone *z;
	for_each_populated_zone(z)
		KT_EXPECT_EQ(per_cpu_ptr(z->pageset, cpu)->pcp.count, 0);
	KT_ASSERT_EQ(cpu_up(cpu), 0);
}

// Five pages' worth of bytes come from an order-3 block whose first five
// pages are kept, each with its own reference; the other three go back.
KTEST(buddy, exact_allocation_keeps_only_the_pages_it_needs)
{
	void *p = alloc_pages_exact(5 * PAGE_SIZE - 100, GFP_KERNEL);
	KT_ASSERT(p != nullptr);
	struct page *first = virt_to_page(p);
	KT_EXPECT_EQ(page_to_pfn(first) & 7, 0UL);
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(page_count(first + i), 1);
	free_pages_exact(p, 5 * PAGE_SIZE - 100);
	free_pages(0, 3); // nothing to free
	KT_EXPECT(alloc_pages_exact(0, GFP_KERNEL) == nullptr);
}
