// The memory summary printed on out-of-memory and on request: the page
// allocator's free areas, then the totals over every populated zone.
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/hugetlb.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

extern "C" void show_mem(unsigned int filter)
{
	unsigned long total = 0, reserved = 0, highmem = 0, hwpoisoned = 0;

	printk("Mem-Info:\n");
	show_free_areas(filter);
	hugetlb_show_meminfo();

	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];
			if (!populated_zone(zone))
				continue;
			total += zone->present_pages;
			reserved += zone->present_pages - zone->managed_pages;
			if (zoneid == ZONE_MOVABLE)
				highmem += zone->present_pages;
		}
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages hwpoisoned\n", hwpoisoned);
}
EXPORT_SYMBOL(show_mem);
