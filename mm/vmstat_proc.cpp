// /proc/buddyinfo, /proc/pagetypeinfo, /proc/vmstat and /proc/zoneinfo: the
// free blocks of every zone by order and migrate type, the global page and
// event counters by name, and each zone's watermarks, counters and per-CPU
// page lists.
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

// The names of /proc/vmstat, in its order: the zone counters (the node
// devices' "vmstat" files print these first ones too), the two dirty
// thresholds and the event counters.
extern "C" constinit const char *const vmstat_text[] = {
	"nr_free_pages",	 "nr_alloc_batch",
	"nr_inactive_anon",	 "nr_active_anon",
	"nr_inactive_file",	 "nr_active_file",
	"nr_unevictable",	 "nr_mlock",
	"nr_anon_pages",	 "nr_mapped",
	"nr_file_pages",	 "nr_dirty",
	"nr_writeback",		 "nr_slab_reclaimable",
	"nr_slab_unreclaimable", "nr_page_table_pages",
	"nr_kernel_stack",	 "nr_unstable",
	"nr_bounce",		 "nr_vmscan_write",
	"nr_vmscan_immediate_reclaim", "nr_writeback_temp",
	"nr_isolated_anon",	 "nr_isolated_file",
	"nr_shmem",		 "nr_dirtied",
	"nr_written",		 "numa_hit",
	"numa_miss",		 "numa_foreign",
	"numa_interleave",	 "numa_local",
	"numa_other",		 "workingset_refault",
	"workingset_activate",	 "workingset_nodereclaim",
	"nr_anon_transparent_hugepages", "nr_free_cma",

	"nr_dirty_threshold", "nr_dirty_background_threshold",

	"pgpgin", "pgpgout", "pswpin", "pswpout",
	"pgalloc_dma", "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
	"pgrefill_dma", "pgrefill_dma32", "pgrefill_normal", "pgrefill_movable",
	"pgsteal_kswapd_dma", "pgsteal_kswapd_dma32", "pgsteal_kswapd_normal", "pgsteal_kswapd_movable",
	"pgsteal_direct_dma", "pgsteal_direct_dma32", "pgsteal_direct_normal", "pgsteal_direct_movable",
	"pgscan_kswapd_dma", "pgscan_kswapd_dma32", "pgscan_kswapd_normal", "pgscan_kswapd_movable",
	"pgscan_direct_dma", "pgscan_direct_dma32", "pgscan_direct_normal", "pgscan_direct_movable",
	"pgscan_direct_throttle", "zone_reclaim_failed", "pginodesteal", "slabs_scanned",
	"kswapd_inodesteal", "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly",
	"pageoutrun", "allocstall", "pgrotated", "drop_pagecache", "drop_slab",
	"numa_pte_updates", "numa_huge_pte_updates", "numa_hint_faults", "numa_hint_faults_local",
	"numa_pages_migrated", "pgmigrate_success", "pgmigrate_fail",
	"compact_migrate_scanned", "compact_free_scanned", "compact_isolated",
	"compact_stall", "compact_fail", "compact_success",
	"htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded",
	"thp_fault_alloc", "thp_fault_fallback", "thp_collapse_alloc", "thp_collapse_alloc_failed",
	"thp_split", "thp_zero_page_alloc", "thp_zero_page_alloc_failed",
};

namespace {

// Where each part of /proc/vmstat starts.
constexpr int VMSTAT_DIRTY_BASE = NR_VM_ZONE_STAT_ITEMS;
constexpr int VMSTAT_EVENT_BASE = VMSTAT_DIRTY_BASE + 2;
constexpr int NR_VMSTAT_ITEMS = VMSTAT_EVENT_BASE + NR_VM_EVENT_ITEMS;
static_assert(NR_VMSTAT_ITEMS == 114);
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == NR_VMSTAT_ITEMS);

// A zone or global counter can run below zero for a moment while per-CPU
// differentials are unfolded: such a reading is shown as 0.
unsigned long not_negative(long value)
{
	return value < 0 ? 0 : static_cast<unsigned long>(value);
}
} // namespace

// The zone counters, the two dirty thresholds and the event sums (the page
// in and out counts are sectors, shown as KiB), gathered before any is
// printed.
static int vmstat_show(struct seq_file *m, void *)
{
	auto *v = static_cast<unsigned long *>(kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL));
	if (!v)
		return -ENOMEM;
	ScopeExit free_values([v] { kfree(v); });
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = not_negative(atomic_long_read(&vm_stat[i]));
	global_dirty_limits(&v[VMSTAT_DIRTY_BASE + 1], &v[VMSTAT_DIRTY_BASE]);
	unsigned long *events = v + VMSTAT_EVENT_BASE;
	all_vm_events(events);
	events[PGPGIN] /= 2;
	events[PGPGOUT] /= 2;
	for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
		seq_printf(m, "%s %lu\n", vmstat_text[i], v[i]);
	return 0;
}

