// Performance events: the registry of event sources, events and their
// contexts, attaching, enabling, disabling and reading across processors,
// scheduling on and off the hardware with multiplexing and throttling,
// and the event-opening system call with its event file.
//
// Lock order: a context's mutex, then the processor context's lock, then
// the task context's lock (both raw, taken with interrupts off). Work on a
// context that runs on a processor is done on that processor through a
// synchronous cross-processor call; a context that runs nowhere is changed
// in place under its lock.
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
#include <varno/irq_work.h>
#include <varno/ratelimit.h>
#include "core_internal.h"

int sysctl_perf_event_paranoid = 1;
int sysctl_perf_event_mlock = 512 + 4; // KiB: 512 of data and the control page
int sysctl_perf_event_sample_rate = 100000;
int sysctl_perf_cpu_time_max_percent = 25;

// Derived from the sample rate: 250 ticks a second.
static constexpr int PERF_TICK_HZ = 250;
static constexpr u64 TICK_NSEC = 1000000000ULL / PERF_TICK_HZ;
static int max_samples_per_tick = 400;
static int perf_sample_period_ns = 10000;
static int perf_sample_allowed_ns = 2500;

atomic_t perf_swevent_enabled[PERF_COUNT_SW_MAX];
atomic_t perf_sched_events;
// Branch-stack events bound to each processor rather than to a task: a
// switch there must not hand one task's branches to the next task's
// samples.
static DEFINE_PER_CPU(atomic_t, perf_branch_stack_events);

atomic_t nr_mmap_events;
atomic_t nr_comm_events;
atomic_t nr_task_events;
static atomic_t nr_freq_events;

static atomic64_t perf_event_id;

LIST_HEAD(pmus);
DEFINE_MUTEX(pmus_lock);
DEFINE_IDR(pmu_idr);

struct perf_guest_info_callbacks *perf_guest_cbs;

// Per processor: contexts needing the tick or rotation, the throttling
// sequence and count, the decaying sum of overflow-handling times.
static DEFINE_PER_CPU(struct list_head, rotation_list);
static DEFINE_PER_CPU(u64, perf_throttled_seq);
static DEFINE_PER_CPU(int, perf_throttled_count);
static DEFINE_PER_CPU(u64, running_sample_length);

u64 perf_clock(void)
{
	return local_clock();
}

bool perf_event_is_software(const struct perf_event *event)
{
	return event->pmu->task_ctx_nr == perf_sw_context;
}

bool is_sampling_event(const struct perf_event *event)
{
	return event->attr.sample_period != 0;
}

u64 primary_event_id(struct perf_event *event)
{
	return event->parent ? event->parent->id : event->id;
}

u64 perf_event_count(struct perf_event *event)
{
	return static_cast<u64>(atomic64_read(&event->count)) +
	       static_cast<u64>(atomic64_read(&event->child_count));
}

// ---- PMU disabling and the registry ------------------------------------------------

extern "C" void perf_pmu_disable(struct pmu *pmu)
{
	int *count = this_cpu_ptr(pmu->pmu_disable_count);
	if (!(*count)++)
		pmu->pmu_disable(pmu);
}
EXPORT_SYMBOL_GPL(perf_pmu_disable);

extern "C" void perf_pmu_enable(struct pmu *pmu)
{
	int *count = this_cpu_ptr(pmu->pmu_disable_count);
	if (!--(*count))
		pmu->pmu_enable(pmu);
}
EXPORT_SYMBOL_GPL(perf_pmu_enable);

extern "C" int perf_event_idx_default(struct perf_event *event)
{
	return event->hw.idx + 1;
}

extern "C" int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
	perf_guest_cbs = cbs;
	return 0;
}
EXPORT_SYMBOL_GPL(perf_register_guest_info_callbacks);

extern "C" int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *)
{
	perf_guest_cbs = nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(perf_unregister_guest_info_callbacks);

extern "C" const char *perf_pmu_name(void)
{
	return "pmu";
}

void perf_pmu_nop_void(struct pmu *)
{
}

int perf_pmu_nop_int(struct pmu *)
{
	return 0;
}

void perf_pmu_start_txn(struct pmu *pmu)
{
	perf_pmu_disable(pmu);
}

int perf_pmu_commit_txn(struct pmu *pmu)
{
	perf_pmu_enable(pmu);
	return 0;
}

void perf_pmu_cancel_txn(struct pmu *pmu)
{
	perf_pmu_enable(pmu);
}

struct perf_cpu_context *__get_cpu_context(struct perf_event_context *ctx)
{
	return this_cpu_ptr(ctx->pmu->pmu_cpu_context);
}

void __perf_event_init_context(struct perf_event_context *ctx)
{
	raw_spin_lock_init(&ctx->lock);
	mutex_init(&ctx->mutex);
	INIT_LIST_HEAD(&ctx->pinned_groups);
	INIT_LIST_HEAD(&ctx->flexible_groups);
	INIT_LIST_HEAD(&ctx->event_list);
	atomic_set(&ctx->refcount, 1);
}


struct perf_cpu_context *find_pmu_context(int ctxn)
{
	if (ctxn < 0)
		return nullptr;
	struct pmu *pmu;
	list_for_each_entry(pmu, &pmus, entry)
		if (pmu->task_ctx_nr == ctxn)
			return pmu->pmu_cpu_context;
	return nullptr;
}

// ---- Times -------------------------------------------------------------------------

// ---- Attaching to contexts and groups ----------------------------------------------

static struct list_head *ctx_group_list(struct perf_event *event, struct perf_event_context *ctx)
{
	return event->attr.pinned ? &ctx->pinned_groups : &ctx->flexible_groups;
}

static void perf_pmu_rotate_start(struct pmu *pmu);

static void perf_event__header_size(struct perf_event *event)
{
	perf_event_set_sizes(event);
}

static void list_add_event(struct perf_event *event, struct perf_event_context *ctx)
{
	WARN_ON_ONCE(event->attach_state & PERF_ATTACHED_CONTEXT);
	event->attach_state |= PERF_ATTACHED_CONTEXT;
	if (event->group_leader == event) {
		if (perf_event_is_software(event))
			event->group_flags |= PERF_GROUP_SOFTWARE;
		list_add_tail(&event->group_entry, ctx_group_list(event, ctx));
	}
	if (is_cgroup_event(event))
		ctx->nr_cgroups++;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		ctx->nr_branch_stack++;
	list_add_rcu(&event->event_entry, &ctx->event_list);
	if (!ctx->nr_events)
		perf_pmu_rotate_start(ctx->pmu);
	ctx->nr_events++;
	if (event->attr.inherit_stat)
		ctx->nr_stat++;
	ctx->generation++;
}

static void perf_group_attach(struct perf_event *event)
{
	struct perf_event *group_leader = event->group_leader;
	if (event->attach_state & PERF_ATTACHED_GROUP)
		return;
	event->attach_state |= PERF_ATTACHED_GROUP;
	if (group_leader == event)
		return;
	if ((group_leader->group_flags & PERF_GROUP_SOFTWARE) && !perf_event_is_software(event))
		group_leader->group_flags &= ~PERF_GROUP_SOFTWARE;
	list_add_tail(&event->group_entry, &group_leader->sibling_list);
	group_leader->nr_siblings++;
	perf_event__header_size(group_leader);
	struct perf_event *pos;
	list_for_each_entry(pos, &group_leader->sibling_list, group_entry)
		perf_event__header_size(pos);
}

void list_del_event(struct perf_event *event, struct perf_event_context *ctx)
{
	if (!(event->attach_state & PERF_ATTACHED_CONTEXT))
		return;
	event->attach_state &= ~PERF_ATTACHED_CONTEXT;
	if (is_cgroup_event(event)) {
		ctx->nr_cgroups--;
		// The last cgroup event of the processor context: no cgroup
		// is followed here any more.
		if (!ctx->nr_cgroups)
			__get_cpu_context(ctx)->cgrp = nullptr;
	}
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		ctx->nr_branch_stack--;
	ctx->nr_events--;
	if (event->attr.inherit_stat)
		ctx->nr_stat--;
	list_del_rcu(&event->event_entry);
	if (event->group_leader == event)
		list_del_init(&event->group_entry);
	update_group_times(event);
	if (event->state > PERF_EVENT_STATE_OFF)
		event->state = PERF_EVENT_STATE_OFF;
	ctx->generation++;
}

void perf_group_detach(struct perf_event *event)
{
	if (!(event->attach_state & PERF_ATTACHED_GROUP))
		return;
	event->attach_state &= ~PERF_ATTACHED_GROUP;
	if (event->group_leader != event) {
		list_del_init(&event->group_entry);
		event->group_leader->nr_siblings--;
		perf_event__header_size(event->group_leader);
		struct perf_event *pos;
		list_for_each_entry(pos, &event->group_leader->sibling_list, group_entry)
			perf_event__header_size(pos);
		return;
	}
	// Promote each member to a group of its own, at the leader's place.
	struct list_head *list = !list_empty(&event->group_entry) ? &event->group_entry : nullptr;
	struct perf_event *sibling, *tmp;
	list_for_each_entry_safe(sibling, tmp, &event->sibling_list, group_entry) {
		if (list) {
			list_move_tail(&sibling->group_entry, list);
		} else {
			list_del_init(&sibling->group_entry);
		}
		sibling->group_leader = sibling;
		sibling->group_flags = event->group_flags;
		perf_event__header_size(sibling);
	}
	event->nr_siblings = 0;
	perf_event__header_size(event);
}

void add_event_to_ctx(struct perf_event *event, struct perf_event_context *ctx)
{
	u64 tstamp = perf_event_time(event);
	list_add_event(event, ctx);
	perf_group_attach(event);
	event->tstamp_enabled = tstamp;
	event->tstamp_running = tstamp;
	event->tstamp_stopped = tstamp;
}

// ---- Contexts ----------------------------------------------------------------------

void get_ctx(struct perf_event_context *ctx)
{
	WARN_ON(!atomic_inc_not_zero(&ctx->refcount));
}

static void free_ctx_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct perf_event_context, callback_head));
}

