// The zones and the memory map after start-up: every frame of RAM has an
// initialised page descriptor in the zone that spans it, reserved while
// boot memory holds it and handed to the page allocator otherwise.
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memblock.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>

#include "internal.h"

namespace {

// Whether pfn lies in the initial RAM disk's area: boot memory still lists
// it as held, but once unpacked its pages went back to the allocator.
bool in_ramdisk_area(unsigned long pfn)
{
	const u64 size = get_ramdisk_size();
	const u64 start = relocated_ramdisk ? relocated_ramdisk : get_ramdisk_image();
	if (!start || !size)
		return false;
	const u64 addr = static_cast<u64>(pfn) << PAGE_SHIFT;
	return addr >= (start & PAGE_MASK) && addr < start + size;
}

// The zone type whose frame limits hold pfn on this machine.
enum zone_type expected_zone(unsigned long pfn)
{
	if (pfn < 0x1000)
		return ZONE_DMA;
	if (pfn < 0x100000)
		return ZONE_DMA32;
	return ZONE_NORMAL;
}

// Writes text to vm.numa_zonelist_order (or reads it back into text) as a
// file write would.
int zonelist_order_file(int write, char *text, size_t len)
{
	struct ctl_table table = {};
	table.procname = "numa_zonelist_order";
	table.data = numa_zonelist_order;
	table.maxlen = NUMA_ZONELIST_ORDER_LEN;
	table.mode = 0644;
	table.proc_handler = numa_zonelist_order_handler;
	loff_t pos = 0;
	KernelAddrLimitGuard kernel_buffers;
	return numa_zonelist_order_handler(&table, write, text, &len, &pos);
}

} // namespace

KTEST(zones, every_ram_frame_has_an_initialised_page_in_its_zone)
{
	unsigned long start_pfn, end_pfn;
	unsigned long frames = 0, bad = 0;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
			frames++;
			if (!pfn_valid(pfn)) {
				bad++;
				continue;
			}
			const struct page *page = pfn_to_page(pfn);
			const struct zone *zone = page_zone(page);
			// Without kernelcore=/movablecore= there is no Movable zone.
			if (page_to_nid(page) != nid || page_zonenum(page) != expected_zone(pfn) ||
			    !zone_spans_pfn(zone, pfn))
				bad++;
			// Frames boot memory still holds keep their start-up state;
			// the others went to the page allocator.
			const bool held = memblock_is_region_reserved(static_cast<phys_addr_t>(pfn) << PAGE_SHIFT, PAGE_SIZE);
			if (held && in_ramdisk_area(pfn))
				continue;
			// Start-up marks the boot pages describing a node (its
			// record, wait tables and memory map) as such: private,
			// with one more reference per mark.
			const bool counted = PagePrivate(page) ? page_count(page) >= 2 : page_count(page) == 1;
			if (held && (!PageReserved(page) || !counted || page->_mapcount != -1 ||
				     page_cpupid_last(page) != static_cast<int>(LAST_CPUPID_MASK)))
				bad++;
			if (!held && PageReserved(page))
				bad++;
		}
	}
	KT_EXPECT(frames > 0);
	KT_EXPECT_EQ(bad, 0UL);
}

KTEST(zones, pfn_to_page_round_trip)
{
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		const unsigned long probes[] = {start_pfn, (start_pfn + end_pfn) / 2, end_pfn - 1};
		for (unsigned long pfn : probes) {
			KT_EXPECT_EQ(page_to_pfn(pfn_to_page(pfn)), pfn);
			KT_EXPECT_EQ(reinterpret_cast<unsigned long>(pfn_to_page(pfn)),
				     0xffffea0000000000UL + pfn * 56);
		}
	}
}

KTEST(zones, zone_spans_add_up_to_the_node)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	unsigned long spanned = 0, present = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		spanned += pgdat->node_zones[z].spanned_pages;
		present += pgdat->node_zones[z].present_pages;
		KT_EXPECT(pgdat->node_zones[z].managed_pages <= pgdat->node_zones[z].present_pages);
	}
	// Removing hot-added memory shrinks the node's span to the end of the
	// last section still in use, which may reach past its last zone's
	// end; otherwise the zones span the node exactly.
	unsigned long zones_end = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		if (pgdat->node_zones[z].spanned_pages)
			zones_end = max(zones_end, zone_end_pfn(&pgdat->node_zones[z]));
	KT_EXPECT(spanned <= pgdat->node_spanned_pages);
	KT_EXPECT(pgdat_end_pfn(pgdat) <= round_up(zones_end, PAGES_PER_SECTION));
	KT_EXPECT_EQ(present, pgdat->node_present_pages);
	KT_EXPECT(node_state(0, N_MEMORY));
}

