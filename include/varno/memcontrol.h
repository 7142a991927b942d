// Memory control groups as reclaim sees them. The controller is off as
// built, so every entry point answers for the root group alone: the walk
// over groups yields none (reclaim then uses the zone's own lists), every
// address space belongs to the root, and the root's swappiness is the
// global one.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct mem_cgroup;
struct mm_struct;
struct page;
struct zone;
struct lruvec;

// Shares one walk over the groups among the reclaimers of one zone and
// priority.
struct mem_cgroup_reclaim_cookie {
	struct zone *zone;
	int priority;
	unsigned int generation;
};

extern "C" {
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg);
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);
void mem_cgroup_uncharge_start(void);
void mem_cgroup_uncharge_end(void);
void mem_cgroup_uncharge_cache_page(struct page *page);
}