void put_ctx(struct perf_event_context *ctx)
{
	if (atomic_dec_and_test(&ctx->refcount)) {
		if (ctx->parent_ctx)
			put_ctx(ctx->parent_ctx);
		if (ctx->task)
			put_task_struct(ctx->task);
		call_rcu_sched(&ctx->callback_head, free_ctx_rcu);
	}
}

void perf_unpin_context(struct perf_event_context *ctx)
{
	RawSpinLockIrqSaveGuard guard(ctx->lock);
	--ctx->pin_count;
}

// Drops the clone link of a context whose events changed, so that a
// context-switch swap never moves an added event into a sibling's task.
// Called with ctx->lock held; the caller drops the returned reference.
struct perf_event_context *unclone_ctx(struct perf_event_context *ctx)
{
	struct perf_event_context *parent_ctx = ctx->parent_ctx;
	ctx->parent_ctx = nullptr;
	ctx->generation++;
	return parent_ctx;
}

// The context of task in slot ctxn, with a reference, under its lock
// with interrupts saved in *flags; NULL when the slot is empty.
struct perf_event_context *perf_lock_task_context(struct task_struct *task, int ctxn,
							  unsigned long *flags)
{
	for (;;) {
		rcu_read_lock();
		struct perf_event_context *ctx = rcu_dereference(task->perf_event_ctxp[ctxn]);
		if (!ctx) {
			rcu_read_unlock();
			return nullptr;
		}
		raw_spin_lock_irqsave(&ctx->lock, *flags); // returned held; the caller unlocks
		if (ctx != rcu_dereference(task->perf_event_ctxp[ctxn])) {
			raw_spin_unlock_irqrestore(&ctx->lock, *flags);
			rcu_read_unlock();
			continue;
		}
		if (!atomic_inc_not_zero(&ctx->refcount)) {
			raw_spin_unlock_irqrestore(&ctx->lock, *flags);
			ctx = nullptr;
		}
		rcu_read_unlock();
		return ctx;
	}
}

struct perf_event_context *alloc_perf_context(struct pmu *pmu, struct task_struct *task)
{
	auto *ctx = static_cast<struct perf_event_context *>(kzalloc(sizeof(struct perf_event_context), GFP_KERNEL));
	if (!ctx)
		return nullptr;
	__perf_event_init_context(ctx);
	if (task) {
		ctx->task = task;
		get_task_struct(task);
	}
	ctx->pmu = pmu;
	return ctx;
}

struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, int cpu)
{
	if (!task) {
		if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
			return static_cast<struct perf_event_context *>(ERR_PTR(-EACCES));
		if (!cpu_online(static_cast<unsigned>(cpu)))
			return static_cast<struct perf_event_context *>(ERR_PTR(-ENODEV));
		struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
		struct perf_event_context *ctx = &cpuctx->ctx;
		get_ctx(ctx);
		++ctx->pin_count;
		return ctx;
	}
	int ctxn = pmu->task_ctx_nr;
	if (ctxn < 0)
		return static_cast<struct perf_event_context *>(ERR_PTR(-EINVAL));
	for (;;) {
		unsigned long flags;
		struct perf_event_context *ctx = perf_lock_task_context(task, ctxn, &flags);
		if (ctx) {
			struct perf_event_context *parent = unclone_ctx(ctx);
			++ctx->pin_count;
			raw_spin_unlock_irqrestore(&ctx->lock, flags);
			if (parent)
				put_ctx(parent);
			return ctx;
		}
		ctx = alloc_perf_context(pmu, task);
		if (!ctx)
			return static_cast<struct perf_event_context *>(ERR_PTR(-ENOMEM));
		int err = 0;
		{
			MutexGuard guard(task->perf_event_mutex);
			if (task->flags & PF_EXITING)
				err = -ESRCH;
			else if (task->perf_event_ctxp[ctxn])
				err = -EAGAIN;
			else {
				get_ctx(ctx);
				++ctx->pin_count;
				rcu_assign_pointer(task->perf_event_ctxp[ctxn], ctx);
			}
		}
		if (!err)
			return ctx;
		put_ctx(ctx);
		if (err != -EAGAIN)
			return static_cast<struct perf_event_context *>(ERR_PTR(err));
	}
}

// ---- Cross-processor calls ---------------------------------------------------------

struct remote_function_call {
	struct task_struct *p;
	int (*func)(void *info);
	void *info;
	int ret;
};

static void remote_function(void *data)
{
	auto *tfc = static_cast<struct remote_function_call *>(data);
	struct task_struct *p = tfc->p;
	if (p) {
		tfc->ret = -EAGAIN;
		if (static_cast<int>(task_cpu(p)) != static_cast<int>(smp_processor_id()) || p != current)
			return;
	}
	tfc->ret = tfc->func(tfc->info);
}

int task_function_call(struct task_struct *p, int (*func)(void *info), void *info)
{
	struct remote_function_call data = {p, func, info, -ESRCH};
	if (task_curr(p))
		smp_call_function_single(static_cast<int>(task_cpu(p)), remote_function, &data, 1);
	return data.ret;
}

static int cpu_function_call(int cpu, int (*func)(void *info), void *info)
{
	struct remote_function_call data = {nullptr, func, info, -ENXIO};
	smp_call_function_single(cpu, remote_function, &data, 1);
	return data.ret;
}


// ---- Scheduling on and off the hardware --------------------------------------------

static void perf_cpu_hrtimer_restart(struct perf_cpu_context *cpuctx);

