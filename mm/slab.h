// Shared by the slab allocator and its registry: the bootstrap state, the
// cache list and the kmalloc classes.
#pragma once

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/slab_def.h>

enum slab_state_t {
	DOWN,               // nothing exists
	PARTIAL,            // the cache of caches exists
	PARTIAL_ARRAYCACHE, // the class for arrays exists
	PARTIAL_NODE,       // the class for node records exists
	UP,                 // every kmalloc class exists
	FULL,               // arrays at their final sizes
};

// Largest kmalloc class: 4 MiB, index 22.
constexpr int KMALLOC_SHIFT_HIGH = 22;
constexpr size_t KMALLOC_MAX_SIZE = size_t{1} << KMALLOC_SHIFT_HIGH;
constexpr int KMALLOC_MIN_SHIFT = 5;

// Slab objects are at least this aligned.
constexpr unsigned int ARCH_SLAB_MINALIGN = 8;

extern "C" {
extern enum slab_state_t slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];
extern int slab_max_order;
// Some slab was built from emergency-reserve pages since the last check
// found none.
extern bool pfmemalloc_active;

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
// The boot processor's cache-line size.
unsigned int boot_cpu_cache_line(void);
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
size_t cache_record_size(void);

int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags);
int __kmem_cache_shutdown(struct kmem_cache *cachep);
int __kmem_cache_shrink(struct kmem_cache *cachep);
int __do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp);

// One cache's figures for /proc/slabinfo.
struct slabinfo {
	unsigned long active_objs;
	unsigned long num_objs;
	unsigned long active_slabs;
	unsigned long num_slabs;
	unsigned long shared_avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int shared;
	unsigned int objects_per_slab;
	unsigned int cache_order;
};
void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo);
void *slab_alloc(struct kmem_cache *cachep, gfp_t flags);
void slab_free(struct kmem_cache *cachep, void *objp);
// An object of the cache without a trace event: for the interfaces that
// emit their own.
void *slab_alloc_on_node(struct kmem_cache *cachep, gfp_t flags, int nodeid);
// The cache that owns a slab object, or NULL (with a report) when objp is
// no object of any slab.
struct kmem_cache *slab_object_cache(const void *objp);
}

// Class index for 1 to 192 bytes, looked up at (size - 1) / 8.
extern s8 size_index[24];

// The class of a size from 1 to KMALLOC_MAX_SIZE.
static __always_inline struct kmem_cache *kmalloc_class_in_range(size_t size, gfp_t flags)
{
	const unsigned int index = size <= 192 ? static_cast<u8>(size_index[(size - 1) / 8])
					       : static_cast<unsigned int>(fls_long(size - 1));
	if (flags & GFP_DMA)
		return kmalloc_dma_caches[index];
	return kmalloc_caches[index];
}

// Whether size is 0 or above the largest class, in one test: 0 wraps.
static __always_inline bool kmalloc_size_outside(size_t size) { return size - 1 >= KMALLOC_MAX_SIZE; }

// kmalloc_class for the sizes kmalloc_size_outside gives: NULL above the
// largest class, ZERO_SIZE_PTR for 0.
static inline struct kmem_cache *kmalloc_class_outside(size_t size, gfp_t flags)
{
	if (!size)
		return static_cast<struct kmem_cache *>(ZERO_SIZE_PTR);
	WARN_ON_ONCE(!(flags & GFP_NOWARN));
	return nullptr;
}

// The kmalloc class of a request: NULL above the largest class (with a
// warning unless GFP_NOWARN), ZERO_SIZE_PTR for 0 bytes. kmalloc_slab
// for other files.
static __always_inline struct kmem_cache *kmalloc_class(size_t size, gfp_t flags)
{
	if (kmalloc_size_outside(size))
		return kmalloc_class_outside(size, flags);
	return kmalloc_class_in_range(size, flags);
}

// Chooses the order of the cache's slabs, setting cachep->num and
// cachep->gfporder: the first that holds an object and wastes at most an
// eighth of the slab, or slab_max_order (a reclaimable cache takes the
// first that holds one). Returns the bytes a slab leaves over
// (slab_geometry.cpp).
size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, size_t align, unsigned long flags);
