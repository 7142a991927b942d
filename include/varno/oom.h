// The out-of-memory killer as the page allocator calls it.
#pragma once

#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

extern "C" {
// Set while the killer must not run (suspend).
extern bool oom_killer_disabled;
// Counts one kill; the freezer compares counts across its walk.
void note_oom_kill(void);
int oom_kills_count(void);
// Claims the zones of a zonelist for one kill; 0 when another holds them.
// The end of a user fault that found no memory.
void pagefault_out_of_memory(void);
int try_set_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask);
void clear_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask);
void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, nodemask_t *mask, bool force);
// Blocks called when the out-of-memory path looks for memory to free.
struct notifier_block;
struct task_struct;
struct mem_cgroup;

// What narrowed the memory the failed allocation could use.
enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

// The scan's verdict on one thread.
enum oom_scan_t {
	OOM_SCAN_OK,       // score it
	OOM_SCAN_CONTINUE, // skip it
	OOM_SCAN_ABORT,    // a victim is already dying: kill nothing
	OOM_SCAN_SELECT,   // choose it outright
};

// The vm sysctls "panic_on_oom" (0 to 2), "oom_kill_allocating_task" and
// "oom_dump_tasks".
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// The first thread of p's group that still has an mm, returned with its
// task lock held; NULL when none has.
struct task_struct *find_lock_task_mm(struct task_struct *p);
enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long totalpages,
					const nodemask_t *nodemask, bool force_kill);
// Kills p or its biggest child with an mm of its own, and every process
// sharing the victim's mm; consumes the caller's reference on p.
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask, const char *message);
// Marks the calling process to be killed first should it run memory out
// (swapoff and unmerging, which may bring back more than fits), and
// clears the mark.
void set_current_oom_origin(void);
void clear_current_oom_origin(void);
// Panics when "panic_on_oom" asks for it in this constraint.
void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order, const nodemask_t *nodemask);
// Scores in thousandths of the adjustment scale.
inline constexpr int OOM_SCORE_ADJ_MIN = -1000;
inline constexpr int OOM_SCORE_ADJ_MAX = 1000;
// How much memory killing p would give back, as compared to totalpages.
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask,
			  unsigned long totalpages);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
}
