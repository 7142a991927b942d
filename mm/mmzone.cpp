// Walking nodes, zones and zone lists.
#include <varno/atomic.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/string.h>

extern "C" struct pglist_data *first_online_pgdat(void)
{
	return NODE_DATA(first_node(node_states[N_ONLINE]));
}

extern "C" struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	const int nid = next_node(pgdat->node_id, node_states[N_ONLINE]);
	if (nid >= MAX_NUMNODES)
		return nullptr;
	return NODE_DATA(nid);
}

extern "C" struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}

extern "C" int __next_node(int n, const nodemask_t *mask)
{
	return next_node(n, *mask);
}

static bool zref_in_nodemask(const struct zoneref *zref, const nodemask_t *nodes)
{
	return node_isset(zonelist_node_idx(zref), *nodes);
}

// With no node set the walk stops at the terminator, whose index is 0.
extern "C" struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
					       nodemask_t *nodes, struct zone **zone)
{
	if (!nodes) {
		while (zonelist_zone_idx(z) > highest_zoneidx)
			z++;
	} else {
		while (zonelist_zone_idx(z) > highest_zoneidx ||
		       (z->zone && !zref_in_nodemask(z, nodes)))
			z++;
	}
	*zone = zonelist_zone(z);
	return z;
}

extern "C" void lruvec_init(struct lruvec *lruvec)
{
	memset(static_cast<void *>(lruvec), 0, sizeof(struct lruvec));
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
}

extern "C" int page_cpupid_xchg_last(struct page *page, int cpupid)
{
	unsigned long old_flags = __atomic_load_n(&page->flags, __ATOMIC_RELAXED);
	unsigned long flags;
	do {
		flags = old_flags & ~(LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT);
		flags |= (static_cast<unsigned long>(cpupid) & LAST_CPUPID_MASK) << LAST_CPUPID_PGSHIFT;
	} while (!__atomic_compare_exchange_n(&page->flags, &old_flags, flags, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return static_cast<int>((old_flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}