static int zoneinfo_show(struct seq_file *m, void *)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		SpinLockIrqSaveGuard guard(zone->lock);
		seq_printf(m, "Node %d, zone %8s", zone->node, zone->name);
		seq_printf(m,
			   "\n  pages free     %lu"
			   "\n        min      %lu"
			   "\n        low      %lu"
			   "\n        high     %lu"
			   "\n        scanned  %lu"
			   "\n        spanned  %lu"
			   "\n        present  %lu"
			   "\n        managed  %lu",
			   not_negative(atomic_long_read(&zone->vm_stat[NR_FREE_PAGES])),
			   zone->watermark[WMARK_MIN], zone->watermark[WMARK_LOW],
			   zone->watermark[WMARK_HIGH], zone->pages_scanned, zone->spanned_pages,
			   zone->present_pages, zone->managed_pages);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n    %-12s %lu", vmstat_text[i],
				   not_negative(atomic_long_read(&zone->vm_stat[i])));
		seq_printf(m, "\n        protection: (%lu", zone->lowmem_reserve[0]);
		for (int i = 1; i < MAX_NR_ZONES; i++)
			seq_printf(m, ", %lu", zone->lowmem_reserve[i]);
		seq_printf(m, ")\n  pagesets");
		int cpu;
		for_each_online_cpu(cpu) {
			const struct per_cpu_pageset *pageset = per_cpu_ptr(zone->pageset, cpu);
			seq_printf(m,
				   "\n    cpu: %i"
				   "\n              count: %i"
				   "\n              high:  %i"
				   "\n              batch: %i",
				   cpu, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
			seq_printf(m, "\n  vm stats threshold: %d", pageset->stat_threshold);
		}
		seq_printf(m,
			   "\n  all_unreclaimable: %u"
			   "\n  start_pfn:         %lu"
			   "\n  inactive_ratio:    %u",
			   !zone_reclaimable(zone), zone->zone_start_pfn, zone->inactive_ratio);
		seq_putc(m, '\n');
	}
	return 0;
}

static int pagetypeinfo_show(struct seq_file *m, void *)
{
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		seq_printf(m, "Page block order: %d\n", pageblock_order);
		seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
		seq_putc(m, '\n');

		seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
		for (int order = 0; order < MAX_ORDER; order++)
			seq_printf(m, "%6d ", order);
		seq_putc(m, '\n');
		for (int z = 0; z < pgdat->nr_zones; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			if (!populated_zone(zone))
				continue;
			SpinLockIrqSaveGuard guard(zone->lock);
			for (int type = 0; type < MIGRATE_TYPES; type++) {
				seq_printf(m, "Node %4d, zone %8s, type %12s ", nid, zone->name,
					   migratetype_names[type]);
				for (int order = 0; order < MAX_ORDER; order++) {
					unsigned long blocks = 0;
					struct list_head *entry;
					list_for_each(entry, &zone->free_area[order].free_list[type])
						blocks++;
					seq_printf(m, "%6lu ", blocks);
				}
				seq_putc(m, '\n');
			}
		}

		seq_printf(m, "\n%-23s", "Number of blocks type ");
		for (int type = 0; type < MIGRATE_TYPES; type++)
			seq_printf(m, "%12s ", migratetype_names[type]);
		seq_putc(m, '\n');
		for (int z = 0; z < pgdat->nr_zones; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			if (!populated_zone(zone))
				continue;
			unsigned long count[MIGRATE_TYPES] = {};
			for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone);
			     pfn += pageblock_nr_pages) {
				if (!pfn_valid(pfn))
					continue;
				struct page *page = pfn_to_page(pfn);
				if (page_zone(page) != zone)
					continue;
				int type = get_pageblock_migratetype(page);
				if (type >= 0 && type < MIGRATE_TYPES)
					count[type]++;
			}
			seq_printf(m, "Node %d, zone %8s ", nid, zone->name);
			for (unsigned long n : count)
				seq_printf(m, "%12lu ", n);
			seq_putc(m, '\n');
		}
	}
	return 0;
}

static int buddyinfo_show(struct seq_file *m, void *)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		unsigned long nr_free[MAX_ORDER];
		{
			SpinLockIrqSaveGuard guard(zone->lock);
			for (int order = 0; order < MAX_ORDER; order++)
				nr_free[order] = zone->free_area[order].nr_free;
		}
		seq_printf(m, "Node %d, zone %8s ", zone->node, zone->name);
		for (unsigned long n : nr_free)
			seq_printf(m, "%6lu ", n);
		seq_putc(m, '\n');
	}
	return 0;
}

// debugfs extfrag/unusable_index and extfrag/extfrag_index: per zone and
// order, an index in thousandths printed as a decimal fraction (-1000, a
// free block large enough, as -1.000).
template <int (*Index)(unsigned int, const struct contig_page_info *), enum node_states Nodes>
static int extfrag_show(struct seq_file *m, void *)
{
	int nid;
	for_each_node_state(nid, Nodes) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		for (int z = 0; z < pgdat->nr_zones; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			if (!populated_zone(zone))
				continue;
			SpinLockIrqSaveGuard guard(zone->lock);
			seq_printf(m, "Node %d, zone %8s ", nid, zone->name);
			for (unsigned int order = 0; order < MAX_ORDER; order++) {
				struct contig_page_info info;
				fill_contig_page_info(zone, order, &info);
				const int index = Index(order, &info);
				seq_printf(m, "%d.%03d ", index / 1000, index % 1000);
			}
			seq_putc(m, '\n');
		}
	}
	return 0;
}

static int __init extfrag_debug_init(void)
{
	struct dentry *dir = debugfs_create_dir("extfrag", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("unusable_index", 0444, dir, nullptr,
				 &single_show_file_fops<extfrag_show<unusable_free_index, N_MEMORY>>) ||
	    !debugfs_create_file("extfrag_index", 0444, dir, nullptr,
				 &single_show_file_fops<extfrag_show<__fragmentation_index, N_ONLINE>>)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(extfrag_debug_init);

static int __init setup_vmstat_proc(void)
{
	proc_create("buddyinfo", 0444, nullptr, &single_show_file_fops<buddyinfo_show>);
	proc_create("pagetypeinfo", 0444, nullptr, &single_show_file_fops<pagetypeinfo_show>);
	proc_create("vmstat", 0444, nullptr, &single_show_file_fops<vmstat_show>);
	proc_create("zoneinfo", 0444, nullptr, &single_show_file_fops<zoneinfo_show>);
	return 0;
}
module_init(setup_vmstat_proc);
