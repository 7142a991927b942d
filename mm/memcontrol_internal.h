// What the memory controller's sources share among themselves: the charge
// path's inner steps, which the control files, the group OOM and the
// charge mover also use, and the state of a charge move, which the charge
// path reads.
#pragma once

#include <varno/memcontrol.h>
#include <varno/page_cgroup.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

// Reclaim passes a group's limit or soft limit asks for before it gives up.
inline constexpr int MEM_CGROUP_MAX_RECLAIM_LOOPS = 100;

// The one charge move in progress (moving a task's charges on attach).
struct move_charge_struct {
	spinlock_t lock; // guards from and to for readers outside the move
	struct mem_cgroup *from;
	struct mem_cgroup *to;
	unsigned long immigrate_flags;
	unsigned long precharge;
	unsigned long moved_charge;
	unsigned long moved_swap;
	struct task_struct *moving_task; // read without the lock
	wait_queue_head_t waitq; // chargers waiting for the move to end
};

extern "C" {
extern struct move_charge_struct mc;
extern struct mutex memcg_create_mutex;

int mem_cgroup_try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages, bool oom);
struct mem_cgroup *mem_cgroup_try_charge_mm(struct mm_struct *mm, gfp_t gfp_mask, unsigned int nr_pages, bool oom);
void __mem_cgroup_commit_charge(struct mem_cgroup *memcg, struct page *page, unsigned int nr_pages,
				enum charge_type ctype, bool lrucare);
void __mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages);
unsigned long long mem_cgroup_margin(struct mem_cgroup *memcg);
unsigned long mem_cgroup_reclaim(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned long flags);
void drain_all_stock_async(struct mem_cgroup *root_memcg);
void drain_all_stock_sync(struct mem_cgroup *root_memcg);
void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *page, bool anon, int nr_pages);
void mem_cgroup_swap_statistics(struct mem_cgroup *memcg, bool charge);
void memcg_check_events(struct mem_cgroup *memcg, struct page *page);
void mem_cgroup_start_move(struct mem_cgroup *memcg);
void mem_cgroup_end_move(struct mem_cgroup *memcg);
void mem_cgroup_invalidate_reclaim_iterators(struct mem_cgroup *memcg);
struct mem_cgroup_per_zone *mem_cgroup_zone_zoneinfo(struct mem_cgroup *memcg, int nid, int zid);

// Owned by the control files, the group OOM and the charge mover; the
// charge and uncharge paths call them.
void memcg_oom_recover(struct mem_cgroup *memcg);
void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap);
void mem_cgroup_update_tree(struct mem_cgroup *memcg, struct page *page);
void mem_cgroup_reparent_charges(struct mem_cgroup *memcg);
void mem_cgroup_remove_from_trees(struct mem_cgroup *memcg);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
}
