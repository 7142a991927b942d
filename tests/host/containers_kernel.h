// The kernel headers the container tests use, read after the C++ library's
// own: the kernel's limit macros replace the library's identical values
// without a redefinition warning, and names the C library also uses are
// renamed to kern_<name> while the headers are read.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/bitmap.h>
#include <varno/bitrev.h>
#include <varno/bsearch.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kfifo.h>
#include <varno/list.h>
#include <varno/list_sort.h>
#include <varno/llist.h>
#include <varno/netlink.h>
#include <varno/nodemask.h>
#include <varno/plist.h>
#include <varno/rtnetlink.h>
#include <varno/scatterlist.h>
#include <varno/skbuff.h>
#include <varno/sort.h>
#include "kapi_rename_off.h"
