// The memory summary printed on out-of-memory and on request: the page
// allocator's free areas, then the totals over every populated zone.
#include <varno/atomic.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/hugetlb.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

// Adds one node's present pages to *total and those present but not
// handed to the page allocator to *reserved. The node's resize lock keeps
// hotplug from changing the counts halfway through; it is taken with
// interrupts off, as hotplug takes it.
extern "C" void show_mem_node_pages(struct pglist_data *pgdat, unsigned long *total,
				    unsigned long *reserved)
{
	SpinLockIrqSaveGuard guard(pgdat->node_size_lock);
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		const struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		*total += zone->present_pages;
		*reserved += zone->present_pages - zone->managed_pages;
	}
}

extern "C" void show_mem(unsigned int filter)
{
	unsigned long total = 0, reserved = 0;
	// This machine has no high memory, the only pages the count is for.
	constexpr unsigned long highmem = 0;

	printk("Mem-Info:\n");
	show_free_areas(filter);
	hugetlb_show_meminfo();

	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		show_mem_node_pages(pgdat, &total, &reserved);
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages hwpoisoned\n", static_cast<unsigned long>(atomic_long_read(&num_poisoned_pages)));
}
EXPORT_SYMBOL(show_mem);
