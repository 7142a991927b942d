// WEAK FALLBACKS, to be removed when the memory controller's control files,
// group OOM, soft-limit reclaim, charge moving and pressure levels land
// beside the charging half: each does the least that keeps the charging
// half working (no events, no soft-limit tree, no reparenting beyond draining
// the stocks, no pressure state). The real definitions override them.
#include <varno/compiler.h>
#include <varno/memcontrol.h>
#include <varno/mmzone.h>
#include "internal.h"

#include "memcontrol_internal.h"

extern "C" {
__attribute__((weak)) void memcg_oom_recover(struct mem_cgroup *) {}
__attribute__((weak)) void __mem_cgroup_threshold(struct mem_cgroup *, bool) {}
__attribute__((weak)) void mem_cgroup_update_tree(struct mem_cgroup *, struct page *) {}
// No stock may keep naming a group that is freed.
__attribute__((weak)) void mem_cgroup_reparent_charges(struct mem_cgroup *memcg)
{
	drain_all_stock_sync(memcg);
}
__attribute__((weak)) void mem_cgroup_remove_from_trees(struct mem_cgroup *) {}
__attribute__((weak)) void vmpressure_init(struct vmpressure *) {}
__attribute__((weak)) void vmpressure_cleanup(struct vmpressure *) {}
__attribute__((weak)) unsigned long mem_cgroup_soft_limit_reclaim(struct zone *, int, gfp_t, unsigned long *)
{
	return 0;
}
__attribute__((weak)) int mem_cgroup_select_victim_node(struct mem_cgroup *)
{
	return numa_node_id();
}
}