KTEST(zones, fallback_list_starts_with_the_highest_populated_zone)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	const struct zonelist *list = &pgdat->node_zonelists[ZONELIST_FALLBACK];
	int prev = MAX_NR_ZONES;
	int n = 0;
	for (const struct zoneref *z = list->_zonerefs; z->zone; z++, n++) {
		KT_EXPECT(z->zone_idx < prev);
		KT_EXPECT(populated_zone(z->zone));
		prev = z->zone_idx;
	}
	KT_EXPECT(n > 0);
	KT_EXPECT(list->zlcache_ptr == &list->zlcache);
	KT_EXPECT(pgdat->node_zonelists[ZONELIST_NOFALLBACK].zlcache_ptr == nullptr);
}

KTEST(zones, page_blocks_in_zones_start_movable)
{
	const struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	if (!populated_zone(zone))
		KT_SKIP("the DMA32 zone is empty on this machine");
	// Blocks start Movable; the page allocator claims whole blocks for
	// other types as kernel memory is taken, and isolates none.
	unsigned long pfn = (zone->zone_start_pfn + 511) & ~511UL;
	unsigned long blocks = 0, movable = 0;
	for (; pfn < zone_end_pfn(zone); pfn += 512) {
		if (!pfn_valid(pfn) || !early_pfn_in_nid(pfn, 0))
			continue;
		const unsigned long type = get_pageblock_migratetype(pfn_to_page(pfn));
		KT_EXPECT(type < static_cast<unsigned long>(MIGRATE_ISOLATE));
		blocks++;
		movable += type == MIGRATE_MOVABLE;
	}
	KT_EXPECT(blocks > 0);
	KT_EXPECT(movable > 0);
}

KTEST(zones, zonelist_order_sysctl_refuses_bad_text_and_rebuilds_on_a_new_order)
{
	char saved[NUMA_ZONELIST_ORDER_LEN];
	strlcpy(saved, numa_zonelist_order, sizeof(saved));
	const int saved_order = current_zonelist_order;

	char bad[] = "x\n";
	KT_EXPECT_EQ(zonelist_order_file(1, bad, sizeof(bad) - 1), -EINVAL);
	KT_EXPECT_STREQ(numa_zonelist_order, saved);
	KT_EXPECT_EQ(current_zonelist_order, saved_order);
	char empty[] = "\n";
	KT_EXPECT_EQ(zonelist_order_file(1, empty, 1), -EINVAL);
	KT_EXPECT_STREQ(numa_zonelist_order, saved);

	// Node order and zone order in turn: each write rebuilds the lists in
	// the order written, whatever the default would be.
	char node[] = "Node\n";
	KT_ASSERT_EQ(zonelist_order_file(1, node, sizeof(node) - 1), 0);
	KT_EXPECT_EQ(current_zonelist_order, 1);
	KT_EXPECT_STREQ(numa_zonelist_order, "Node");
	char zone[] = "zone";
	KT_ASSERT_EQ(zonelist_order_file(1, zone, sizeof(zone) - 1), 0);
	KT_EXPECT_EQ(current_zonelist_order, 2);
	char out[32] = {};
	KT_ASSERT_EQ(zonelist_order_file(0, out, sizeof(out) - 1), 0);
	KT_EXPECT_STREQ(out, "zone\n");
	KT_EXPECT(NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK]._zonerefs[0].zone != nullptr);

	// The default is worked out again, from the zones' memory as it is
	// now: at start-up, before memory was handed to the allocator, it may
	// have come out the other way.
	char back[] = "default";
	KT_ASSERT_EQ(zonelist_order_file(1, back, sizeof(back) - 1), 0);
	KT_EXPECT(current_zonelist_order == 1 || current_zonelist_order == 2);
	char shown[32] = {};
	KT_ASSERT_EQ(zonelist_order_file(0, shown, sizeof(shown) - 1), 0);
	KT_EXPECT_STREQ(shown, "default\n");
	strlcpy(numa_zonelist_order, saved, sizeof(numa_zonelist_order));
}

KTEST(zones, committed_memory_batch_follows_memory_online_and_offline)
{
	const int saved = vm_committed_as_batch;
	const unsigned long nr = num_present_cpus();
	const long floor = 2L * static_cast<long>(nr) > 32 ? 2L * static_cast<long>(nr) : 32;
	const long memsized = static_cast<long>(totalram_pages / nr / 256);
	const int expect = static_cast<int>(memsized > floor ? memsized : floor);

	// The batch's own notifier, called directly: a fake event through the
	// memory chain would reach every other subscriber too.
	ScopeExit restore([&] { WRITE_ONCE(vm_committed_as_batch, saved); });
	// Only memory going online or offline recomputes it.
	static const struct {
		unsigned long action;
		bool recomputes;
	} events[] = {
		{MEM_GOING_ONLINE, false}, {MEM_ONLINE, true},	     {MEM_GOING_OFFLINE, false},
		{MEM_OFFLINE, true},	   {MEM_CANCEL_ONLINE, false}, {MEM_CANCEL_OFFLINE, false},
	};
	for (const auto &e : events) {
		WRITE_ONCE(vm_committed_as_batch, 1);
		KT_EXPECT_EQ(mm_compute_batch_notifier(nullptr, e.action, nullptr), NOTIFY_OK);
		KT_EXPECT_EQ(vm_committed_as_batch, e.recomputes ? expect : 1);
	}
}
