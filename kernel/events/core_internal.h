// Internals of the event core shared by its files: core.cpp (the registry,
// contexts, scheduling, enabling and reading), core_cgroup.cpp (cgroup
// monitoring and the controller), core_task.cpp (the task's life),
// event_file.cpp (the event file and the system call) and pmu_bus.cpp (the
// "event_source" bus). Nothing outside them includes it.
#pragma once
#include <varno/cgroup.h>
#include <varno/hrtimer.h>
#include <varno/idr.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/spinlock.h>
#include "internal.h"


// The registered event sources, in registration order, under pmus_lock;
// named ones also by type in pmu_idr.
extern struct list_head pmus;
extern struct mutex pmus_lock;
extern struct idr pmu_idr;

// Cgroup events bound to each processor.
DECLARE_PER_CPU(atomic_t, perf_cgroup_events);
// Modes of perf_cgroup_switch.
inline constexpr int PERF_CGROUP_SWIN = 2;
inline constexpr int PERF_CGROUP_SWOUT = 1;

// The controller's state of one cgroup: per processor, the time its tasks
// ran there while monitored, and the clock at the last update.
struct perf_cgroup_info {
	u64 time;
	u64 timestamp;
};

struct perf_cgroup {
	struct cgroup_subsys_state css;
	struct perf_cgroup_info *info; // per processor
};

// Locks of the processor context and the current task context, taken in
// that order with interrupts already off.
class PerfCtxLock {
public:
	[[nodiscard]] PerfCtxLock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
		: cpuctx_(cpuctx), ctx_(ctx)
	{
		raw_spin_lock(&cpuctx_->ctx.lock); // this guard's own lock
		if (ctx_)
			raw_spin_lock(&ctx_->lock); // released by the destructor
	}
	~PerfCtxLock()
	{
		if (ctx_)
			raw_spin_unlock(&ctx_->lock);
		raw_spin_unlock(&cpuctx_->ctx.lock);
	}
	// The task context locked changes (install into a task that had no
	// scheduled context).
	void switch_task_ctx(struct perf_event_context *ctx)
	{
		if (ctx_)
			raw_spin_unlock(&ctx_->lock);
		ctx_ = ctx;
		raw_spin_lock(&ctx_->lock); // released by the destructor
	}
	PerfCtxLock(const PerfCtxLock &) = delete;
	PerfCtxLock &operator=(const PerfCtxLock &) = delete;

private:
	struct perf_cpu_context *cpuctx_;
	struct perf_event_context *ctx_;
};

void account_event(struct perf_event *event);
void add_event_to_ctx(struct perf_event *event, struct perf_event_context *ctx);
struct perf_event_context *alloc_perf_context(struct pmu *pmu, struct task_struct *task);
struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, int cpu);
struct perf_cpu_context *find_pmu_context(int ctxn);
void __free_event(struct perf_event *event);
void free_event(struct perf_event *event);
struct perf_cpu_context *__get_cpu_context(struct perf_event_context *ctx);
void get_ctx(struct perf_event_context *ctx);
bool is_cgroup_event(const struct perf_event *event);
bool is_sampling_event(const struct perf_event *event);
void list_del_event(struct perf_event *event, struct perf_event_context *ctx);
int perf_cgroup_connect(int fd, struct perf_event *event, struct perf_event *group_leader);
void perf_cgroup_defer_enabled(struct perf_event *event);
struct perf_cgroup *perf_cgroup_from_task(struct task_struct *task);
void perf_cgroup_mark_enabled(struct perf_event *event);
void perf_cgroup_set_timestamp(struct task_struct *task, struct perf_event_context *ctx);
void perf_cgroup_switch(struct task_struct *task, int mode);
// Puts a task context on this processor for its task, behind the processor
// context's pinned groups; interrupts off.
void perf_event_context_sched_in(struct perf_event_context *ctx, struct task_struct *task);
enum hrtimer_restart perf_cpu_hrtimer_handler(struct hrtimer *hr);
void perf_detach_cgroup(struct perf_event *event);
struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
					   struct perf_event *group_leader, struct perf_event *parent_event,
					   perf_overflow_handler_t overflow_handler, void *context);
void __perf_event_init_context(struct perf_event_context *ctx);
void __perf_event_mark_enabled(struct perf_event *event);
u64 perf_event_read(struct perf_event *event);
void perf_event_sched_in(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx,
				struct task_struct *task);
u64 perf_event_time(struct perf_event *event);
void perf_group_detach(struct perf_event *event);
int perf_init_event(struct perf_event *event);
void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu);
struct perf_event_context *perf_lock_task_context(struct task_struct *task, int ctxn,
							  unsigned long *flags);
void perf_pmu_cancel_txn(struct pmu *pmu);
int perf_pmu_commit_txn(struct pmu *pmu);
int perf_pmu_nop_int(struct pmu *);
void perf_pmu_nop_void(struct pmu *);
void perf_pmu_start_txn(struct pmu *pmu);
void perf_remove_from_context(struct perf_event *event, bool detach_group);
void perf_unpin_context(struct perf_event_context *ctx);
void put_ctx(struct perf_event_context *ctx);
void put_event(struct perf_event *event);
void task_ctx_sched_out(struct perf_event_context *ctx);
int task_function_call(struct task_struct *p, int (*func)(void *info), void *info);
struct perf_event_context *unclone_ctx(struct perf_event_context *ctx);
void update_cgrp_time_from_cpuctx(struct perf_cpu_context *cpuctx);
void update_cgrp_time_from_event(struct perf_event *event);
void update_context_time(struct perf_event_context *ctx);
void update_event_times(struct perf_event *event);
void update_group_times(struct perf_event *leader);
