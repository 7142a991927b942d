// Kernel object allocation: general-purpose kmalloc and named object caches.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

// Cache creation flags.
enum : unsigned long {
	SLAB_HWCACHE_ALIGN = 0x2000UL,
	SLAB_CACHE_DMA = 0x4000UL,
	SLAB_RECLAIM_ACCOUNT = 0x20000UL,
	SLAB_PANIC = 0x40000UL,
	SLAB_DESTROY_BY_RCU = 0x80000UL,
	SLAB_MEM_SPREAD = 0x100000UL,
	SLAB_NOLEAKTRACE = 0x800000UL,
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
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
// kmalloc_order with the kmalloc event, whose allocated size is the pages'.
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
void kfree(const void *objp);
void kzfree(const void *objp);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
size_t ksize(const void *objp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void kvfree(const void *addr);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cachep);
void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags);
void *kmem_cache_alloc_node(struct kmem_cache *cachep, gfp_t flags, int node);
void *kmem_cache_alloc_trace(struct kmem_cache *cachep, gfp_t flags, size_t size);
void *kmem_cache_alloc_node_trace(struct kmem_cache *cachep, gfp_t flags, int node, size_t size);
void kmem_cache_free(struct kmem_cache *cachep, void *objp);
// Frees the cache's free slabs; 1 when slabs in use remain.
int kmem_cache_shrink(struct kmem_cache *cachep);
}

static inline void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags);
}

static inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags, node);
}

static inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags | GFP_ZERO, node);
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

#include <varno/stdarg.h>
extern "C" {
// A kmalloc'ed string formatted as by printf, or NULL.
char *kasprintf(gfp_t gfp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
}
