// Mapping the pages of scatter lists. Every page has a direct mapping, so
// a mapping is the page's address; the host tests translate pages as the
// scatter-list code they link does.
#pragma once

#include "../lib/page_frames.h"

static inline void *crypto_kmap(struct page *page) { return kmap_atomic(page); }
static inline void crypto_kunmap(void *addr) { kunmap_atomic(addr); }

#include <crypto/algapi.h>
#include <varno/slab.h>

// The page a scatter-list cursor stands on.
static inline struct page *crypto_walk_page(const struct scatter_walk *walk)
{
	return nth_page(sg_page(walk->sg), walk->offset >> PAGE_SHIFT);
}

// Whole pages for bounces and test buffers, from the page allocator (the
// host tests supply their own).
static inline void *crypto_alloc_page(gfp_t gfp)
{
	return reinterpret_cast<void *>(__get_free_page(gfp));
}

static inline void crypto_free_page(void *p)
{
	if (p)
		free_page(reinterpret_cast<unsigned long>(p));
}