static void event_sched_out(struct perf_event *event, struct perf_cpu_context *cpuctx,
			    struct perf_event_context *ctx)
{
	u64 tstamp = perf_event_time(event);
	if (event->state == PERF_EVENT_STATE_INACTIVE && !perf_event_filter_match(event)) {
		u64 delta = tstamp - event->tstamp_stopped;
		event->tstamp_running += delta;
		event->tstamp_stopped = tstamp;
	}
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	perf_pmu_disable(event->pmu);
	event->state = PERF_EVENT_STATE_INACTIVE;
	if (event->pending_disable) {
		event->pending_disable = 0;
		event->state = PERF_EVENT_STATE_OFF;
	}
	event->tstamp_stopped = tstamp;
	event->pmu->del(event, 0);
	event->oncpu = -1;
	if (!perf_event_is_software(event))
		cpuctx->active_oncpu--;
	ctx->nr_active--;
	if (event->attr.freq && event->attr.sample_freq)
		ctx->nr_freq--;
	if (event->attr.exclusive || !cpuctx->active_oncpu)
		cpuctx->exclusive = 0;
	perf_pmu_enable(event->pmu);
}

static void group_sched_out(struct perf_event *group_event, struct perf_cpu_context *cpuctx,
			    struct perf_event_context *ctx)
{
	int state = group_event->state;
	event_sched_out(group_event, cpuctx, ctx);
	struct perf_event *event;
	list_for_each_entry(event, &group_event->sibling_list, group_entry)
		event_sched_out(event, cpuctx, ctx);
	if (state == PERF_EVENT_STATE_ACTIVE && group_event->attr.exclusive)
		cpuctx->exclusive = 0;
}

static int event_sched_in(struct perf_event *event, struct perf_cpu_context *cpuctx,
			  struct perf_event_context *ctx)
{
	if (event->state <= PERF_EVENT_STATE_OFF)
		return 0;
	event->state = PERF_EVENT_STATE_ACTIVE;
	event->oncpu = static_cast<int>(smp_processor_id());
	if (unlikely(event->hw.interrupts == PERF_INTERRUPTS_THROTTLED)) {
		perf_log_throttle(event, 1);
		event->hw.interrupts = 0;
	}
	perf_pmu_disable(event->pmu);
	int ret = 0;
	if (event->pmu->add(event, PERF_PMU_FLAG_START)) {
		event->state = PERF_EVENT_STATE_INACTIVE;
		event->oncpu = -1;
		ret = -EAGAIN;
	} else {
		u64 tstamp = perf_event_time(event);
		event->tstamp_running += tstamp - event->tstamp_stopped;
		event->shadow_ctx_time = tstamp - ctx->timestamp;
		if (!perf_event_is_software(event))
			cpuctx->active_oncpu++;
		ctx->nr_active++;
		if (event->attr.freq && event->attr.sample_freq)
			ctx->nr_freq++;
		if (event->attr.exclusive)
			cpuctx->exclusive = 1;
	}
	perf_pmu_enable(event->pmu);
	return ret;
}

static int group_sched_in(struct perf_event *group_event, struct perf_cpu_context *cpuctx,
			  struct perf_event_context *ctx)
{
	if (group_event->state == PERF_EVENT_STATE_OFF)
		return 0;
	struct pmu *pmu = ctx->pmu;
	u64 now = ctx->time;
	pmu->start_txn(pmu);
	if (event_sched_in(group_event, cpuctx, ctx)) {
		pmu->cancel_txn(pmu);
		perf_cpu_hrtimer_restart(cpuctx);
		return -EAGAIN;
	}
	struct perf_event *event, *partial_group = nullptr;
	list_for_each_entry(event, &group_event->sibling_list, group_entry) {
		if (event_sched_in(event, cpuctx, ctx)) {
			partial_group = event;
			break;
		}
	}
	if (!partial_group && !pmu->commit_txn(pmu))
		return 0;
	// Take back what was put on; the rest were never on and only keep
	// their running time in step.
	bool simulate = false;
	list_for_each_entry(event, &group_event->sibling_list, group_entry) {
		if (event == partial_group)
			simulate = true;
		if (simulate) {
			event->tstamp_running += now - event->tstamp_stopped;
			event->tstamp_stopped = now;
		} else {
			event_sched_out(event, cpuctx, ctx);
		}
	}
	event_sched_out(group_event, cpuctx, ctx);
	pmu->cancel_txn(pmu);
	perf_cpu_hrtimer_restart(cpuctx);
	return -EAGAIN;
}

static bool group_can_go_on(struct perf_event *event, struct perf_cpu_context *cpuctx, int can_add_hw)
{
	if (event->group_flags & PERF_GROUP_SOFTWARE)
		return true;
	if (cpuctx->exclusive)
		return false;
	if (event->attr.exclusive && cpuctx->active_oncpu)
		return false;
	return can_add_hw;
}

// Whether a group is to be tried now: it is not off, and it counts on
// this processor and in the current cgroup.
static bool group_may_sched_in(struct perf_event *event)
{
	if (event->state <= PERF_EVENT_STATE_OFF)
		return false;
	if (!perf_event_filter_match(event))
		return false;
	// A deferred enable takes its enabled time from here.
	if (is_cgroup_event(event))
		perf_cgroup_mark_enabled(event);
	return true;
}

static void ctx_pinned_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	struct perf_event *event;
	list_for_each_entry(event, &ctx->pinned_groups, group_entry) {
		if (!group_may_sched_in(event))
			continue;
		if (group_can_go_on(event, cpuctx, 1))
			group_sched_in(event, cpuctx, ctx);
		// A pinned group that cannot be on is in error.
		if (event->state == PERF_EVENT_STATE_INACTIVE) {
			update_group_times(event);
			event->state = PERF_EVENT_STATE_ERROR;
		}
	}
}

static void ctx_flexible_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	int can_add_hw = 1;
	struct perf_event *event;
	list_for_each_entry(event, &ctx->flexible_groups, group_entry) {
		if (!group_may_sched_in(event))
			continue;
		if (group_can_go_on(event, cpuctx, can_add_hw))
			if (group_sched_in(event, cpuctx, ctx))
				can_add_hw = 0;
	}
}

static void ctx_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx,
			 enum event_type_t event_type, struct task_struct *task)
{
	int is_active = ctx->is_active;
	ctx->is_active |= event_type;
	if (likely(!ctx->nr_events))
		return;
	ctx->timestamp = perf_clock();
	perf_cgroup_set_timestamp(task, ctx);
	if (!(is_active & EVENT_PINNED) && (event_type & EVENT_PINNED))
		ctx_pinned_sched_in(ctx, cpuctx);
	if (!(is_active & EVENT_FLEXIBLE) && (event_type & EVENT_FLEXIBLE))
		ctx_flexible_sched_in(ctx, cpuctx);
}

static void ctx_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx,
			  enum event_type_t event_type)
{
	int is_active = ctx->is_active;
	ctx->is_active &= ~event_type;
	if (likely(!ctx->nr_events))
		return;
	update_context_time(ctx);
	update_cgrp_time_from_cpuctx(cpuctx);
	if (!ctx->nr_active)
		return;
	perf_pmu_disable(ctx->pmu);
	struct perf_event *event;
	if ((is_active & EVENT_PINNED) && (event_type & EVENT_PINNED))
		list_for_each_entry(event, &ctx->pinned_groups, group_entry)
			group_sched_out(event, cpuctx, ctx);
	if ((is_active & EVENT_FLEXIBLE) && (event_type & EVENT_FLEXIBLE))
		list_for_each_entry(event, &ctx->flexible_groups, group_entry)
			group_sched_out(event, cpuctx, ctx);
	perf_pmu_enable(ctx->pmu);
}

static void cpu_ctx_sched_out(struct perf_cpu_context *cpuctx, enum event_type_t event_type)
{
	ctx_sched_out(&cpuctx->ctx, cpuctx, event_type);
}

static void cpu_ctx_sched_in(struct perf_cpu_context *cpuctx, enum event_type_t event_type,
			     struct task_struct *task)
{
	ctx_sched_in(&cpuctx->ctx, cpuctx, event_type, task);
}

void perf_event_sched_in(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx,
				struct task_struct *task)
{
	cpu_ctx_sched_in(cpuctx, EVENT_PINNED, task);
	if (ctx)
		ctx_sched_in(ctx, cpuctx, EVENT_PINNED, task);
	cpu_ctx_sched_in(cpuctx, EVENT_FLEXIBLE, task);
	if (ctx)
		ctx_sched_in(ctx, cpuctx, EVENT_FLEXIBLE, task);
}

