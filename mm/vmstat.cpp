// Memory counters. A zone counter's true value is the zone's folded value
// plus every processor's small differential; a differential is folded into
// the zone and global values when it passes the processor's threshold, and
// when a dead processor's counters are folded.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/vmstat.h>

#include "internal.h"

extern "C" {
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
}
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

namespace {

struct per_cpu_pageset *pageset_of(struct zone *zone, int cpu)
{
	return per_cpu_ptr(zone->pageset, cpu);
}

struct per_cpu_pageset *local_pageset(struct zone *zone)
{
	return this_cpu_ptr(zone->pageset);
}

} // namespace

extern "C" void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_pageset *pcp = local_pageset(zone);
	const long t = pcp->stat_threshold;
	long x = delta + pcp->vm_stat_diff[item];
	if (x > t || x < -t) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(x);
}
EXPORT_SYMBOL(__mod_zone_page_state);

extern "C" void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	IrqSaveGuard irqs;
	__mod_zone_page_state(zone, item, delta);
}
EXPORT_SYMBOL(mod_zone_page_state);

// After passing the threshold the differential starts from the far side
// of zero, so a run of updates in one direction folds every 1.5 t.
extern "C" void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = local_pageset(zone);
	const long t = pcp->stat_threshold;
	long v = pcp->vm_stat_diff[item] + 1;
	if (v > t) {
		const long overstep = t >> 1;
		zone_page_state_add(v + overstep, zone, item);
		v = -overstep;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(v);
}

extern "C" void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = local_pageset(zone);
	const long t = pcp->stat_threshold;
	long v = pcp->vm_stat_diff[item] - 1;
	if (v < -t) {
		const long overstep = t >> 1;
		zone_page_state_add(v - overstep, zone, item);
		v = overstep;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(v);
}

extern "C" void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}
EXPORT_SYMBOL(__inc_zone_page_state);

extern "C" void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}
EXPORT_SYMBOL(__dec_zone_page_state);

extern "C" void inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	IrqSaveGuard irqs;
	__inc_zone_state(zone, item);
}

extern "C" void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	inc_zone_state(page_zone(page), item);
}
EXPORT_SYMBOL(inc_zone_page_state);

extern "C" void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	IrqSaveGuard irqs;
	__dec_zone_state(page_zone(page), item);
}
EXPORT_SYMBOL(dec_zone_page_state);

// The exact value: folded value plus every online processor's pending
// differential.
extern "C" unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		x += pageset_of(zone, static_cast<int>(cpu))->vm_stat_diff[item];
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

extern "C" void zone_statistics(struct zone *preferred_zone, struct zone *z, gfp_t flags)
{
	if (z->zone_pgdat == preferred_zone->zone_pgdat) {
		__inc_zone_state(z, NUMA_HIT);
	} else {
		__inc_zone_state(z, NUMA_MISS);
		__inc_zone_state(preferred_zone, NUMA_FOREIGN);
	}
	const int reference = (flags & GFP_OTHER_NODE) ? preferred_zone->node : numa_node_id();
	__inc_zone_state(z, z->node == reference ? NUMA_LOCAL : NUMA_OTHER);
}

extern "C" int calculate_normal_threshold(struct zone *zone)
{
	return normal_stat_threshold(num_online_cpus(), zone->managed_pages);
}

extern "C" int calculate_pressure_threshold(struct zone *zone)
{
	return pressure_stat_threshold(num_online_cpus(), zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN]);
}

extern "C" void refresh_zone_stat_thresholds(void)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		const int threshold = calculate_normal_threshold(zone);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			pageset_of(zone, static_cast<int>(cpu))->stat_threshold = static_cast<s8>(threshold);
		const unsigned long gap = zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN];
		const unsigned long drift = num_online_cpus() * static_cast<unsigned long>(threshold);
		if (drift > gap)
			zone->percpu_drift_mark = zone->watermark[WMARK_HIGH] + drift;
	}
}

// Only zones whose drift can matter to the watermarks (a drift mark is
// set) change: there the tighter threshold keeps the counters close while
// reclaim runs. Every possible processor's set, so one coming online
// starts with the node's current choice until the next refresh.
extern "C" void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *))
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark)
			continue;
		const int threshold = calculate(zone);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			WRITE_ONCE(pageset_of(zone, static_cast<int>(cpu))->stat_threshold, static_cast<s8>(threshold));
	}
}

extern "C" void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pset->vm_stat_diff[i]) {
			const long v = pset->vm_stat_diff[i];
			pset->vm_stat_diff[i] = 0;
			zone_page_state_add(v, zone, static_cast<enum zone_stat_item>(i));
		}
	}
}

extern "C" void cpu_vm_stats_fold(int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		drain_zonestat(zone, pageset_of(zone, cpu));
}

// With hotplug held off: a processor going down meanwhile would have its
// counts folded into another one, counted twice or not at all.
extern "C" void all_vm_events(unsigned long *ret)
{
	OnlineCpusGuard hold;
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += s->event[i];
	}
}
EXPORT_SYMBOL_GPL(all_vm_events);

extern "C" void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *dead = &per_cpu(vm_event_states, cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events(static_cast<enum vm_event_item>(i), static_cast<long>(dead->event[i]));
		dead->event[i] = 0;
	}
}

extern "C" void fill_contig_page_info(struct zone *zone, unsigned int order, struct contig_page_info *info)
{
	*info = {};
	for (unsigned int o = 0; o < MAX_ORDER; o++) {
		const unsigned long blocks = zone->free_area[o].nr_free;
		info->free_blocks_total += blocks;
		info->free_pages += blocks << o;
		if (o >= order)
			info->free_blocks_suitable += blocks << (o - order);
	}
}

// Near 0: a failure at this order would be for lack of memory; near 1000:
// for fragmentation; -1000: a block large enough is free.
extern "C" int __fragmentation_index(unsigned int order, const struct contig_page_info *info)
{
	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	return static_cast<int>(1000 - (1000 + info->free_pages * 1000 / (1UL << order)) / info->free_blocks_total);
}

extern "C" int fragmentation_index(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;
	fill_contig_page_info(zone, order, &info);
	return __fragmentation_index(order, &info);
}

extern "C" int unusable_free_index(unsigned int order, const struct contig_page_info *info)
{
	if (!info->free_pages)
		return 1000;
	return static_cast<int>((info->free_pages - (info->free_blocks_suitable << order)) * 1000 / info->free_pages);
}
