// Memory control groups: the smallest forms reclaim calls while the
// controller is off, each answering for the root group alone.
#include <varno/memcontrol.h>
#include <varno/mmzone.h>
#include <varno/swap.h>

#include "internal.h"

extern "C" {

// The controller is off: there is no group to walk, and the caller's
// single pass with none uses the zone's own lists.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *, struct mem_cgroup *, struct mem_cgroup_reclaim_cookie *)
{
	return nullptr;
}

void mem_cgroup_iter_break(struct mem_cgroup *, struct mem_cgroup *)
{
}

struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *)
{
	return &zone->lruvec;
}

int mem_cgroup_swappiness(struct mem_cgroup *)
{
	return vm_swappiness;
}

bool mm_match_cgroup(struct mm_struct *, struct mem_cgroup *)
{
	return true;
}

unsigned long mem_cgroup_soft_limit_reclaim(struct zone *, int, gfp_t, unsigned long *)
{
	return 0;
}

int mem_cgroup_select_victim_node(struct mem_cgroup *)
{
	return numa_node_id();
}

void mem_cgroup_uncharge_start(void)
{
}

void mem_cgroup_uncharge_end(void)
{
}

void mem_cgroup_uncharge_cache_page(struct page *)
{
}

} // extern "C"