void task_ctx_sched_out(struct perf_event_context *ctx)
{
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	if (!cpuctx->task_ctx)
		return;
	if (WARN_ON_ONCE(ctx != cpuctx->task_ctx))
		return;
	ctx_sched_out(ctx, cpuctx, EVENT_ALL);
	cpuctx->task_ctx = nullptr;
}

// Swapping equivalent contexts at a context switch.

static bool context_equiv(struct perf_event_context *ctx1, struct perf_event_context *ctx2)
{
	if (ctx1->pin_count || ctx2->pin_count)
		return false;
	if (ctx1 == ctx2->parent_ctx && ctx1->generation == ctx2->parent_gen)
		return true;
	if (ctx1->parent_ctx == ctx2 && ctx1->parent_gen == ctx2->generation)
		return true;
	return ctx1->parent_ctx && ctx1->parent_ctx == ctx2->parent_ctx && ctx1->parent_gen == ctx2->parent_gen;
}


static void __perf_event_sync_stat(struct perf_event *event, struct perf_event *next_event)
{
	if (!event->attr.inherit_stat)
		return;
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	update_event_times(event);
	update_event_times(next_event);
	long value = atomic64_read(&next_event->count);
	value = atomic64_xchg(&event->count, value);
	atomic64_set(&next_event->count, value);
	u64 t = event->total_time_enabled;
	event->total_time_enabled = next_event->total_time_enabled;
	next_event->total_time_enabled = t;
	t = event->total_time_running;
	event->total_time_running = next_event->total_time_running;
	next_event->total_time_running = t;
	perf_event_update_userpage(event);
	perf_event_update_userpage(next_event);
}

static void perf_event_sync_stat(struct perf_event_context *ctx, struct perf_event_context *next_ctx)
{
	if (!ctx->nr_stat)
		return;
	update_context_time(ctx);
	struct list_head *a = ctx->event_list.next, *b = next_ctx->event_list.next;
	while (a != &ctx->event_list && b != &next_ctx->event_list) {
		__perf_event_sync_stat(list_entry(a, struct perf_event, event_entry),
				       list_entry(b, struct perf_event, event_entry));
		a = a->next;
		b = b->next;
	}
}

static void perf_event_context_sched_out(struct task_struct *task, int ctxn, struct task_struct *next)
{
	struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
	if (likely(!ctx))
		return;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	if (!cpuctx->task_ctx)
		return;
	bool do_switch = true;
	rcu_read_lock();
	struct perf_event_context *next_ctx = rcu_dereference(next->perf_event_ctxp[ctxn]);
	if (next_ctx) {
		struct perf_event_context *parent = rcu_dereference(ctx->parent_ctx);
		struct perf_event_context *next_parent = rcu_dereference(next_ctx->parent_ctx);
		if ((parent || next_parent) &&
		    (next_parent == ctx || parent == next_ctx || (parent && parent == next_parent))) {
			RawSpinLockGuard lock(ctx->lock);
			RawSpinLockGuard next_lock(next_ctx->lock);
			if (context_equiv(ctx, next_ctx)) {
				task->perf_event_ctxp[ctxn] = next_ctx;
				next->perf_event_ctxp[ctxn] = ctx;
				ctx->task = next;
				next_ctx->task = task;
				do_switch = false;
				perf_event_sync_stat(ctx, next_ctx);
			}
		}
	}
	rcu_read_unlock();
	if (do_switch) {
		RawSpinLockGuard guard(ctx->lock);
		ctx_sched_out(ctx, cpuctx, EVENT_ALL);
		cpuctx->task_ctx = nullptr;
	}
}

// Takes the cgroup events of every processor context here off (out),
// and puts them back for the task's cgroup (in).
void perf_cgroup_switch(struct task_struct *task, int mode)
{
	IrqSaveGuard irqs;
	RcuReadGuard rcu;
	struct pmu *pmu;
	list_for_each_entry_rcu(pmu, &pmus, entry) {
		struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
		if (cpuctx->unique_pmu != pmu || !cpuctx->ctx.nr_cgroups)
			continue;
		PerfCtxLock lock(cpuctx, cpuctx->task_ctx);
		perf_pmu_disable(cpuctx->ctx.pmu);
		if (mode & PERF_CGROUP_SWOUT) {
			cpu_ctx_sched_out(cpuctx, EVENT_ALL);
			cpuctx->cgrp = nullptr;
		}
		if (mode & PERF_CGROUP_SWIN) {
			WARN_ON_ONCE(cpuctx->cgrp);
			cpuctx->cgrp = perf_cgroup_from_task(task);
			cpu_ctx_sched_in(cpuctx, EVENT_ALL, task);
		}
		perf_pmu_enable(cpuctx->ctx.pmu);
	}
}

// Switches the cgroup events of a task going off (mode PERF_CGROUP_SWOUT)
// or coming on (PERF_CGROUP_SWIN) unless the other task of the switch is
// in the same cgroup, whose events then stay as they are.
static void perf_cgroup_sched(struct task_struct *task, struct task_struct *other, int mode)
{
	struct perf_cgroup *cgrp1, *cgrp2 = nullptr;
	{
		RcuReadGuard rcu;
		cgrp1 = perf_cgroup_from_task(task);
		if (other)
			cgrp2 = perf_cgroup_from_task(other);
	}
	if (cgrp1 != cgrp2)
		perf_cgroup_switch(task, mode);
}

extern "C" void __perf_event_task_sched_out(struct task_struct *task, struct task_struct *next)
{
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
		perf_event_context_sched_out(task, ctxn, next);
	if (atomic_read(this_cpu_ptr(&perf_cgroup_events)))
		perf_cgroup_sched(task, next, PERF_CGROUP_SWOUT);
}

void perf_event_context_sched_in(struct perf_event_context *ctx, struct task_struct *task)
{
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	if (cpuctx->task_ctx == ctx)
		return;
	{
		PerfCtxLock lock(cpuctx, ctx);
		perf_pmu_disable(ctx->pmu);
		cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
		if (ctx->nr_events)
			cpuctx->task_ctx = ctx;
		perf_event_sched_in(cpuctx, cpuctx->task_ctx, task);
		perf_pmu_enable(ctx->pmu);
	}
	perf_pmu_rotate_start(ctx->pmu);
}

// The branch stack of every PMU here whose processor context samples it
// is emptied, so that the next task's samples start with its own
// branches. (Task-bound branch-stack events need no flush: the driver
// resets the stack when such an event of another context goes on.)
static void perf_branch_stack_sched_in(struct task_struct *prev, struct task_struct *task)
{
	if (prev == task)
		return;
	IrqSaveGuard irqs;
	RcuReadGuard rcu;
	struct pmu *pmu;
	list_for_each_entry_rcu(pmu, &pmus, entry) {
		struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
		if (cpuctx->ctx.nr_branch_stack <= 0 || !pmu->flush_branch_stack)
			continue;
		PerfCtxLock lock(cpuctx, cpuctx->task_ctx);
		perf_pmu_disable(pmu);
		pmu->flush_branch_stack();
		perf_pmu_enable(pmu);
	}
}

extern "C" void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	// The cgroup's events first: scheduling a task context in puts the
	// processor context's classes in too, and a class already in is not
	// scheduled again, so a cgroup switched in after the task's contexts
	// would leave its events off while a task with events of its own runs.
	if (atomic_read(this_cpu_ptr(&perf_cgroup_events)))
		perf_cgroup_sched(task, prev, PERF_CGROUP_SWIN);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
		if (likely(!ctx))
			continue;
		perf_event_context_sched_in(ctx, task);
	}
	if (atomic_read(this_cpu_ptr(&perf_branch_stack_events)))
		perf_branch_stack_sched_in(prev, task);
}

// ---- Multiplexing and the tick -----------------------------------------------------

static void perf_pmu_rotate_start(struct pmu *pmu)
{
	struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
	struct list_head *head = this_cpu_ptr(&rotation_list);
	IrqSaveGuard irqs;
	if (list_empty(&cpuctx->rotation_list))
		list_add(&cpuctx->rotation_list, head);
}

