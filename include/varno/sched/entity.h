// The scheduling entities embedded in every task: the fair class's and the
// real-time class's, with the weight and load-average records they carry.
#pragma once

#include <varno/hrtimer.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/types.h>

// A weight and its cached inverse 2^32 / weight (0: not yet computed).
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

// A decaying average of runnable time, in units of 1024 ns; see
// kernel/sched/load_avg.cpp.
struct sched_avg {
	u32 runnable_avg_sum;
	u32 runnable_avg_period;
	u64 last_runnable_update;
	// Positive: the entity sleeps on its queue, and this is the queue's
	// decay_counter when it went to sleep; negative: it migrated while
	// asleep, already decayed by minus this many periods; 0: in step.
	s64 decay_count;
	unsigned long load_avg_contrib;
};

struct cfs_rq;

// A fair-class entity: a task, or a group of tasks on one processor.
struct sched_entity {
	struct load_weight load;
	// In the timeline of cfs_rq while queued and not its curr.
	struct rb_node run_node;
	// Link in the run queue's cfs_tasks while queued (tasks only).
	struct list_head group_node;
	unsigned int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	// Absolute while queued or asleep on its queue; relative to the
	// queue's min_vruntime while moving between queues.
	u64 vruntime;
	u64 prev_sum_exec_runtime;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	// The queue the entity is, or will be, queued on.
	struct cfs_rq *cfs_rq;
	// The queue a group entity owns; NULL for a task.
	struct cfs_rq *my_q;
	struct sched_avg avg;
};

// A real-time class entity.
struct sched_rt_entity {
	// Link in the list of its priority level; empty while not queued.
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	// Round-robin ticks left.
	unsigned int time_slice;
	struct sched_rt_entity *back;
};

// A deadline class entity: a constant-bandwidth server giving the task
// dl_runtime of every dl_period, each instance due dl_deadline after it
// starts. Times are nanoseconds of the run queue's clock; every field is
// guarded by the task's run-queue lock.
struct sched_dl_entity {
	// In its queue's deadline tree; cleared (pointing to itself) otherwise.
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	// dl_runtime / dl_period in 20-bit fixed point: what admission charged.
	u64 dl_bw;
	// Left of this instance; goes negative by the overrun.
	s64 runtime;
	// Absolute deadline of this instance.
	u64 deadline;
	unsigned int flags;
	// Budget spent, replenishment timer pending.
	int dl_throttled;
	// New parameters or instance: a fresh deadline at the next enqueue.
	int dl_new;
	// Priority-inheritance boost into the class.
	int dl_boosted;
	int dl_yielded;
	// Gives the next budget at the deadline.
	struct hrtimer dl_timer;
};
