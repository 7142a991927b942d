// Memory pressure notification: how hard reclaim works for a memory
// control group, told to user space as "low", "medium" or "critical"
// through eventfds registered on the group's memory.pressure_level.
#pragma once

#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/memcontrol_files_rules.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct eventfd_ctx;
struct mem_cgroup;

// One group's pressure state.
struct vmpressure {
	unsigned long scanned; // pages scanned in the current window
	unsigned long reclaimed; // pages reclaimed in the current window
	spinlock_t sr_lock; // guards the two counts
	struct list_head events; // vmpressure_event.node
	struct mutex events_lock;
	struct work_struct work; // vmpressure_work_fn
};

struct vmpressure_event {
	struct eventfd_ctx *efd;
	enum vmpressure_levels level;
	struct list_head node;
};

extern "C" {
// Accounts one reclaim pass for a group (none: the root group).
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned, unsigned long reclaimed);
// Reports that reclaim reached a priority; at or below the critical one a
// window with nothing reclaimed is accounted.
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
// The level of a window.
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);

// The group's pressure state (none: the root's), and back.
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);
}
