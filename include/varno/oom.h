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
// Scores in thousandths of the adjustment scale.
inline constexpr int OOM_SCORE_ADJ_MIN = -1000;
inline constexpr int OOM_SCORE_ADJ_MAX = 1000;
// How much memory killing p would give back, as compared to totalpages.
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask,
			  unsigned long totalpages);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
}
