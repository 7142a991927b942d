// /proc/buddyinfo and /proc/vmstat: the free blocks of every zone by order,
// and the global page counters by name.
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mmzone.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>

namespace {
// The names of the zone counters, in counter order.
constexpr const char *vmstat_text[] = {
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
};
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == NR_VM_ZONE_STAT_ITEMS);
} // namespace

static int vmstat_show(struct seq_file *m, void *)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		seq_printf(m, "%s %lu\n", vmstat_text[i], global_page_state(static_cast<enum zone_stat_item>(i)));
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

template <int (*Show)(struct seq_file *, void *)>
static int show_open(struct inode *, struct file *file)
{
	return single_open(file, Show, nullptr);
}

static const struct file_operations proc_vmstat_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = show_open<vmstat_show>,
	.release = single_release,
};

static const struct file_operations buddyinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = show_open<buddyinfo_show>,
	.release = single_release,
};

static int __init setup_vmstat_proc(void)
{
	proc_create("buddyinfo", 0444, nullptr, &buddyinfo_file_operations);
	proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
	return 0;
}
module_init(setup_vmstat_proc);
