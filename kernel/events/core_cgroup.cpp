// Performance events of a control group: cgroup monitoring of events on
// a processor, and the "perf_event" controller.
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/device.h>
#include <varno/kstrtox.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <varno/sysctl.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/hw_breakpoint.h>
#include "core_internal.h"

// ---- Cgroup monitoring -------------------------------------------------------------


// Cgroup events bound to each processor: the context-switch hook switches
// cgroups only where some exist.
DEFINE_PER_CPU(atomic_t, perf_cgroup_events);

// Modes of perf_cgroup_switch.

bool is_cgroup_event(const struct perf_event *event)
{
	return event->cgrp != nullptr;
}

constexpr auto perf_cgroup_from_css = css_container<struct perf_cgroup>;

// Called under RCU (or with the task pinned to its cgroup).
struct perf_cgroup *perf_cgroup_from_task(struct task_struct *task)
{
	return task_css_container<struct perf_cgroup, perf_event_cgrp_id>(task);
}

// Whether the cgroup running on this processor is the event's or below it.
static bool perf_cgroup_match(struct perf_event *event)
{
	if (!is_cgroup_event(event))
		return true;
	struct perf_cpu_context *cpuctx = __get_cpu_context(event->ctx);
	if (!cpuctx->cgrp)
		return false;
	return cgroup_is_descendant(cpuctx->cgrp->css.cgroup, event->cgrp->css.cgroup);
}

static void __update_cgrp_time(struct perf_cgroup *cgrp)
{
	struct perf_cgroup_info *info = this_cpu_ptr(cgrp->info);
	const u64 now = perf_clock();
	info->time += now - info->timestamp;
	info->timestamp = now;
}

void update_cgrp_time_from_cpuctx(struct perf_cpu_context *cpuctx)
{
	if (cpuctx->cgrp)
		__update_cgrp_time(cpuctx->cgrp);
}

void update_cgrp_time_from_event(struct perf_event *event)
{
	if (!is_cgroup_event(event))
		return;
	RcuReadGuard rcu;
	if (perf_cgroup_from_task(current) == event->cgrp)
		__update_cgrp_time(event->cgrp);
}

// The cgroup's time starts again from the context's clock when the task's
// cgroup comes in.
void perf_cgroup_set_timestamp(struct task_struct *task, struct perf_event_context *ctx)
{
	if (!task || !ctx->nr_cgroups)
		return;
	RcuReadGuard rcu;
	struct perf_cgroup *cgrp = perf_cgroup_from_task(task);
	this_cpu_ptr(cgrp->info)->timestamp = ctx->timestamp;
}

// The cgroup's time on the event's processor, wherever it is read.
static u64 perf_cgroup_event_time(struct perf_event *event)
{
	return per_cpu_ptr(event->cgrp->info, event->cpu)->time;
}

// An event enabled while its cgroup is not running here: its enabled time
// starts when the cgroup comes in.
void perf_cgroup_defer_enabled(struct perf_event *event)
{
	if (is_cgroup_event(event) && !perf_cgroup_match(event))
		event->cgrp_defer_enabled = 1;
}

void perf_cgroup_mark_enabled(struct perf_event *event)
{
	if (!event->cgrp_defer_enabled)
		return;
	event->cgrp_defer_enabled = 0;
	const u64 tstamp = perf_cgroup_event_time(event);
	event->tstamp_enabled = tstamp - event->total_time_enabled;
	struct perf_event *sub;
	list_for_each_entry(sub, &event->sibling_list, group_entry) {
		if (sub->state >= PERF_EVENT_STATE_INACTIVE) {
			sub->tstamp_enabled = tstamp - sub->total_time_enabled;
			sub->cgrp_defer_enabled = 0;
		}
	}
}

// Binds an event to the cgroup whose directory `fd` names: -EBADF, the
// lookup's error, or -EINVAL for a group member naming another cgroup than
// its leader.
int perf_cgroup_connect(int fd, struct perf_event *event, struct perf_event *group_leader)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -EBADF;
	struct cgroup_subsys_state *css = css_tryget_online_from_dir(f.file->f_path.dentry, &perf_event_cgrp_subsys);
	fdput(f);
	if (IS_ERR(css))
		return static_cast<int>(PTR_ERR(css));
	struct perf_cgroup *cgrp = perf_cgroup_from_css(css);
	if (group_leader && group_leader->cgrp != cgrp) {
		css_put(css);
		return -EINVAL;
	}
	event->cgrp = cgrp;
	return 0;
}

void perf_detach_cgroup(struct perf_event *event)
{
	css_put(&event->cgrp->css);
	event->cgrp = nullptr;
}

