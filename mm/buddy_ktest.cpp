// The page allocator in the running kernel: every order until the zones
// run dry and back, with the free counts returning exactly.
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/printk.h>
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
