// Page reclaim. Present form: page-cache pages wait on the LRU lists, but
// the scan that would take pages back from those lists is not built (nor
// swap, which anonymous pages would need), so nothing is reclaimed: the
// background reclaimer is not woken, direct reclaim makes no progress and
// zone reclaim scans nothing. The allocation path treats these answers as
// "no progress".
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/swap.h>

extern "C" {

void wakeup_kswapd(struct zone *, int, enum zone_type)
{
}

unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *)
{
	return 0;
}

// Not scanned.
int zone_reclaim(struct zone *, gfp_t, unsigned int)
{
	return -2;
}

bool zone_reclaimable(struct zone *)
{
	return false;
}

}

// ---- Shrinkers ----
// The registry of caches that can give memory back. Present form: one
// pass per call over every registered shrinker, scanning in proportion to
// the pages scanned against the pages eligible; no deferral between calls.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/rwsem.h>
#include <varno/shrinker.h>

static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

extern "C" int register_shrinker(struct shrinker *shrinker)
{
	shrinker->nr_deferred = nullptr;
	down_write(&shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	up_write(&shrinker_rwsem);
	return 0;
}
EXPORT_SYMBOL(register_shrinker);

extern "C" void unregister_shrinker(struct shrinker *shrinker)
{
	down_write(&shrinker_rwsem);
	list_del(&shrinker->list);
	up_write(&shrinker_rwsem);
}
EXPORT_SYMBOL(unregister_shrinker);

static unsigned long shrink_one(struct shrinker *shrinker, struct shrink_control *sc,
				unsigned long nr_pages_scanned, unsigned long lru_pages)
{
	unsigned long freeable = shrinker->count_objects(shrinker, sc);
	if (!freeable)
		return 0;
	unsigned long long delta = (4ULL * nr_pages_scanned) / static_cast<unsigned>(shrinker->seeks ? shrinker->seeks : 1);
	delta *= freeable;
	delta /= lru_pages + 1;
	unsigned long total_scan = static_cast<unsigned long>(delta);
	if (total_scan > freeable * 2)
		total_scan = freeable * 2;
	unsigned long batch_size = shrinker->batch ? static_cast<unsigned long>(shrinker->batch) : 128;
	unsigned long freed = 0;
	while (total_scan >= batch_size || total_scan >= freeable) {
		unsigned long nr_to_scan = total_scan < batch_size ? total_scan : batch_size;
		if (!nr_to_scan)
			break;
		sc->nr_to_scan = nr_to_scan;
		unsigned long ret = shrinker->scan_objects(shrinker, sc);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		total_scan -= nr_to_scan;
	}
	return freed;
}

extern "C" unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
				     unsigned long lru_pages)
{
	unsigned long freed = 0;
	if (nr_pages_scanned == 0)
		nr_pages_scanned = 32;
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;
	struct shrinker *shrinker;
	list_for_each_entry(shrinker, &shrinker_list, list) {
		shrinkctl->nid = 0;
		freed += shrink_one(shrinker, shrinkctl, nr_pages_scanned, lru_pages);
	}
	up_read(&shrinker_rwsem);
	return freed;
}
