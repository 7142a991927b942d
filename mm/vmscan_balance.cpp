// How much of each LRU list one reclaim pass scans: anonymous against
// file pages by swappiness and by recent use, batches of 32, an early stop
// once the goal is met, and the inactive lists kept large enough. Then
// shrinking a zone over its memory groups, and the tests of whether a zone
// is still worth reclaiming.
#include <varno/blkdev.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmpressure.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

#include "vmscan_balance_rules.h"
#include "vmscan_internal.h"

using vmscan_rules::scan_balance;

namespace {

bool zone_stat_positive(const struct zone *zone, enum zone_stat_item item, unsigned long *out)
{
	const long value = atomic_long_read(&zone->vm_stat[item]);
	*out = value < 0 ? 0 : static_cast<unsigned long>(value);
	return value > 0;
}

unsigned long zone_stat(const struct zone *zone, enum zone_stat_item item)
{
	unsigned long value;
	zone_stat_positive(zone, item, &value);
	return value;
}

constexpr bool is_file_list(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
constexpr bool is_active_list(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

// Work on one list: an active list only when its inactive partner is low.
unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan, struct lruvec *lruvec,
			  struct scan_control *sc)
{
	if (is_active_list(lru)) {
		const bool low = is_file_list(lru) ? inactive_file_is_low(lruvec) : inactive_anon_is_low(lruvec);
		if (low)
			shrink_active_list(nr_to_scan, lruvec, sc, lru);
		return 0;
	}
	return shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
}

// The counts of the four evictable lists for this pass.
void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long nr[4])
{
	struct zone *zone = lruvec->zone;
	const bool force_scan = (current_is_kswapd() && !zone_reclaimable(zone)) || !global_reclaim(sc);
	const unsigned long anon = get_lru_size(lruvec, LRU_ACTIVE_ANON) + get_lru_size(lruvec, LRU_INACTIVE_ANON);
	const unsigned long file = get_lru_size(lruvec, LRU_ACTIVE_FILE) + get_lru_size(lruvec, LRU_INACTIVE_FILE);

	vmscan_rules::balance_inputs in = {};
	in.may_swap = sc->may_swap != 0;
	in.nr_swap_pages = get_nr_swap_pages();
	in.cgroup_reclaim = !global_reclaim(sc);
	in.swappiness = sc->swappiness;
	in.priority = sc->priority;
	in.anon = anon;
	in.file = file;
	in.zone_free = zone_stat(zone, NR_FREE_PAGES);
	in.zone_high_wmark = zone->watermark[WMARK_HIGH];
	in.inactive_file_is_low = inactive_file_is_low(lruvec) != 0;
	const scan_balance balance = vmscan_rules::choose_scan_balance(in);

	vmscan_rules::scan_fraction fraction = {{0, 0}, 1};
	if (balance == scan_balance::SCAN_FRACT) {
		struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
		SpinLockIrqGuard guard(zone->lru_lock);
		vmscan_rules::decay_reclaim_stat(reclaim_stat->recent_scanned[0], reclaim_stat->recent_rotated[0], anon);
		vmscan_rules::decay_reclaim_stat(reclaim_stat->recent_scanned[1], reclaim_stat->recent_rotated[1], file);
		fraction = vmscan_rules::fraction_by_use(sc->swappiness, reclaim_stat->recent_scanned,
							 reclaim_stat->recent_rotated);
	}

	for (int pass = 0; pass < 2; pass++) {
		bool some_scanned = false;
		for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++) {
			const unsigned long size = get_lru_size(lruvec, static_cast<enum lru_list>(lru));
			nr[lru] = vmscan_rules::list_scan_count(size, sc->priority, pass == 1, force_scan, balance,
								fraction, is_file_list(lru));
			some_scanned |= nr[lru] != 0;
		}
		if (some_scanned)
			break;
	}
}

// Reclaim for a higher order goes on while compaction still wants free
// pages to work with.
bool in_reclaim_compaction(const struct scan_control *sc)
{
	return sc->order && (sc->order > PAGE_ALLOC_COSTLY_ORDER || sc->priority < DEF_PRIORITY - 2);
}

bool should_continue_reclaim(struct zone *zone, unsigned long nr_reclaimed, unsigned long nr_scanned,
			     struct scan_control *sc)
{
	if (!in_reclaim_compaction(sc))
		return false;
	if (sc->gfp_mask & GFP_REPEAT) {
		if (!nr_reclaimed && !nr_scanned)
			return false;
	} else if (!nr_reclaimed) {
		return false;
	}
	const unsigned long pages_for_compaction = 2UL << sc->order;
	unsigned long inactive_lru_pages = zone_stat(zone, NR_INACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		inactive_lru_pages += zone_stat(zone, NR_INACTIVE_ANON);
	if (sc->nr_reclaimed < pages_for_compaction && inactive_lru_pages > pages_for_compaction)
		return true;
	switch (compaction_suitable(zone, sc->order)) {
	case COMPACT_PARTIAL:
	case COMPACT_CONTINUE:
		return false;
	default:
		return true;
	}
}

} // namespace

