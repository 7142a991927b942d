// zsmalloc: a dense allocator for objects of up to a page, in size classes
// whose zspages span up to four pages; objects may straddle two pages and
// are reached through a handle that must be mapped before use.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct zs_pool;

// How a mapping is used: a write-only mapping of a straddling object
// skips the copy in, a read-only one the copy back.
enum zs_mapmode {
	ZS_MM_RW = 0,
	ZS_MM_RO = 1,
	ZS_MM_WO = 2,
};

extern "C" {
struct zs_pool *zs_create_pool(gfp_t flags);
void zs_destroy_pool(struct zs_pool *pool);
// The handle of a new object of size bytes, or 0.
unsigned long zs_malloc(struct zs_pool *pool, size_t size);
void zs_free(struct zs_pool *pool, unsigned long handle);
// Maps an object for this processor until zs_unmap_object; preemption
// stays off in between, and it may not be called in interrupt context.
void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm);
void zs_unmap_object(struct zs_pool *pool, unsigned long handle);
u64 zs_get_total_size_bytes(struct zs_pool *pool);
}
