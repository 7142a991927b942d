// The actions behind the /proc/sys/vm files: the sysctl table calls them
// after a written value was parsed and stored (a failed parse never
// reaches them); each returns 0 or the error the write reports.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

extern "C" {
// The page allocator's watermarks and reserves (mm/watermarks.cpp).
int min_free_kbytes_written(int value);
int lowmem_reserve_ratio_accessed(void);
int percpu_pagelist_fraction_written(int value);
// The two ratios, 0 to 100: store the value and recompute every zone's
// share.
int min_unmapped_ratio_written(int value);
int min_slab_ratio_written(int value);
// The handlers of those files: parse, then act (mm/watermarks.cpp).
struct ctl_table;
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				   loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
					size_t *length, loff_t *ppos);
int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
					    size_t *length, loff_t *ppos);
int sysctl_min_unmapped_ratio_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
					     size_t *length, loff_t *ppos);
int sysctl_min_slab_ratio_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
					 size_t *length, loff_t *ppos);
// The commit limit's two settings (mm/util.cpp): the last one written
// decides it, so a write of one clears the other.
struct ctl_table;
int overcommit_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos);
int overcommit_kbytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			      loff_t *ppos);
// drop_caches (fs/drop_caches.cpp): the value must be 1 to 4; the sysctl
// handler of the file, and the same write from inside the kernel.
struct ctl_table;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			       loff_t *ppos);
int drop_caches_write(int value);
// "swappiness", 0 to 100 (mm/vmscan.cpp): how readily reclaim takes
// anonymous pages rather than file pages; 60 at start.
extern int vm_swappiness;
// "scan_unevictable_pages" (mm/vmscan_unevictable.cpp): the remains of a
// rescan request, now only a warning; it always reads back 0.
extern unsigned long scan_unevictable_pages;
// The dirty thresholds (mm/page-writeback.cpp): a ratio of 0 to 100 or a
// byte count (dirty_background_bytes at least 1, dirty_bytes at least two
// pages); a successful write of one form clears the other (a hard-limit
// write of the value already set changes nothing). Their variables are in
// <varno/writeback.h>.
int dirty_background_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos);
int dirty_background_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos);
int dirty_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				      loff_t *ppos);
int scan_unevictable_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			     loff_t *ppos);
}
