// The geometry of a slab: how many objects of a cache fit a slab of 2^order
// pages beside their freelist, and which order a new cache takes.
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/slab.h>
#include <varno/slab_def.h>

#include "slab.h"

namespace {
constexpr unsigned int SLAB_OBJ_MAX_NUM = 255; // freelist entries are bytes
} // namespace

// Objects per slab and the bytes left over, for a slab of 2^order pages.
static void cache_estimate(unsigned long gfporder, size_t buffer_size, size_t align, unsigned long flags,
		    size_t *left_over, unsigned int *num)
{
	const size_t slab_size = PAGE_SIZE << gfporder;
	size_t nr_objs;
	size_t mgmt_size;
	if (flags & CFLGS_OFF_SLAB) {
		mgmt_size = 0;
		nr_objs = slab_size / buffer_size;
	} else {
		nr_objs = slab_size / (buffer_size + sizeof(freelist_idx_t));
		if (slab_size - nr_objs * buffer_size < ALIGN(nr_objs * sizeof(freelist_idx_t), align))
			nr_objs--;
		mgmt_size = ALIGN(nr_objs * sizeof(freelist_idx_t), align);
	}
	*num = static_cast<unsigned int>(nr_objs);
	*left_over = slab_size - nr_objs * buffer_size - mgmt_size;
}

size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, size_t align, unsigned long flags)
{
	size_t left_over = 0;
	for (unsigned int gfporder = 0; gfporder < MAX_ORDER; gfporder++) {
		unsigned int num;
		size_t remainder;
		cache_estimate(gfporder, size, align, flags, &remainder, &num);
		if (!num)
			continue;
		if (num > SLAB_OBJ_MAX_NUM)
			break;
		// An off-slab freelist larger than an object would need a
		// freelist cache of its own size: recursion.
		if ((flags & CFLGS_OFF_SLAB) && num > size)
			break;
		cachep->num = num;
		cachep->gfporder = gfporder;
		left_over = remainder;
		if (flags & SLAB_RECLAIM_ACCOUNT)
			break;
		if (static_cast<int>(gfporder) >= slab_max_order)
			break;
		if (left_over * 8 <= (PAGE_SIZE << gfporder))
			break;
	}
	return left_over;
}
