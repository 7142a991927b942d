// zbud: an allocator for compressed pages that puts at most two objects in
// a page, keeps its pages in allocation order and can free a page by
// evicting its objects through the owner's callback.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct zbud_pool;

struct zbud_ops {
	// Writes the object out of the pool and frees it; 0 or an error, on
	// which the object stays.
	int (*evict)(struct zbud_pool *pool, unsigned long handle);
};

extern "C" {
struct zbud_pool *zbud_create_pool(gfp_t gfp, struct zbud_ops *ops);
// Frees the pool record only: its objects must be gone.
void zbud_destroy_pool(struct zbud_pool *pool);
// 0 with *handle set; -EINVAL (size 0, or a high-memory mask), -ENOSPC
// (too large for a zbud page) or -ENOMEM.
int zbud_alloc(struct zbud_pool *pool, size_t size, gfp_t gfp, unsigned long *handle);
void zbud_free(struct zbud_pool *pool, unsigned long handle);
// Evicts the objects of the least recently allocated-into page, up to
// retries pages tried: 0 when a page was freed, -EINVAL or -EAGAIN.
int zbud_reclaim_page(struct zbud_pool *pool, unsigned int retries);
void *zbud_map(struct zbud_pool *pool, unsigned long handle);
void zbud_unmap(struct zbud_pool *pool, unsigned long handle);
u64 zbud_get_pool_size(struct zbud_pool *pool);
}