void update_context_time(struct perf_event_context *ctx)
{
	u64 now = perf_clock();
	ctx->time += now - ctx->timestamp;
	ctx->timestamp = now;
}

u64 perf_event_time(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	if (is_cgroup_event(event))
		return perf_cgroup_event_time(event);
	return ctx ? ctx->time : 0;
}

void update_event_times(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	if (event->state < PERF_EVENT_STATE_INACTIVE || event->group_leader->state < PERF_EVENT_STATE_INACTIVE)
		return;
	u64 run_end;
	if (is_cgroup_event(event))
		run_end = perf_cgroup_event_time(event);
	else
		run_end = ctx && ctx->is_active ? perf_event_time(event) : event->tstamp_stopped;
	event->total_time_enabled = run_end - event->tstamp_enabled;
	if (event->state == PERF_EVENT_STATE_INACTIVE)
		run_end = event->tstamp_stopped;
	else
		run_end = perf_event_time(event);
	event->total_time_running = run_end - event->tstamp_running;
}

void update_group_times(struct perf_event *leader)
{
	update_event_times(leader);
	struct perf_event *event;
	list_for_each_entry(event, &leader->sibling_list, group_entry)
		update_event_times(event);
}

// Times without locks, for NMI-context readers: from shadow_ctx_time and
// the clock.
void calc_timer_values(struct perf_event *event, u64 *now, u64 *enabled, u64 *running)
{
	*now = perf_clock();
	u64 ctx_time = event->shadow_ctx_time + *now;
	*enabled = ctx_time - event->tstamp_enabled;
	*running = ctx_time - event->tstamp_running;
}

bool perf_event_filter_match(struct perf_event *event)
{
	return (event->cpu == -1 || event->cpu == static_cast<int>(smp_processor_id())) && perf_cgroup_match(event);
}

// Side-band records go to every interested event of this processor's
// contexts and of the current task's (or the given task context).
static void perf_event_aux_ctx(struct perf_event_context *ctx, void (*output)(struct perf_event *, void *),
			       void *data)
{
	struct perf_event *event;
	list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
		if (event->state < PERF_EVENT_STATE_INACTIVE)
			continue;
		if (!perf_event_filter_match(event))
			continue;
		output(event, data);
	}
}

void perf_event_aux_ctx_walk(void (*output)(struct perf_event *event, void *data), void *data,
			     struct perf_event_context *task_ctx)
{
	rcu_read_lock();
	preempt_disable();
	struct pmu *pmu;
	list_for_each_entry_rcu(pmu, &pmus, entry) {
		struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
		if (cpuctx->unique_pmu != pmu)
			continue;
		perf_event_aux_ctx(&cpuctx->ctx, output, data);
		if (task_ctx)
			continue;
		int ctxn = pmu->task_ctx_nr;
		if (ctxn < 0)
			continue;
		struct perf_event_context *ctx = rcu_dereference(current->perf_event_ctxp[ctxn]);
		if (ctx)
			perf_event_aux_ctx(ctx, output, data);
	}
	if (task_ctx)
		perf_event_aux_ctx(task_ctx, output, data);
	preempt_enable();
	rcu_read_unlock();
}

// ---- The "perf_event" cgroup controller --------------------------------------------

static struct cgroup_subsys_state *perf_cgroup_css_alloc(struct cgroup_subsys_state *)
{
	auto *jc = static_cast<struct perf_cgroup *>(kzalloc(sizeof(struct perf_cgroup), GFP_KERNEL));
	if (!jc)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	jc->info = alloc_percpu(struct perf_cgroup_info);
	if (!jc->info) {
		kfree(jc);
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	}
	return &jc->css;
}

static void perf_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct perf_cgroup *jc = perf_cgroup_from_css(css);
	free_percpu(jc->info);
	kfree(jc);
}

// Runs on the moved task's processor while it runs there.
static int __perf_cgroup_move(void *info)
{
	perf_cgroup_switch(static_cast<struct task_struct *>(info), PERF_CGROUP_SWOUT | PERF_CGROUP_SWIN);
	return 0;
}

static void perf_cgroup_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset))
		task_function_call(task, __perf_cgroup_move, task);
}

static void perf_cgroup_exit(struct cgroup_subsys_state *, struct cgroup_subsys_state *, struct task_struct *task)
{
	// Only an exiting task leaves its cgroup here; a failed fork never
	// ran.
	if (!(task->flags & PF_EXITING))
		return;
	task_function_call(task, __perf_cgroup_move, task);
}

extern "C" {
constinit struct cgroup_subsys perf_event_cgrp_subsys = {
	.css_alloc = perf_cgroup_css_alloc,
	.css_free = perf_cgroup_css_free,
	.attach = perf_cgroup_attach,
	.exit = perf_cgroup_exit,
};
}