static void perf_cpu_hrtimer_restart(struct perf_cpu_context *cpuctx)
{
	struct pmu *pmu = cpuctx->ctx.pmu;
	if (pmu->task_ctx_nr == perf_sw_context)
		return;
	if (hrtimer_active(&cpuctx->hrtimer))
		return;
	// Armed from scheduling paths that may hold the run-queue lock: no
	// wake-up from here.
	__hrtimer_start_range_ns(&cpuctx->hrtimer, cpuctx->hrtimer_interval, 0, HRTIMER_MODE_REL_PINNED, 0);
}

static void rotate_ctx(struct perf_event_context *ctx)
{
	if (!ctx->rotate_disable && !list_empty(&ctx->flexible_groups))
		list_move_tail(ctx->flexible_groups.next, &ctx->flexible_groups);
}

static bool perf_rotate_context(struct perf_cpu_context *cpuctx)
{
	struct perf_event_context *ctx = cpuctx->task_ctx;
	bool rotate = false, remove = true;
	if (cpuctx->ctx.nr_events) {
		remove = false;
		if (cpuctx->ctx.nr_events != cpuctx->ctx.nr_active)
			rotate = true;
	}
	if (ctx && ctx->nr_events) {
		remove = false;
		if (ctx->nr_events != ctx->nr_active)
			rotate = true;
	}
	if (rotate) {
		PerfCtxLock lock(cpuctx, ctx);
		perf_pmu_disable(cpuctx->ctx.pmu);
		cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
		if (ctx)
			ctx_sched_out(ctx, cpuctx, EVENT_FLEXIBLE);
		rotate_ctx(&cpuctx->ctx);
		if (ctx)
			rotate_ctx(ctx);
		perf_event_sched_in(cpuctx, ctx, current);
		perf_pmu_enable(cpuctx->ctx.pmu);
	}
	if (remove)
		list_del_init(&cpuctx->rotation_list);
	return rotate;
}

enum hrtimer_restart perf_cpu_hrtimer_handler(struct hrtimer *hr)
{
	struct perf_cpu_context *cpuctx = container_of(hr, struct perf_cpu_context, hrtimer);
	if (!perf_rotate_context(cpuctx))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(hr, cpuctx->hrtimer_interval);
	return HRTIMER_RESTART;
}

static void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 target = perf::period_for(count, nsec, event->attr.sample_freq);
	hwc->sample_period = perf::filtered_period(hwc->sample_period, target);
	if (atomic64_read(&hwc->period_left) > static_cast<long>(8 * hwc->sample_period)) {
		if (disable)
			event->pmu->stop(event, PERF_PMU_FLAG_UPDATE);
		atomic64_set(&hwc->period_left, 0);
		if (disable)
			event->pmu->start(event, PERF_PMU_FLAG_RELOAD);
	}
}

static void perf_adjust_freq_unthr_context(struct perf_event_context *ctx, int needs_unthr)
{
	if (!(ctx->nr_freq || needs_unthr))
		return;
	RawSpinLockGuard guard(ctx->lock);
	perf_pmu_disable(ctx->pmu);
	struct perf_event *event;
	list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
		if (event->state != PERF_EVENT_STATE_ACTIVE)
			continue;
		if (!perf_event_filter_match(event))
			continue;
		perf_pmu_disable(event->pmu);
		struct hw_perf_event *hwc = &event->hw;
		if (hwc->interrupts == PERF_INTERRUPTS_THROTTLED) {
			hwc->interrupts = 0;
			perf_log_throttle(event, 1);
			event->pmu->start(event, 0);
		}
		if (event->attr.freq && event->attr.sample_freq) {
			event->pmu->stop(event, PERF_PMU_FLAG_UPDATE);
			u64 now = static_cast<u64>(atomic64_read(&event->count));
			s64 delta = static_cast<s64>(now - hwc->freq_count_stamp);
			hwc->freq_count_stamp = now;
			if (delta > 0)
				perf_adjust_period(event, TICK_NSEC, static_cast<u64>(delta), false);
			event->pmu->start(event, delta > 0 ? PERF_PMU_FLAG_RELOAD : 0);
		}
		perf_pmu_enable(event->pmu);
	}
	perf_pmu_enable(ctx->pmu);
}

extern "C" void perf_event_task_tick(void)
{
	WARN_ON(!irqs_disabled());
	__this_cpu_write(perf_throttled_seq, __this_cpu_read(perf_throttled_seq) + 1);
	int throttled = __this_cpu_read(perf_throttled_count);
	__this_cpu_write(perf_throttled_count, 0);
	struct list_head *head = this_cpu_ptr(&rotation_list);
	struct perf_cpu_context *cpuctx, *tmp;
	list_for_each_entry_safe(cpuctx, tmp, head, rotation_list) {
		perf_adjust_freq_unthr_context(&cpuctx->ctx, throttled);
		if (cpuctx->task_ctx)
			perf_adjust_freq_unthr_context(cpuctx->task_ctx, throttled);
	}
}

// ---- Overflow ----------------------------------------------------------------------

#define PERF_DURATION_WARNING                                                        \
	"perf interrupt took too long (%lld > %lld), lowering kernel.perf_event_max_sample_rate to %d\n"

// At most ten warnings in five seconds, with the figures in force when the
// work runs.
static void perf_duration_warn(struct irq_work *)
{
	static DEFINE_RATELIMIT_STATE(duration_warnings, 5 * PERF_TICK_HZ, 10);
	if (!___ratelimit(&duration_warnings, __func__))
		return;
	u64 avg = __this_cpu_read(running_sample_length) / 128;
	printk(KERN_WARNING PERF_DURATION_WARNING, static_cast<long long>(avg),
	       static_cast<long long>(perf_sample_allowed_ns / 2), sysctl_perf_event_sample_rate);
}

static DEFINE_IRQ_WORK(perf_duration_work, perf_duration_warn);

extern "C" void perf_sample_event_took(u64 sample_len_ns)
{
	if (!perf_sample_allowed_ns)
		return;
	u64 *running = this_cpu_ptr(&running_sample_length);
	u64 len = *running;
	len -= len / 128;
	len += sample_len_ns;
	*running = len;
	u64 avg = len / 128;
	if (avg <= static_cast<u64>(perf_sample_allowed_ns))
		return;
	if (max_samples_per_tick <= 1)
		return;
	int allowed_before = perf_sample_allowed_ns;
	max_samples_per_tick = (max_samples_per_tick + 1) / 2;
	sysctl_perf_event_sample_rate = max_samples_per_tick * PERF_TICK_HZ;
	perf_sample_period_ns = static_cast<int>(NSEC_PER_SEC / sysctl_perf_event_sample_rate);
	perf_sample_allowed_ns = perf_sample_period_ns * sysctl_perf_cpu_time_max_percent / 100;
	// Usually from the NMI: the warning waits for the interrupt work, and
	// only a lowering while one is still queued goes out at once.
	if (!irq_work_queue(&perf_duration_work))
		early_printk(PERF_DURATION_WARNING, static_cast<long long>(avg),
			     static_cast<long long>(allowed_before / 2), sysctl_perf_event_sample_rate);
}

static int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
				 struct pt_regs *regs)
{
	if (unlikely(!is_sampling_event(event)))
		return 0;
	struct hw_perf_event *hwc = &event->hw;
	int events = atomic_read(&event->event_limit);
	int ret = 0;
	u64 seq = __this_cpu_read(perf_throttled_seq);
	if (seq != hwc->interrupts_seq) {
		hwc->interrupts_seq = seq;
		hwc->interrupts = 1;
	} else if (hwc->interrupts != PERF_INTERRUPTS_THROTTLED) {
		hwc->interrupts++;
		if (unlikely(throttle && hwc->interrupts >= static_cast<u64>(max_samples_per_tick))) {
			__this_cpu_write(perf_throttled_count, __this_cpu_read(perf_throttled_count) + 1);
			hwc->interrupts = PERF_INTERRUPTS_THROTTLED;
			perf_log_throttle(event, 0);
			ret = 1;
		}
	}
	if (event->attr.freq) {
		u64 now = perf_clock();
		s64 delta = static_cast<s64>(now - hwc->freq_time_stamp);
		hwc->freq_time_stamp = now;
		if (delta > 0 && delta < static_cast<s64>(2 * TICK_NSEC))
			perf_adjust_period(event, static_cast<u64>(delta), hwc->last_period, true);
	}
	event->pending_kill = POLL_IN;
	if (events && atomic_dec_and_test(&event->event_limit)) {
		ret = 1;
		event->pending_kill = POLL_HUP;
		event->pending_disable = 1;
		irq_work_queue(&event->pending);
	}
	if (event->overflow_handler)
		event->overflow_handler(event, data, regs);
	else
		perf_event_output(event, data, regs);
	if (event->fasync && event->pending_kill) {
		event->pending_wakeup = 1;
		irq_work_queue(&event->pending);
	}
	return ret;
}

