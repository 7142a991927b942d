// Performance events over a task's life: context switches, inheritance
// at fork, and the flush and exit of a task's contexts.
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

// ---- Task lifecycle ----------------------------------------------------------------

// Inheritance: copies of inheritable events go into a new child at
// fork, always copied from the first-generation event.

static struct perf_event *inherit_event(struct perf_event *parent_event, struct task_struct *child,
					struct perf_event *group_leader, struct perf_event_context *child_ctx)
{
	if (parent_event->parent)
		parent_event = parent_event->parent;
	struct perf_event *child_event = perf_event_alloc(&parent_event->attr, parent_event->cpu, child, group_leader,
							  parent_event, nullptr, nullptr);
	if (IS_ERR(child_event))
		return child_event;
	// A parent event on its way out gets no copy; the group goes on.
	if (!atomic_long_inc_not_zero(&parent_event->refcount)) {
		free_event(child_event);
		return nullptr;
	}
	get_ctx(child_ctx);
	child_event->state = parent_event->state >= PERF_EVENT_STATE_INACTIVE ? PERF_EVENT_STATE_INACTIVE
									       : PERF_EVENT_STATE_OFF;
	if (parent_event->attr.freq) {
		struct hw_perf_event *hwc = &child_event->hw;
		hwc->sample_period = parent_event->hw.sample_period;
		hwc->last_period = hwc->sample_period;
		atomic64_set(&hwc->period_left, static_cast<long>(hwc->sample_period));
	}
	child_event->ctx = child_ctx;
	child_event->overflow_handler = parent_event->overflow_handler;
	child_event->overflow_handler_context = parent_event->overflow_handler_context;
	perf_event_set_sizes(child_event);
	{
		RawSpinLockIrqSaveGuard guard(child_ctx->lock);
		add_event_to_ctx(child_event, child_ctx);
	}
	{
		// The parent event is always of the first generation, in a
		// context that was never cloned; its children fold back into it.
		WARN_ON_ONCE(parent_event->ctx->parent_ctx);
		MutexGuard guard(parent_event->child_mutex);
		list_add_tail(&child_event->child_list, &parent_event->child_list);
	}
	return child_event;
}

static int inherit_group(struct perf_event *parent_event, struct task_struct *child,
			 struct perf_event_context *child_ctx)
{
	struct perf_event *leader = inherit_event(parent_event, child, nullptr, child_ctx);
	if (IS_ERR(leader))
		return static_cast<int>(PTR_ERR(leader));
	struct perf_event *sub;
	list_for_each_entry(sub, &parent_event->sibling_list, group_entry) {
		struct perf_event *child_ctr = inherit_event(sub, child, leader, child_ctx);
		if (IS_ERR(child_ctr))
			return static_cast<int>(PTR_ERR(child_ctr));
	}
	return 0;
}

static int inherit_task_group(struct perf_event *event, struct perf_event_context *parent_ctx,
			      struct task_struct *child, int ctxn, bool *inherited_all)
{
	if (!event->attr.inherit) {
		*inherited_all = false;
		return 0;
	}
	struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
	if (!child_ctx) {
		// The child does not run yet: its slot is filled without locks.
		child_ctx = alloc_perf_context(parent_ctx->pmu, child);
		if (!child_ctx)
			return -ENOMEM;
		child->perf_event_ctxp[ctxn] = child_ctx;
	}
	int ret = inherit_group(event, child, child_ctx);
	if (ret)
		*inherited_all = false;
	return ret;
}

