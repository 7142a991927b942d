// What the slab allocator (slab.cpp) and its start-up, reaper and hotplug
// hooks (slab_bootstrap.cpp) share, and nothing the cache registry needs.
#pragma once

#include <varno/jiffies.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/slab_def.h>
#include <varno/smp.h>

constexpr unsigned int BOOT_CPUCACHE_ENTRIES = 1;
constexpr unsigned long REAPTIMEOUT_NODE = 4 * HZ;
constexpr int NUM_INIT_LISTS = 3;
constexpr int CACHE_CACHE = 0, SIZE_AC = 1, SIZE_NODE = 2;

// A one-entry array for the first caches, before kmalloc can make arrays.
struct arraycache_init {
	struct array_cache cache;
	void *entries[BOOT_CPUCACHE_ENTRIES];
};

// The first array of the class for arrays.
extern arraycache_init initarray_ac;
// The static node records of the first caches, NUM_INIT_LISTS sets of
// MAX_NUMNODES, until kmem_cache_init moves them into allocated memory.
extern struct kmem_cache_node init_kmem_cache_node[NUM_INIT_LISTS * MAX_NUMNODES];
// Set until the classes for arrays and node records exist: no cache keeps
// its freelist off the slab before then.
extern int slab_early_init;
// Whether node records get alien sets: not on a machine of one possible
// node, nor with "noaliencache".
extern int use_alien_caches;
// The node whose alien array this CPU's reaper drains on its next pass.
DECLARE_PER_CPU(int, slab_reap_node);

static inline struct array_cache *cpu_cache_get(struct kmem_cache *cachep)
{
	return cachep->array[raw_smp_processor_index()];
}

static inline struct kmem_cache_node *get_node(struct kmem_cache *cachep, int node)
{
	return cachep->node[node];
}

void kmem_cache_node_init(struct kmem_cache_node *parent);
// When a cache's node record is first due for a reaping pass.
unsigned long first_reap(const struct kmem_cache *cachep);
// Points the cache at the static node records from index on.
void set_up_node(struct kmem_cache *cachep, int index);
struct array_cache *alloc_arraycache(int node, unsigned int entries, unsigned int batchcount, gfp_t gfp);
// An alien set for the node's record: an array for every other online
// node, sized by the cache's limit; NULL when any allocation fails.
struct array_cache **alloc_alien_cache(int node, unsigned int limit, gfp_t gfp);
// Frees a set whose arrays were drained; NULL is ignored.
void free_alien_cache(struct array_cache **alien);
// Gives an alien array's objects to their node (its shared array first,
// then its slabs). The array's lock is held, interrupts are off.
void __drain_alien_cache(struct kmem_cache *cachep, struct array_cache *ac, int node);
// Drains every array of a set, each under its own lock.
void drain_alien_cache(struct kmem_cache *cachep, struct array_cache **alien);
// Returns the objects to their slabs; the node's list_lock is held.
void free_block(struct kmem_cache *cachep, void **objpp, unsigned int nr_objects, int node);
// Gives part of an array back to its slabs (all of it when force), or
// only clears its touched mark when it was used since the last pass.
void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac, bool force,
		 int node);
// Destroys up to tofree of the node's free slabs; returns how many.
int drain_freelist(struct kmem_cache *cache, struct kmem_cache_node *n, unsigned long tofree);
// Enough slabs to hold the node's free objects.
unsigned long slabs_tofree(struct kmem_cache *cachep, struct kmem_cache_node *n);
int cpu_array_node(unsigned int cpu);
// A node record's free_limit: room for a batch from each of the node's
// processors, and one slab more, before free slabs are given back.
unsigned int node_free_limit(const struct kmem_cache *cachep, int node);
// Frees a processor's array unless it is one of the static boot arrays.
void free_cpu_array(struct array_cache *ac);
// Gives the cache its arrays at the sizes its object size calls for.
int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp);
