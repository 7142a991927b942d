// The actions behind the /proc/sys/vm files: the sysctl table calls them
// after a written value was parsed and stored (a failed parse never
// reaches them); each returns 0 or the error the write reports.
#pragma once

extern "C" {
// The page allocator's watermarks and reserves (mm/watermarks.cpp).
int min_free_kbytes_written(int value);
int lowmem_reserve_ratio_accessed(void);
int percpu_pagelist_fraction_written(int value);
int min_unmapped_ratio_accessed(int value);
int min_slab_ratio_accessed(int value);
// The commit limit (mm/util.cpp): the last of the two settings written
// decides it.
void overcommit_ratio_written(void);
void overcommit_kbytes_written(void);
// drop_caches (fs/drop_caches.cpp): the value must be 1 to 4.
int drop_caches_write(int value);
}