int perf_event_overflow_throttle(struct perf_event *event, int throttle, struct perf_sample_data *data,
				 struct pt_regs *regs)
{
	return __perf_event_overflow(event, throttle, data, regs);
}

extern "C" int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	return __perf_event_overflow(event, 1, data, regs);
}
EXPORT_SYMBOL_GPL(perf_event_overflow);


static void perf_pending_event(struct irq_work *entry)
{
	struct perf_event *event = container_of(entry, struct perf_event, pending);
	int rctx = perf_swevent_get_recursion_context();
	if (event->pending_disable) {
		event->pending_disable = 0;
		__perf_event_disable(event);
	}
	if (event->pending_wakeup) {
		event->pending_wakeup = 0;
		perf_event_wakeup(event);
	}
	if (rctx >= 0)
		perf_swevent_put_recursion_context(rctx);
}

// ---- Install, remove, enable, disable, read ----------------------------------------

static int __perf_install_in_context(void *info)
{
	auto *event = static_cast<struct perf_event *>(info);
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	struct perf_event_context *task_ctx = cpuctx->task_ctx;
	struct task_struct *task = current;
	PerfCtxLock lock(cpuctx, task_ctx);
	perf_pmu_disable(cpuctx->ctx.pmu);
	if (task_ctx)
		task_ctx_sched_out(task_ctx);
	if (ctx->task && task_ctx != ctx) {
		lock.switch_task_ctx(ctx);
		task_ctx = ctx;
	}
	if (task_ctx) {
		cpuctx->task_ctx = task_ctx;
		task = task_ctx->task;
	}
	cpu_ctx_sched_out(cpuctx, EVENT_ALL);
	update_context_time(ctx);
	// The first cgroup event of this processor follows the cgroup that
	// runs here from now on, not from the next switch of cgroups.
	if (is_cgroup_event(event) && !cpuctx->cgrp) {
		RcuReadGuard rcu;
		cpuctx->cgrp = perf_cgroup_from_task(current);
		this_cpu_ptr(cpuctx->cgrp->info)->timestamp = perf_clock();
	}
	update_cgrp_time_from_event(event);
	add_event_to_ctx(event, ctx);
	perf_event_sched_in(cpuctx, task_ctx, task);
	perf_pmu_enable(cpuctx->ctx.pmu);
	return 0;
}

void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
	WARN_ON_ONCE(!mutex_is_locked(&ctx->mutex));
	event->ctx = ctx;
	if (event->cpu != -1)
		event->cpu = cpu;
	struct task_struct *task = ctx->task;
	if (!task) {
		cpu_function_call(cpu, __perf_install_in_context, event);
		return;
	}
	for (;;) {
		if (!task_function_call(task, __perf_install_in_context, event))
			return;
		RawSpinLockIrqGuard guard(ctx->lock);
		if (ctx->is_active) {
			task = ctx->task;
			continue;
		}
		add_event_to_ctx(event, ctx);
		return;
	}
}

struct remove_event {
	struct perf_event *event;
	bool detach_group;
};

static int __perf_remove_from_context(void *info)
{
	auto *re = static_cast<struct remove_event *>(info);
	struct perf_event *event = re->event;
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	RawSpinLockGuard guard(ctx->lock);
	event_sched_out(event, cpuctx, ctx);
	if (re->detach_group)
		perf_group_detach(event);
	list_del_event(event, ctx);
	if (!ctx->nr_events && cpuctx->task_ctx == ctx) {
		ctx->is_active = 0;
		cpuctx->task_ctx = nullptr;
	}
	return 0;
}

void perf_remove_from_context(struct perf_event *event, bool detach_group)
{
	struct perf_event_context *ctx = event->ctx;
	struct task_struct *task = ctx->task;
	struct remove_event re = {event, detach_group};
	WARN_ON_ONCE(!mutex_is_locked(&ctx->mutex));
	if (!task) {
		cpu_function_call(event->cpu, __perf_remove_from_context, &re);
		return;
	}
	for (;;) {
		if (!task_function_call(task, __perf_remove_from_context, &re))
			return;
		RawSpinLockIrqGuard guard(ctx->lock);
		if (ctx->is_active) {
			task = ctx->task;
			continue;
		}
		if (detach_group)
			perf_group_detach(event);
		list_del_event(event, ctx);
		return;
	}
}

int __perf_event_disable(void *info)
{
	auto *event = static_cast<struct perf_event *>(info);
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	if (ctx->task && cpuctx->task_ctx != ctx)
		return -EINVAL;
	RawSpinLockGuard guard(ctx->lock);
	if (event->state >= PERF_EVENT_STATE_INACTIVE) {
		update_context_time(ctx);
		update_group_times(event);
		if (event == event->group_leader)
			group_sched_out(event, cpuctx, ctx);
		else
			event_sched_out(event, cpuctx, ctx);
		event->state = PERF_EVENT_STATE_OFF;
	}
	return 0;
}

extern "C" void perf_event_disable(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	struct task_struct *task = ctx->task;
	if (!task) {
		cpu_function_call(event->cpu, __perf_event_disable, event);
		return;
	}
	for (;;) {
		if (!task_function_call(task, __perf_event_disable, event))
			return;
		RawSpinLockIrqGuard guard(ctx->lock);
		if (event->state == PERF_EVENT_STATE_ACTIVE) {
			task = ctx->task;
			continue;
		}
		if (event->state == PERF_EVENT_STATE_INACTIVE) {
			update_group_times(event);
			event->state = PERF_EVENT_STATE_OFF;
		}
		return;
	}
}
EXPORT_SYMBOL_GPL(perf_event_disable);

void __perf_event_mark_enabled(struct perf_event *event)
{
	u64 tstamp = perf_event_time(event);
	event->state = PERF_EVENT_STATE_INACTIVE;
	event->tstamp_enabled = tstamp - event->total_time_enabled;
	struct perf_event *sub;
	list_for_each_entry(sub, &event->sibling_list, group_entry)
		if (sub->state >= PERF_EVENT_STATE_INACTIVE)
			sub->tstamp_enabled = tstamp - sub->total_time_enabled;
}

static int __perf_event_enable(void *info)
{
	auto *event = static_cast<struct perf_event *>(info);
	struct perf_event_context *ctx = event->ctx;
	struct perf_event *leader = event->group_leader;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	if (!ctx->is_active)
		return -EINVAL;
	RawSpinLockGuard guard(ctx->lock);
	update_context_time(ctx);
	if (event->state >= PERF_EVENT_STATE_INACTIVE)
		return 0;
	// The cgroup's clock runs from the context's while its task runs.
	perf_cgroup_set_timestamp(current, ctx);
	__perf_event_mark_enabled(event);
	if (!perf_event_filter_match(event)) {
		perf_cgroup_defer_enabled(event);
		return 0;
	}
	if (leader != event && leader->state != PERF_EVENT_STATE_ACTIVE)
		return 0;
	int err = 0;
	if (!group_can_go_on(event, cpuctx, 1)) {
		err = -EEXIST;
	} else {
		err = event == leader ? group_sched_in(event, cpuctx, ctx) : event_sched_in(event, cpuctx, ctx);
	}
	if (err) {
		if (leader != event) {
			group_sched_out(leader, cpuctx, ctx);
			perf_cpu_hrtimer_restart(cpuctx);
		}
		if (leader->attr.pinned) {
			update_group_times(leader);
			leader->state = PERF_EVENT_STATE_ERROR;
		}
	}
	return 0;
}

