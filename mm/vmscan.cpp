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
#include <varno/vm_sysctl.h>

extern "C" {

int vm_swappiness = 60;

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
// The registry of caches that can give memory back. Each call presses on
// every cache in proportion to the pages scanned against the pages
// eligible; work a shrinker could not do (it answered SHRINK_STOP) is
// deferred to the next caller, per node for node-aware shrinkers.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/vmstat.h>

#include "shrinker_rules.h"

// shrinker_rwsem guards shrinker_list. Reclaim only tries it for reading,
// so it never waits behind a registration that itself allocates.
static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

// Holds shrinker_rwsem for reading if it could be had without waiting.
class ShrinkerListTryRead {
public:
	[[nodiscard]] ShrinkerListTryRead() : held_(down_read_trylock(&shrinker_rwsem)) {}
	~ShrinkerListTryRead()
	{
		if (held_)
			up_read(&shrinker_rwsem);
	}
	ShrinkerListTryRead(const ShrinkerListTryRead &) = delete;
	ShrinkerListTryRead &operator=(const ShrinkerListTryRead &) = delete;
	explicit operator bool() const { return held_; }

private:
	bool held_;
};

static bool shrinker_numa_aware(const struct shrinker *shrinker)
{
	return shrinker->flags & SHRINKER_NUMA_AWARE;
}

extern "C" int register_shrinker(struct shrinker *shrinker)
{
	// With one node, per-node work is the work.
	if (nr_node_ids == 1)
		shrinker->flags &= ~SHRINKER_NUMA_AWARE;
	const size_t slots = shrinker_numa_aware(shrinker) ? static_cast<size_t>(nr_node_ids) : 1;
	shrinker->nr_deferred = static_cast<atomic_long_t *>(kcalloc(slots, sizeof(atomic_long_t), GFP_KERNEL));
	if (!shrinker->nr_deferred) {
		// Off every list, so that unregistering it still does no harm.
		INIT_LIST_HEAD(&shrinker->list);
		return -ENOMEM;
	}
	WriteSemGuard guard(shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	return 0;
}
EXPORT_SYMBOL(register_shrinker);

extern "C" void unregister_shrinker(struct shrinker *shrinker)
{
	// A shrinker whose registration failed is on no list.
	if (!shrinker->nr_deferred)
		return;
	{
		WriteSemGuard guard(shrinker_rwsem);
		list_del(&shrinker->list);
	}
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}
EXPORT_SYMBOL(unregister_shrinker);

static unsigned long shrink_slab_node(struct shrink_control *shrinkctl, struct shrinker *shrinker,
				      unsigned long nr_pages_scanned, unsigned long lru_pages)
{
	const int nid = shrinker_numa_aware(shrinker) ? shrinkctl->nid : 0;
	const unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);
	if (!freeable)
		return 0;
	// Taken over whole, so that concurrent callers do not repeat it.
	const long deferred = atomic_long_xchg(&shrinker->nr_deferred[nid], 0);
	const shrinker_rules::scan_plan plan =
		shrinker_rules::plan_scan(deferred, nr_pages_scanned, shrinker->seeks, freeable, lru_pages);
	if (plan.negative)
		pr_err("shrink_slab: %pF negative objects to delete nr=%ld\n", shrinker->scan_objects,
		       deferred + static_cast<long>(plan.delta));
	const shrinker_rules::scan_result result = shrinker_rules::run_batches(
		plan.total_scan, static_cast<unsigned long>(shrinker->batch), freeable,
		[&](unsigned long n) {
			shrinkctl->nr_to_scan = n;
			return shrinker->scan_objects(shrinker, shrinkctl);
		},
		[](unsigned long n) {
			count_vm_events(SLABS_SCANNED, n);
			cond_resched();
		});
	if (result.left > 0)
		atomic_long_add(result.left, &shrinker->nr_deferred[nid]);
	return result.freed;
}

extern "C" unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
				     unsigned long lru_pages)
{
	unsigned long freed = 0;
	if (nr_pages_scanned == 0)
		nr_pages_scanned = 32;
	// A shrinker is being added or removed: report progress and let the
	// caller come back rather than wait.
	{
		ShrinkerListTryRead reading;
		if (!reading)
			return 1;
		struct shrinker *shrinker;
		list_for_each_entry(shrinker, &shrinker_list, list) {
			if (!shrinker_numa_aware(shrinker)) {
				shrinkctl->nid = 0;
				freed += shrink_slab_node(shrinkctl, shrinker, nr_pages_scanned, lru_pages);
				continue;
			}
			int nid;
			for_each_node_mask(nid, shrinkctl->nodes_to_scan) {
				if (!node_online(nid))
					continue;
				shrinkctl->nid = nid;
				freed += shrink_slab_node(shrinkctl, shrinker, nr_pages_scanned, lru_pages);
			}
		}
	}
	cond_resched();
	return freed;
}
