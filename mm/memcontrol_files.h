// What the memory controller's control files, group OOM, pressure levels
// and charge mover share among their sources.
#pragma once

#include <varno/cgroup.h>
#include <varno/memcontrol.h>
#include <varno/spinlock.h>

struct page;
struct page_cgroup;
struct seq_file;
struct task_struct;

// Every group of a hierarchy, the root first; leaving early needs
// mem_cgroup_iter_break.
#define for_each_mem_cgroup_tree(iter, root) \
	for ((iter) = mem_cgroup_iter((root), nullptr, nullptr); (iter); (iter) = mem_cgroup_iter((root), (iter), nullptr))

extern "C" {
// The names of the statistics and LRU lists as the statistics file and the
// OOM report print them.
extern const char *const mem_cgroup_stat_names[MEM_CGROUP_STAT_NSTATS];
extern const char *const mem_cgroup_lru_names[NR_LRU_LISTS];
// Guards every group's oom_lock and oom_notify list.
extern spinlock_t memcg_oom_lock;
extern struct cftype mem_cgroup_files[];
extern struct cftype memsw_cgroup_files[];

// Usage in bytes of memory, or memory plus swap.
u64 mem_cgroup_usage(struct mem_cgroup *memcg, bool swap);
// The group's limit as the OOM killer measures its tasks, in bytes.
u64 mem_cgroup_get_limit(struct mem_cgroup *memcg);
// Unlinks a group's registered events, queueing the removal of each.
void mem_cgroup_detach_events(struct mem_cgroup *memcg);
void mem_cgroup_soft_limit_tree_init(void);
void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg);
// Moving a task's charges into the group it joins.
int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_move_task(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
int mem_cgroup_move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
			    struct mem_cgroup *from, struct mem_cgroup *to);
}
