// The kernel headers the packet-buffer and filter tests use, read after
// the C++ library's own, with clashing names renamed while they are read.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/prandom.h>
#include <varno/rcupdate.h>
#include <varno/scatterlist.h>
#include <varno/sock.h>
#include <varno/textsearch.h>
#include <varno/uio.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include "kapi_rename_off.h"
