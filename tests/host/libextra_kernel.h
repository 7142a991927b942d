// The kernel headers of the dynamic-debug, pool, tree and estimator tests,
// read after the C++ library's own: the kernel's limit macros replace the
// library's identical values without a redefinition warning, and names
// the C library also uses are renamed while the headers are read.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/btree.h>
#include <varno/dynamic_debug.h>
#include <varno/assoc_array.h>
#include <varno/average.h>
#include <varno/cpu_rmap.h>
#include <varno/cpumask.h>
#include <varno/dynamic_queue_limits.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/swiotlb.h>
#include <varno/textsearch.h>
#include <varno/flex_proportions.h>
#include <varno/jiffies.h>
#include <varno/flex_array.h>
#include <varno/genalloc.h>
#include <varno/devres.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include "kapi_rename_off.h"
