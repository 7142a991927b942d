// The kernel headers the trees, counters, RCU and allocator tests use, read
// after the C++ library's own: as a system header, the kernel's limit
// macros replace the library's identical values without a warning.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/idr.h>
#include <varno/interval_tree.h>
#include <varno/kernel.h>
#include <varno/kref.h>
#include <varno/lockref.h>
#include <varno/percpu-refcount.h>
#include <varno/percpu_counter.h>
#include <varno/percpu_ida.h>
#include <varno/sched.h>
#include <varno/radix-tree.h>
#include <varno/rbtree_augmented.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timerqueue.h>
#include <varno/wait.h>
#include "kapi_rename_off.h"
