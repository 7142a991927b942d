// Kernel object allocation: general-purpose kmalloc and named object caches.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

// Cache creation flags.
enum : unsigned long {
	SLAB_HWCACHE_ALIGN = 0x2000UL,
	SLAB_RECLAIM_ACCOUNT = 0x20000UL,
	SLAB_PANIC = 0x40000UL,
	SLAB_DESTROY_BY_RCU = 0x80000UL,
};

// Every kmalloc object is at least this aligned.
constexpr size_t ARCH_KMALLOC_MINALIGN = 16;

// What a zero-byte allocation returns: not NULL, so that callers can tell
// it from a failure, yet faulting on any access. kfree and ksize accept it.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
static inline bool ZERO_OR_NULL_PTR(const void *p)
{
	return reinterpret_cast<uintptr_t>(p) <= 16;
}

struct kmem_cache;

extern "C" {
// True once kmem_cache_init has run: values may be allocated instead of
// pointing into start-up data.
bool slab_is_available(void);

void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void kfree(const void *objp);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
size_t ksize(const void *objp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cachep);
void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cachep, void *objp);
}

static inline void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags);
}

static inline void *kzalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags | GFP_ZERO);
}

static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > static_cast<size_t>(-1) / size)
		return nullptr;
	return __kmalloc(n * size, flags | GFP_ZERO);
}

static inline void *kmem_cache_zalloc(struct kmem_cache *cachep, gfp_t flags)
{
	return kmem_cache_alloc(cachep, flags | GFP_ZERO);
}