extern "C" {

unsigned long get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
	if (!mem_cgroup_disabled())
		return mem_cgroup_get_lru_size(lruvec, lru);
	return zone_stat(lruvec->zone, static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + lru));
}

int inactive_anon_is_low(struct lruvec *lruvec)
{
	// Without swap, deactivating anonymous pages gains nothing.
	if (!total_swap_pages)
		return 0;
	if (!mem_cgroup_disabled())
		return mem_cgroup_inactive_anon_is_low(lruvec);
	struct zone *zone = lruvec->zone;
	const unsigned long inactive = zone_stat(zone, NR_INACTIVE_ANON);
	const unsigned long active = zone_stat(zone, NR_ACTIVE_ANON);
	return inactive * zone->inactive_ratio < active;
}

int inactive_file_is_low(struct lruvec *lruvec)
{
	return get_lru_size(lruvec, LRU_INACTIVE_FILE) < get_lru_size(lruvec, LRU_ACTIVE_FILE);
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	// Summed as the counters are kept: a signed 32-bit total.
	int nr = static_cast<int>(zone_stat(zone, NR_ACTIVE_FILE) + zone_stat(zone, NR_INACTIVE_FILE));
	if (get_nr_swap_pages() > 0)
		nr += static_cast<int>(zone_stat(zone, NR_ACTIVE_ANON) + zone_stat(zone, NR_INACTIVE_ANON));
	return static_cast<unsigned long>(nr);
}

bool zone_reclaimable(struct zone *zone)
{
	return vmscan_rules::zone_reclaimable_by_scans(zone->pages_scanned, zone_reclaimable_pages(zone));
}

void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
	unsigned long nr[vmscan_rules::NR_EVICTABLE_LISTS];
	unsigned long targets[vmscan_rules::NR_EVICTABLE_LISTS];
	unsigned long nr_reclaimed = 0;
	const unsigned long nr_to_reclaim = sc->nr_to_reclaim;

	get_scan_count(lruvec, sc, nr);
	for (int i = 0; i < vmscan_rules::NR_EVICTABLE_LISTS; i++)
		targets[i] = nr[i];

	// A direct reclaimer's first pass scans all it was given: stopping
	// at the goal would let the lists age unevenly.
	bool scan_adjusted = global_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;

	struct blk_plug plug;
	blk_start_plug(&plug);
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++) {
			if (!nr[lru])
				continue;
			const unsigned long nr_to_scan = nr[lru] < SWAP_CLUSTER_MAX ? nr[lru] : SWAP_CLUSTER_MAX;
			nr[lru] -= nr_to_scan;
			nr_reclaimed += shrink_list(static_cast<enum lru_list>(lru), nr_to_scan, lruvec, sc);
		}
		if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
			continue;
		if (!vmscan_rules::proportional_cut(nr, targets))
			break;
		scan_adjusted = true;
	}
	blk_finish_plug(&plug);
	sc->nr_reclaimed += nr_reclaimed;

	// Keep enough anonymous pages inactive for the next pass, even when
	// no anonymous page was to be scanned now.
	if (inactive_anon_is_low(lruvec))
		shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
	throttle_vm_writeout(sc->gfp_mask);
}

void shrink_zone(struct zone *zone, struct scan_control *sc)
{
	unsigned long nr_reclaimed, nr_scanned;
	do {
		struct mem_cgroup *root = sc->target_mem_cgroup;
		struct mem_cgroup_reclaim_cookie reclaim = {zone, sc->priority, 0};
		nr_reclaimed = sc->nr_reclaimed;
		nr_scanned = sc->nr_scanned;

		// With the controller off the walk yields no group, and the one
		// pass below works on the zone's own lists.
		struct mem_cgroup *memcg = mem_cgroup_iter(root, nullptr, &reclaim);
		do {
			struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);
			sc->swappiness = mem_cgroup_swappiness(memcg);
			shrink_lruvec(lruvec, sc);
			if (!global_reclaim(sc) && sc->nr_reclaimed >= sc->nr_to_reclaim) {
				mem_cgroup_iter_break(root, memcg);
				break;
			}
			if (!memcg)
				break;
			memcg = mem_cgroup_iter(root, memcg, &reclaim);
		} while (memcg);
		vmpressure(sc->gfp_mask, sc->target_mem_cgroup, sc->nr_scanned - nr_scanned,
			   sc->nr_reclaimed - nr_reclaimed);
	} while (should_continue_reclaim(zone, sc->nr_reclaimed - nr_reclaimed, sc->nr_scanned - nr_scanned, sc));
}

} // extern "C"
