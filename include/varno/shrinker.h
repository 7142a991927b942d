// Shrinkers: caches that can give memory back register a pair of
// callbacks, one that counts what could be freed and one that frees up to
// a number of objects; reclaim and drop_caches call them.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/nodemask.h>
#include <varno/types.h>

struct shrink_control {
	gfp_t gfp_mask;
	// Objects to scan in this call.
	unsigned long nr_to_scan;
	// The node whose objects are wanted (node-aware shrinkers).
	int nid;
	// The nodes being reclaimed.
	nodemask_t nodes_to_scan;
};

// scan_objects' answer when it cannot make progress now.
inline constexpr unsigned long SHRINK_STOP = ~0UL;

struct shrinker {
	// Objects that could be freed; 0 when none.
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	// Frees up to sc->nr_to_scan objects: the number freed, or SHRINK_STOP.
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	// Cost of re-creating one object.
	int seeks;
	// Objects per scan call; 0 for the default.
	long batch;
	unsigned long flags;
	// Link in the registry.
	struct list_head list;
	// Work deferred from callers that could not scan, per node.
	atomic_long_t *nr_deferred;
};

inline constexpr int DEFAULT_SEEKS = 2;
// The shrinker counts and scans per memory node.
inline constexpr unsigned long SHRINKER_NUMA_AWARE = 1UL << 0;

extern "C" {
// 0 or -ENOMEM.
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
// Calls every shrinker for the nodes of shrinkctl in proportion to the
// pages scanned against the pages eligible; the number of objects freed.
unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
			  unsigned long lru_pages);
}
