// Memory pressure levels of a memory control group: how hard reclaim works
// for the group, told to the eventfds registered on it.
#pragma once

#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct mem_cgroup;
struct eventfd_ctx;

enum vmpressure_levels {
	VMPRESSURE_LOW = 0,
	VMPRESSURE_MEDIUM = 1,
	VMPRESSURE_CRITICAL = 2,
	VMPRESSURE_NUM_LEVELS = 3,
};

// One per memory control group.
struct vmpressure {
	unsigned long scanned; // under sr_lock: pages scanned in this window
	unsigned long reclaimed; // under sr_lock: pages reclaimed in this window
	spinlock_t sr_lock;
	struct list_head events; // vmpressure_event.node; under events_lock
	struct mutex events_lock;
	struct work_struct work;
};

struct vmpressure_event {
	struct eventfd_ctx *efd;
	enum vmpressure_levels level;
	struct list_head node;
};