static int perf_event_init_context(struct task_struct *child, int ctxn)
{
	unsigned long flags;
	struct perf_event_context *parent_ctx = perf_lock_task_context(current, ctxn, &flags);
	if (!parent_ctx)
		return 0;
	++parent_ctx->pin_count;
	raw_spin_unlock_irqrestore(&parent_ctx->lock, flags);

	bool inherited_all = true;
	int ret = 0;
	{
		MutexGuard guard(parent_ctx->mutex);
		struct perf_event *event;
		list_for_each_entry(event, &parent_ctx->pinned_groups, group_entry) {
			ret = inherit_task_group(event, parent_ctx, child, ctxn, &inherited_all);
			if (ret)
				break;
		}
		if (!ret) {
			// The rotation must not reorder the list walked here
			// without the lock.
			{
				RawSpinLockIrqSaveGuard lock(parent_ctx->lock);
				parent_ctx->rotate_disable = 1;
			}
			list_for_each_entry(event, &parent_ctx->flexible_groups, group_entry) {
				ret = inherit_task_group(event, parent_ctx, child, ctxn, &inherited_all);
				if (ret)
					break;
			}
			RawSpinLockIrqSaveGuard lock(parent_ctx->lock);
			parent_ctx->rotate_disable = 0;
		}
		struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
		if (child_ctx && inherited_all) {
			// Every group was copied: the two contexts are clones and
			// may be swapped at a context switch.
			RawSpinLockIrqSaveGuard lock(parent_ctx->lock);
			struct perf_event_context *cloned_ctx = parent_ctx->parent_ctx;
			if (cloned_ctx) {
				child_ctx->parent_ctx = cloned_ctx;
				child_ctx->parent_gen = parent_ctx->parent_gen;
			} else {
				child_ctx->parent_ctx = parent_ctx;
				child_ctx->parent_gen = parent_ctx->generation;
			}
			get_ctx(child_ctx->parent_ctx);
		}
	}
	perf_unpin_context(parent_ctx);
	put_ctx(parent_ctx);
	return ret;
}

extern "C" int perf_event_init_task(struct task_struct *child)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		child->perf_event_ctxp[ctxn] = nullptr;
	mutex_init(&child->perf_event_mutex);
	INIT_LIST_HEAD(&child->perf_event_list);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		int ret = perf_event_init_context(child, ctxn);
		if (ret) {
			perf_event_free_task(child);
			return ret;
		}
	}
	return 0;
}

// Frees a copy nobody else can see (the fork failed).
static void perf_free_event(struct perf_event *event, struct perf_event_context *ctx)
{
	struct perf_event *parent = event->parent;
	if (WARN_ON_ONCE(!parent))
		return;
	{
		MutexGuard guard(parent->child_mutex);
		list_del_init(&event->child_list);
	}
	put_event(parent);
	{
		RawSpinLockIrqGuard guard(ctx->lock);
		perf_group_detach(event);
		list_del_event(event, ctx);
	}
	free_event(event);
}

extern "C" void perf_event_free_task(struct task_struct *task)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
		if (!ctx)
			continue;
		{
			MutexGuard guard(ctx->mutex);
			// Freeing a leader promotes its members into the list.
			while (!list_empty(&ctx->pinned_groups) || !list_empty(&ctx->flexible_groups)) {
				struct perf_event *event, *tmp;
				list_for_each_entry_safe(event, tmp, &ctx->pinned_groups, group_entry)
					perf_free_event(event, ctx);
				list_for_each_entry_safe(event, tmp, &ctx->flexible_groups, group_entry)
					perf_free_event(event, ctx);
			}
		}
		task->perf_event_ctxp[ctxn] = nullptr;
		put_ctx(ctx);
	}
}

extern "C" void perf_event_fork(struct task_struct *task)
{
	perf_event_task(task, nullptr, 1);
}

// Takes an event off an exiting task's context. Events that are not
// copies stay with their files; a copy is folded into its parent event
// and freed.
static void perf_event_exit_event(struct perf_event *child_event, struct perf_event_context *child_ctx,
				  struct task_struct *child)
{
	struct perf_event *parent_event = child_event->parent;
	{
		RawSpinLockIrqGuard lock(child_ctx->lock);
		if (parent_event)
			perf_group_detach(child_event);
		list_del_event(child_event, child_ctx);
	}
	if (!parent_event)
		return;
	if (child_event->attr.inherit_stat)
		perf_event_read_event(child_event, child);
	atomic64_add(static_cast<long>(perf_event_count(child_event)), &parent_event->child_count);
	atomic64_add(static_cast<long>(child_event->total_time_enabled), &parent_event->child_total_time_enabled);
	atomic64_add(static_cast<long>(child_event->total_time_running), &parent_event->child_total_time_running);
	{
		MutexGuard guard(parent_event->child_mutex);
		list_del_init(&child_event->child_list);
	}
	free_event(child_event);
	// The copy's reference on its parent: the parent's file may be
	// closed already, and this frees it then.
	put_event(parent_event);
}

