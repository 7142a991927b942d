// The records of the slab allocator: a cache, its per-CPU and shared
// object stacks and its per-node slab lists.
#pragma once

#include <varno/list.h>
#include <varno/reciprocal_div.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// A stack of free object pointers: per CPU, shared by a node's CPUs, or
// holding the objects of one remote node that this node's CPUs freed.
// The top is entry[avail - 1]; objects leave and return there.
struct array_cache {
	unsigned int avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int touched; // served an allocation since the last reap
	spinlock_t lock;      // alien arrays; a shared one is under its list_lock
	void *entry[0];
};

// Marks the batch field of shared and alien arrays, which never use it.
constexpr unsigned int BATCHCOUNT_UNUSED = 0xbaadf00d;

// Entries of each array of an alien set; one when the cache's limit is 1.
constexpr unsigned int ALIEN_ARRAY_ENTRIES = 12;

struct kmem_cache_node {
	spinlock_t list_lock; // guards everything below
	struct list_head slabs_partial;
	struct list_head slabs_full;
	struct list_head slabs_free;
	unsigned long free_objects; // in slabs, not counting those held in arrays
	unsigned int free_limit;
	unsigned int colour_next;
	struct array_cache *shared;
	// The alien set: per remote node, the objects of that node's slabs
	// freed on this node's CPUs, indexed by node (NULL for this node and
	// for nodes offline when the set was made). Installed under list_lock;
	// each array's own lock guards its entries, and is taken before the
	// remote node's list_lock when the array drains.
	struct array_cache **alien;
	unsigned long next_reap;
	int free_touched; // an allocation took a slab from slabs_free
};

typedef unsigned char freelist_idx_t;

struct kmem_cache {
	unsigned int batchcount;
	unsigned int limit;
	unsigned int shared;
	unsigned int size; // slot size of one object
	struct reciprocal_value reciprocal_buffer_size;
	unsigned int flags;
	unsigned int num; // objects per slab
	unsigned int gfporder;
	gfp_t allocflags;
	size_t colour;
	unsigned int colour_off;
	struct kmem_cache *freelist_cache;
	unsigned int freelist_size;
	void (*ctor)(void *obj);
	const char *name;
	struct list_head list; // in slab_caches, under slab_mutex
	int refcount;
	int object_size;
	int align;
	struct kmem_cache_node **node; // points into array at nr_cpu_ids
	// Per-CPU arrays of CPUs 0 .. nr_cpu_ids - 1, then the node records of
	// nodes 0 .. nr_node_ids - 1; a record holds only as many as those.
	struct array_cache *array[0];
};

// Internal: the freelist lives outside the slab.
constexpr unsigned long CFLGS_OFF_SLAB = 0x80000000UL;
// Internal: freed objects carry the free mark in their first word (set at
// creation for a cache without a constructor and without delayed slab
// release), so that the free path tests one bit.
constexpr unsigned long CFLGS_FREE_MARKS = 0x40000000UL;
// Internal: a cache whose objects carry no free mark keeps one bit per
// object, set while the object is free, in the last words of each slab
// block (room no object or colour offset of the cache ever reaches), so
// that the free path tests and sets one bit instead of searching.
constexpr unsigned long CFLGS_FREE_RECORD = 0x20000000UL;