extern "C" void perf_event_enable(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	struct task_struct *task = ctx->task;
	if (!task) {
		cpu_function_call(event->cpu, __perf_event_enable, event);
		return;
	}
	for (;;) {
		{
			RawSpinLockIrqSaveGuard guard(ctx->lock);
			if (event->state >= PERF_EVENT_STATE_INACTIVE)
				return;
			if (event->state == PERF_EVENT_STATE_ERROR)
				event->state = PERF_EVENT_STATE_OFF;
			// A context that runs nowhere is changed in place.
			if (!ctx->is_active) {
				__perf_event_mark_enabled(event);
				return;
			}
			task = ctx->task;
		}
		if (!task_function_call(task, __perf_event_enable, event))
			return;
	}
}
EXPORT_SYMBOL_GPL(perf_event_enable);

extern "C" int perf_event_refresh(struct perf_event *event, int refresh)
{
	if (event->attr.inherit || !is_sampling_event(event))
		return -EINVAL;
	atomic_add(refresh, &event->event_limit);
	perf_event_enable(event);
	return 0;
}
EXPORT_SYMBOL_GPL(perf_event_refresh);

static void __perf_event_read(void *info)
{
	auto *event = static_cast<struct perf_event *>(info);
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	if (ctx->task && cpuctx->task_ctx != ctx)
		return;
	RawSpinLockGuard guard(ctx->lock);
	if (ctx->is_active) {
		update_context_time(ctx);
		update_cgrp_time_from_event(event);
	}
	update_event_times(event);
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
}

u64 perf_event_read(struct perf_event *event)
{
	if (event->state == PERF_EVENT_STATE_ACTIVE) {
		smp_call_function_single(event->oncpu, __perf_event_read, event, 1);
	} else if (event->state == PERF_EVENT_STATE_INACTIVE) {
		struct perf_event_context *ctx = event->ctx;
		RawSpinLockIrqSaveGuard guard(ctx->lock);
		if (ctx->is_active)
			update_context_time(ctx);
		update_event_times(event);
	}
	return perf_event_count(event);
}

void perf_event_read_for_sample(struct perf_event *event)
{
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
}

extern "C" u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
	MutexGuard guard(event->child_mutex);
	u64 total = perf_event_read(event);
	*enabled = event->total_time_enabled + static_cast<u64>(atomic64_read(&event->child_total_time_enabled));
	*running = event->total_time_running + static_cast<u64>(atomic64_read(&event->child_total_time_running));
	struct perf_event *child;
	list_for_each_entry(child, &event->child_list, child_list) {
		total += perf_event_read(child);
		*enabled += child->total_time_enabled;
		*running += child->total_time_running;
	}
	return total;
}
EXPORT_SYMBOL_GPL(perf_event_read_value);

static bool has_branch_stack(const struct perf_event *event)
{
	return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK;
}

// What an event costs its processor: branch-stack events not bound to a
// task flush the stack at each switch there, cgroup events switch with
// the task's cgroup. Moves with the event when it changes processor.
// delta is +1 when the event is accounted and -1 when it is unaccounted.
static void adjust_event_cpu_counts(struct perf_event *event, int cpu, int delta)
{
	if (event->parent)
		return;
	if (has_branch_stack(event) && !(event->attach_state & PERF_ATTACHED_TASK))
		atomic_add(delta, per_cpu_ptr(&perf_branch_stack_events, cpu));
	if (is_cgroup_event(event))
		atomic_add(delta, per_cpu_ptr(&perf_cgroup_events, cpu));
}

// Moves every event of a PMU's processor context from one processor to
// another (a package's designated processor going down).
extern "C" void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu)
{
	struct perf_event_context *src_ctx = &per_cpu_ptr(pmu->pmu_cpu_context, src_cpu)->ctx;
	struct perf_event_context *dst_ctx = &per_cpu_ptr(pmu->pmu_cpu_context, dst_cpu)->ctx;
	LIST_HEAD(events);
	{
		MutexGuard guard(src_ctx->mutex);
		struct perf_event *event, *tmp;
		list_for_each_entry_safe(event, tmp, &src_ctx->event_list, event_entry) {
			perf_remove_from_context(event, false);
			adjust_event_cpu_counts(event, src_cpu, -1);
			put_ctx(src_ctx);
			list_add(&event->migrate_entry, &events);
		}
	}
	synchronize_sched();
	MutexGuard guard(dst_ctx->mutex);
	struct perf_event *event, *tmp;
	list_for_each_entry_safe(event, tmp, &events, migrate_entry) {
		list_del_init(&event->migrate_entry);
		if (event->state >= PERF_EVENT_STATE_OFF)
			event->state = PERF_EVENT_STATE_INACTIVE;
		adjust_event_cpu_counts(event, dst_cpu, 1);
		perf_install_in_context(dst_ctx, event, dst_cpu);
		get_ctx(dst_ctx);
	}
}
EXPORT_SYMBOL_GPL(perf_pmu_migrate_context);

// ---- Allocation and freeing --------------------------------------------------------

// What an event adds to the global counts while it lives, its
// processor's included: each count it takes part in moves by delta, +1
// when it is accounted and -1 when it is unaccounted, so the two always
// move the same counts. An inherited copy counts through its parent.
static void adjust_event_counts(struct perf_event *event, int delta)
{
	if (event->parent)
		return;
	if (event->attach_state & PERF_ATTACHED_TASK)
		atomic_add(delta, &perf_sched_events);
	if (event->attr.mmap || event->attr.mmap_data || event->attr.mmap2)
		atomic_add(delta, &nr_mmap_events);
	if (event->attr.comm)
		atomic_add(delta, &nr_comm_events);
	if (event->attr.task)
		atomic_add(delta, &nr_task_events);
	if (event->attr.freq)
		atomic_add(delta, &nr_freq_events);
	if (has_branch_stack(event) && !(event->attach_state & PERF_ATTACHED_TASK))
		atomic_add(delta, &perf_sched_events);
	if (is_cgroup_event(event))
		atomic_add(delta, &perf_sched_events);
	adjust_event_cpu_counts(event, event->cpu, delta);
}

void account_event(struct perf_event *event) { adjust_event_counts(event, 1); }

static void unaccount_event(struct perf_event *event) { adjust_event_counts(event, -1); }

struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
					   struct perf_event *group_leader, struct perf_event *parent_event,
					   perf_overflow_handler_t overflow_handler, void *context)
{
	if (cpu != -1 || !task) {
		if (cpu < 0 || cpu >= static_cast<int>(nr_cpu_ids))
			return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
	}
	auto *event = static_cast<struct perf_event *>(kzalloc(sizeof(struct perf_event), GFP_KERNEL));
	if (!event)
		return static_cast<struct perf_event *>(ERR_PTR(-ENOMEM));
	if (!group_leader)
		group_leader = event;
	mutex_init(&event->child_mutex);
	INIT_LIST_HEAD(&event->child_list);
	INIT_LIST_HEAD(&event->group_entry);
	INIT_LIST_HEAD(&event->event_entry);
	INIT_LIST_HEAD(&event->sibling_list);
	INIT_LIST_HEAD(&event->rb_entry);
	INIT_LIST_HEAD(&event->active_entry);
	INIT_LIST_HEAD(&event->migrate_entry);
	INIT_LIST_HEAD(&event->owner_entry);
	init_waitqueue_head(&event->waitq);
	init_irq_work(&event->pending, perf_pending_event);
	mutex_init(&event->mmap_mutex);
	atomic_long_set(&event->refcount, 1);
	event->cpu = cpu;
	event->attr = *attr;
	event->group_leader = group_leader;
	event->pmu = nullptr;
	event->oncpu = -1;
	event->parent = parent_event;
	event->ns = get_pid_ns(task_active_pid_ns(current));
	event->id = static_cast<u64>(atomic64_add_return(1, &perf_event_id));
	event->state = PERF_EVENT_STATE_INACTIVE;
	if (task) {
		event->attach_state = PERF_ATTACHED_TASK;
		if (attr->type == PERF_TYPE_TRACEPOINT)
			event->hw.tp_target = task;
		else if (attr->type == PERF_TYPE_BREAKPOINT)
			event->hw.bp_target = task;
	}
	if (!overflow_handler && parent_event) {
		overflow_handler = parent_event->overflow_handler;
		context = parent_event->overflow_handler_context;
	}
	event->overflow_handler = overflow_handler;
	event->overflow_handler_context = context;
	if (attr->disabled)
		event->state = PERF_EVENT_STATE_OFF;
	struct hw_perf_event *hwc = &event->hw;
	hwc->sample_period = attr->sample_period;
	if (attr->freq && attr->sample_freq)
		hwc->sample_period = 1;
	hwc->last_period = hwc->sample_period;
	atomic64_set(&hwc->period_left, static_cast<long>(hwc->sample_period));
	int err = 0;
	if (attr->inherit && (attr->read_format & PERF_FORMAT_GROUP))
		err = -EINVAL;
	if (!err)
		err = perf_init_event(event);
	if (!err && !event->parent && (attr->sample_type & PERF_SAMPLE_CALLCHAIN)) {
		err = get_callchain_buffers();
		if (err) {
			if (event->destroy)
				event->destroy(event);
			module_put(event->pmu->module);
		}
	}
	if (err) {
		put_pid_ns(event->ns);
		kfree(event);
		return static_cast<struct perf_event *>(ERR_PTR(err));
	}
	return event;
}

static void free_event_rcu(struct rcu_head *head)
{
	struct perf_event *event = container_of(head, struct perf_event, callback_head);
	if (event->ns)
		put_pid_ns(event->ns);
	kfree(event);
}

void __free_event(struct perf_event *event)
{
	if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN))
		put_callchain_buffers();
	if (is_cgroup_event(event))
		perf_detach_cgroup(event);
	if (event->destroy)
		event->destroy(event);
	if (event->ctx)
		put_ctx(event->ctx);
	if (event->pmu)
		module_put(event->pmu->module);
	call_rcu_sched(&event->callback_head, free_event_rcu);
}

static void _free_event(struct perf_event *event)
{
	irq_work_sync(&event->pending);
	unaccount_event(event);
	if (event->rb) {
		MutexGuard guard(event->mmap_mutex);
		ring_buffer_attach(event, nullptr);
	}
	__free_event(event);
}

void free_event(struct perf_event *event)
{
	if (atomic_long_read(&event->refcount) != 1) {
		pr_warn("unexpected event refcount: %ld; ptr=%p\n", atomic_long_read(&event->refcount),
			static_cast<void *>(event));
		return;
	}
	atomic_long_set(&event->refcount, 0);
	_free_event(event);
}

void put_event(struct perf_event *event)
{
	if (!atomic_long_dec_and_test(&event->refcount))
		return;
	struct task_struct *owner;
	rcu_read_lock();
	owner = READ_ONCE(event->owner);
	if (owner)
		get_task_struct(owner);
	rcu_read_unlock();
	if (owner) {
		{
			MutexGuard guard(owner->perf_event_mutex);
			if (event->owner)
				list_del_init(&event->owner_entry);
		}
		put_task_struct(owner);
	}
	struct perf_event_context *ctx = event->ctx;
	{
		MutexGuard guard(ctx->mutex);
		WARN_ON_ONCE(ctx->parent_ctx);
		perf_remove_from_context(event, true);
	}
	_free_event(event);
}

extern "C" int perf_event_release_kernel(struct perf_event *event)
{
	put_event(event);
	return 0;
}
EXPORT_SYMBOL_GPL(perf_event_release_kernel);

extern "C" struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu,
							       struct task_struct *task,
							       perf_overflow_handler_t overflow_handler, void *context)
{
	struct perf_event *event = perf_event_alloc(attr, cpu, task, nullptr, nullptr, overflow_handler, context);
	if (IS_ERR(event))
		return event;
	account_event(event);
	// The PMU may have moved the event to another processor (a
	// package's collecting processor): it goes where event->cpu says.
	struct perf_event_context *ctx = find_get_context(event->pmu, task, event->cpu);
	if (IS_ERR(ctx)) {
		long err = PTR_ERR(ctx);
		free_event(event);
		return static_cast<struct perf_event *>(ERR_PTR(err));
	}
	{
		MutexGuard guard(ctx->mutex);
		perf_install_in_context(ctx, event, event->cpu);
		perf_unpin_context(ctx);
	}
	perf_event_set_sizes(event);
	return event;
}
EXPORT_SYMBOL_GPL(perf_event_create_kernel_counter);

// ---- Sample-rate settings ----------------------------------------------------------

static void update_perf_cpu_limits(void)
{
	u64 tmp = static_cast<u64>(perf_sample_period_ns) * static_cast<u64>(sysctl_perf_cpu_time_max_percent) / 100;
	perf_sample_allowed_ns = static_cast<int>(tmp);
}

extern "C" int perf_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	max_samples_per_tick = (sysctl_perf_event_sample_rate + PERF_TICK_HZ - 1) / PERF_TICK_HZ;
	perf_sample_period_ns = static_cast<int>(NSEC_PER_SEC / sysctl_perf_event_sample_rate);
	update_perf_cpu_limits();
	return 0;
}

extern "C" int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void __user *buffer,
						 size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	update_perf_cpu_limits();
	return 0;
}

// ---- Processor hot-plug and reboot ------------------------------------------------

void perf_event_init_cpu(unsigned int cpu);
void perf_swevent_exit_cpu(unsigned int cpu);

// On the dying processor: its contexts leave the rotation and lose their
// events, which stay allocated, inactive and detached until their files
// are closed.
static int __perf_event_exit_context(void *info)
{
	auto *ctx = static_cast<struct perf_event_context *>(info);
	struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
	WARN_ON(!irqs_disabled());
	list_del_init(&cpuctx->rotation_list);
	RawSpinLockGuard guard(ctx->lock);
	struct perf_event *event, *tmp;
	list_for_each_entry_safe(event, tmp, &ctx->event_list, event_entry) {
		event_sched_out(event, cpuctx, ctx);
		list_del_event(event, ctx);
	}
	return 0;
}

static void perf_event_exit_cpu(unsigned int cpu)
{
	{
		MutexGuard guard(pmus_lock);
		struct pmu *pmu;
		list_for_each_entry(pmu, &pmus, entry) {
			struct perf_event_context *ctx = &per_cpu_ptr(pmu->pmu_cpu_context, cpu)->ctx;
			MutexGuard ctx_guard(ctx->mutex);
			cpu_function_call(static_cast<int>(cpu), __perf_event_exit_context, ctx);
		}
	}
	perf_swevent_exit_cpu(cpu);
}

static int perf_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	const unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
	case CPU_EV_DOWN_FAILED:
		perf_event_init_cpu(cpu);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DOWN_PREPARE:
		perf_event_exit_cpu(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block perf_cpu_nb = {.notifier_call = perf_cpu_notify};

static int perf_reboot(struct notifier_block *, unsigned long, void *)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		perf_event_exit_cpu(cpu);
	return NOTIFY_OK;
}

static struct notifier_block perf_reboot_notifier = {.notifier_call = perf_reboot};

// ---- Start-up ----------------------------------------------------------------------

void perf_swevent_init_cpus(void);

extern "C" void __init perf_event_init(void)
{
	perf_event_init_task(current);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(per_cpu_ptr(&rotation_list, cpu));
	perf_swevent_init_cpus();
	{
		CpuMapsUpdateGuard maps;
		perf_event_init_cpu(smp_processor_id());
		__register_cpu_notifier(&perf_cpu_nb);
	}
	register_reboot_notifier(&perf_reboot_notifier);
	const int ret = init_hw_breakpoint();
	WARN(ret, "hw_breakpoint initialization failed with: %d", ret);
}