static void perf_event_exit_task_context(struct task_struct *child, int ctxn)
{
	struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
	if (likely(!child_ctx)) {
		perf_event_task(child, nullptr, 0);
		return;
	}
	struct perf_event_context *clone_ctx = nullptr;
	{
		RawSpinLockIrqSaveGuard guard(child_ctx->lock);
		task_ctx_sched_out(child_ctx);
		child->perf_event_ctxp[ctxn] = nullptr;
		clone_ctx = unclone_ctx(child_ctx);
		update_context_time(child_ctx);
	}
	if (clone_ctx)
		put_ctx(clone_ctx);
	perf_event_task(child, child_ctx, 0);
	{
		MutexGuard guard(child_ctx->mutex);
		struct perf_event *event, *tmp;
		list_for_each_entry_safe(event, tmp, &child_ctx->event_list, event_entry)
			perf_event_exit_event(event, child_ctx, child);
	}
	put_ctx(child_ctx);
}

extern "C" void perf_event_exit_task(struct task_struct *child)
{
	{
		MutexGuard guard(child->perf_event_mutex);
		struct perf_event *event, *tmp;
		list_for_each_entry_safe(event, tmp, &child->perf_event_list, owner_entry) {
			list_del_init(&event->owner_entry);
			WRITE_ONCE(event->owner, nullptr);
		}
	}
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		perf_event_exit_task_context(child, ctxn);
}

// Enables the events of one of the current task's contexts marked to start
// with the new program; the context is left off the processor. The old
// parent context when the context was uncloned, for the caller to drop.
static struct perf_event_context *perf_event_enable_on_exec(struct perf_event_context *ctx)
{
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	PerfCtxLock lock(cpuctx, ctx);
	task_ctx_sched_out(ctx);
	bool enabled = false;
	struct perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry) {
		if (!event->attr.enable_on_exec)
			continue;
		event->attr.enable_on_exec = 0;
		if (event->state >= PERF_EVENT_STATE_INACTIVE)
			continue;
		__perf_event_mark_enabled(event);
		enabled = true;
	}
	// Its events now differ from its parent's: no longer a clone.
	return enabled ? unclone_ctx(ctx) : nullptr;
}

// At exec: events marked to start with the new program are enabled. The
// processor's cgroup events are switched out first and back in before the
// task's contexts return, as at a context switch, so that these come back
// behind the processor's pinned groups and the cgroup events go on
// counting for the new program.
extern "C" void perf_event_exec(void)
{
	struct perf_event_context *clones[perf_nr_task_contexts] = {};
	{
		IrqSaveGuard irqs;
		bool cgroup = false;
		if (atomic_read(this_cpu_ptr(&perf_cgroup_events))) {
			RcuReadGuard rcu;
			cgroup = perf_cgroup_from_task(current) != nullptr;
		}
		if (cgroup)
			perf_cgroup_switch(current, PERF_CGROUP_SWOUT);
		for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
			struct perf_event_context *ctx = current->perf_event_ctxp[ctxn];
			if (ctx && ctx->nr_events)
				clones[ctxn] = perf_event_enable_on_exec(ctx);
		}
		if (cgroup)
			perf_cgroup_switch(current, PERF_CGROUP_SWIN);
		for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
			struct perf_event_context *ctx = current->perf_event_ctxp[ctxn];
			if (ctx && ctx->nr_events)
				perf_event_context_sched_in(ctx, current);
		}
	}
	for (struct perf_event_context *clone : clones)
		if (clone)
			put_ctx(clone);
}

extern "C" void perf_event_delayed_put(struct task_struct *task)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		WARN_ON_ONCE(task->perf_event_ctxp[ctxn]);
}
