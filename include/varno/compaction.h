// Memory compaction as the page allocator calls it.
#pragma once

#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

extern "C" {
// Compacts for an allocation of this order; the compaction result.
unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask,
				   int mode, bool *contended);
}
