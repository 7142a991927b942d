// Dropping clean caches on request: the page cache of every file system
// and the kernel's shrinkable object caches.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/nodemask.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/vm_sysctl.h>
#include <varno/vmstat.h>

#include "inode_walk.h"

// The last value written.
int sysctl_drop_caches;
// Once a write of 4 was seen, later writes are not logged.
static int quiet;

static void drop_pagecache_sb(struct super_block *sb, void *)
{
	for_each_cached_inode(sb, [](struct inode *inode) { invalidate_mapping_pages(inode->i_mapping, 0, ~0UL); });
}

static void drop_slab()
{
	unsigned long nr_objects;
	struct shrink_control shrink = {};
	shrink.gfp_mask = GFP_KERNEL;
	nodes_setall(shrink.nodes_to_scan);
	do {
		nr_objects = shrink_slab(&shrink, 1000, 1000);
	} while (nr_objects > 10);
}

// Acts on a value of 1 to 4 already checked and stored.
static int drop_caches(int value)
{
	if (value & 1) {
		iterate_supers(drop_pagecache_sb, nullptr);
		count_vm_event(DROP_PAGECACHE);
	}
	if (value & 2) {
		drop_slab();
		count_vm_event(DROP_SLAB);
	}
	if (!quiet)
		printk(KERN_INFO "%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), value);
	quiet |= value & 4;
	return 0;
}

// /proc/sys/vm/drop_caches: the table's bounds (1 to 4) refuse any other
// value before anything is stored or dropped; a read shows the last value
// written.
extern "C" int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
					  loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret || !write)
		return ret;
	return drop_caches(sysctl_drop_caches);
}

// A write from inside the kernel, with the same bounds.
extern "C" int drop_caches_write(int value)
{
	if (value < 1 || value > 4)
		return -EINVAL;
	sysctl_drop_caches = value;
	return drop_caches(value);
}
