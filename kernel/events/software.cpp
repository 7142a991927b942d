// Software event sources: the "software" PMU that counts what other
// subsystems report (faults, context switches, migrations), and the two
// clock PMUs that count processor and task time and sample with a
// high-resolution timer. All use the software task-context slot, so they
// share one processor context per processor.
#include <asm/irq_regs.h>
#include <asm/numa.h>
#include <asm/ptrace.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/sched/clock.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ftrace_event.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include "internal.h"

static constexpr int SWEVENT_HLIST_SIZE = 256;
static constexpr u64 MIN_HRTIMER_PERIOD_NS = 10000;

struct swevent_hlist {
	struct hlist_head heads[SWEVENT_HLIST_SIZE];
	struct rcu_head callback_head;
};

struct swevent_htable {
	struct swevent_hlist *swevent_hlist; // RCU-published, changed under hlist_mutex
	struct mutex hlist_mutex;
	int hlist_refcount;
	int recursion[4];
	bool online;
};

static DEFINE_PER_CPU(struct swevent_htable, swevent_htable);

int perf_recursion_level(void)
{
	if (in_nmi())
		return 3;
	if (in_irq())
		return 2;
	if (in_softirq())
		return 1;
	return 0;
}

extern "C" int perf_swevent_get_recursion_context(void)
{
	struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
	int rctx = perf_recursion_level();
	if (swhash->recursion[rctx])
		return -1;
	swhash->recursion[rctx]++;
	barrier();
	return rctx;
}
EXPORT_SYMBOL_GPL(perf_swevent_get_recursion_context);

extern "C" void perf_swevent_put_recursion_context(int rctx)
{
	struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
	barrier();
	swhash->recursion[rctx]--;
}
EXPORT_SYMBOL_GPL(perf_swevent_put_recursion_context);

// ---- Counting and sampling ---------------------------------------------------------

u64 perf_swevent_set_period(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 period = hwc->last_period;
	hwc->last_period = hwc->sample_period;
	for (;;) {
		long old = atomic64_read(&hwc->period_left);
		perf::overflow_split split = perf::split_overflows(period, old);
		if (!split.overflows)
			return 0;
		if (atomic64_cmpxchg(&hwc->period_left, old, split.left) == old)
			return split.overflows;
	}
}

static void perf_swevent_overflow(struct perf_event *event, u64 overflow, struct perf_sample_data *data,
				  struct pt_regs *regs)
{
	struct hw_perf_event *hwc = &event->hw;
	int throttle = 0;
	if (!overflow)
		overflow = perf_swevent_set_period(event);
	if (hwc->interrupts == PERF_INTERRUPTS_THROTTLED)
		return;
	for (; overflow; overflow--) {
		if (perf_event_overflow_throttle(event, throttle, data, regs))
			break;
		throttle = 1;
	}
}

static void perf_swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data,
			       struct pt_regs *regs)
{
	struct hw_perf_event *hwc = &event->hw;
	atomic64_add(static_cast<long>(nr), &event->count);
	if (!regs)
		return;
	if (!event->attr.sample_period)
		return;
	if ((event->attr.sample_type & PERF_SAMPLE_PERIOD) && !event->attr.freq) {
		data->period = nr;
		return perf_swevent_overflow(event, 1, data, regs);
	}
	data->period = hwc->last_period;
	if (nr == 1 && hwc->sample_period == 1 && !event->attr.freq)
		return perf_swevent_overflow(event, 1, data, regs);
	if (atomic64_add_return(static_cast<long>(nr), &hwc->period_left) < 0)
		return;
	perf_swevent_overflow(event, 0, data, regs);
}

static bool perf_exclude_event(struct perf_event *event, struct pt_regs *regs)
{
	if (event->hw.state & PERF_HW_STOPPED)
		return true;
	if (regs) {
		if (event->attr.exclude_user && user_mode(regs))
			return true;
		if (event->attr.exclude_kernel && !user_mode(regs))
			return true;
	}
	return false;
}

static bool perf_swevent_match(struct perf_event *event, u32 type, u32 event_id, struct pt_regs *regs)
{
	if (event->attr.type != type)
		return false;
	if (event->attr.config != event_id)
		return false;
	return !perf_exclude_event(event, regs);
}

static struct hlist_head *find_swevent_head_rcu(struct swevent_htable *swhash, u32 type, u32 event_id)
{
	struct swevent_hlist *hlist = rcu_dereference(swhash->swevent_hlist);
	if (!hlist)
		return nullptr;
	return &hlist->heads[perf::swevent_hash(type, event_id)];
}

static void do_perf_sw_event(u32 type, u32 event_id, u64 nr, struct perf_sample_data *data,
			     struct pt_regs *regs)
{
	struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
	rcu_read_lock();
	struct hlist_head *head = find_swevent_head_rcu(swhash, type, event_id);
	if (head) {
		struct perf_event *event;
		hlist_for_each_entry_rcu(event, head, hlist_entry)
			if (perf_swevent_match(event, type, event_id, regs))
				perf_swevent_event(event, nr, data, regs);
	}
	rcu_read_unlock();
}

extern "C" void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	preempt_disable();
	int rctx = perf_swevent_get_recursion_context();
	if (rctx >= 0) {
		struct perf_sample_data data;
		perf_sample_data_init(&data, addr, 0);
		do_perf_sw_event(PERF_TYPE_SOFTWARE, event_id, nr, &data, regs);
		perf_swevent_put_recursion_context(rctx);
	}
	preempt_enable();
}
EXPORT_SYMBOL_GPL(__perf_sw_event);

extern "C" void perf_bp_event(struct perf_event *bp, void *data)
{
	auto *regs = static_cast<struct pt_regs *>(data);
	struct perf_sample_data sample;
	perf_sample_data_init(&sample, bp->attr.bp_addr, 0);
	if (!bp->hw.state && !perf_exclude_event(bp, regs))
		perf_swevent_event(bp, 1, &sample, regs);
}

// ---- The software PMU --------------------------------------------------------------

static void perf_swevent_read(struct perf_event *)
{
}

static int perf_swevent_event_idx(struct perf_event *)
{
	return 0;
}

static int perf_swevent_add(struct perf_event *event, int flags)
{
	struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
	struct hw_perf_event *hwc = &event->hw;
	if (event->attr.sample_period) {
		hwc->last_period = hwc->sample_period;
		perf_swevent_set_period(event);
	}
	hwc->state = (flags & PERF_PMU_FLAG_START) ? 0 : PERF_HW_STOPPED;
	struct swevent_hlist *hlist = swhash->swevent_hlist;
	if (!hlist) {
		WARN_ON_ONCE(swhash->online);
		return -EINVAL;
	}
	hlist_add_head_rcu(&event->hlist_entry,
			   &hlist->heads[perf::swevent_hash(event->attr.type, static_cast<u32>(event->attr.config))]);
	return 0;
}

static void perf_swevent_del(struct perf_event *event, int)
{
	hlist_del_rcu(&event->hlist_entry);
}

static void perf_swevent_start(struct perf_event *event, int)
{
	event->hw.state = 0;
}

static void perf_swevent_stop(struct perf_event *event, int)
{
	event->hw.state = PERF_HW_STOPPED;
}

static void swevent_hlist_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct swevent_hlist, callback_head));
}

static void swevent_hlist_put_cpu(unsigned int cpu)
{
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	MutexGuard guard(swhash->hlist_mutex);
	if (!--swhash->hlist_refcount) {
		struct swevent_hlist *hlist = swhash->swevent_hlist;
		RCU_INIT_POINTER(swhash->swevent_hlist, nullptr);
		if (hlist)
			call_rcu(&hlist->callback_head, swevent_hlist_free_rcu);
	}
}

static int swevent_hlist_get_cpu(unsigned int cpu)
{
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	MutexGuard guard(swhash->hlist_mutex);
	// An offline processor gets its table when it comes up.
	if (!swhash->swevent_hlist && swhash->online) {
		auto *hlist = static_cast<struct swevent_hlist *>(kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL));
		if (!hlist)
			return -ENOMEM;
		rcu_assign_pointer(swhash->swevent_hlist, hlist);
	}
	swhash->hlist_refcount++;
	return 0;
}

static int swevent_hlist_get(void)
{
	unsigned int cpu, failed_cpu = 0;
	bool failed = false;
	get_online_cpus();
	for_each_possible_cpu(cpu) {
		if (swevent_hlist_get_cpu(cpu)) {
			failed_cpu = cpu;
			failed = true;
			break;
		}
	}
	if (failed) {
		for_each_possible_cpu(cpu) {
			if (cpu == failed_cpu)
				break;
			swevent_hlist_put_cpu(cpu);
		}
	}
	put_online_cpus();
	return failed ? -ENOMEM : 0;
}

static void sw_perf_event_destroy(struct perf_event *event)
{
	const u64 event_id = event->attr.config;
	WARN_ON(event->parent);
	atomic_dec(&perf_swevent_enabled[event_id]);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		swevent_hlist_put_cpu(cpu);
}

static int perf_swevent_init(struct perf_event *event)
{
	const u64 event_id = event->attr.config;
	if (event->attr.type != PERF_TYPE_SOFTWARE)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	if (event_id == PERF_COUNT_SW_CPU_CLOCK || event_id == PERF_COUNT_SW_TASK_CLOCK)
		return -ENOENT;
	if (event_id >= PERF_COUNT_SW_MAX)
		return -ENOENT;
	if (!event->parent) {
		int err = swevent_hlist_get();
		if (err)
			return err;
		atomic_inc(&perf_swevent_enabled[event_id]);
		event->destroy = sw_perf_event_destroy;
	}
	return 0;
}

static struct pmu perf_swevent = {
	.task_ctx_nr = perf_sw_context,
	.event_init = perf_swevent_init,
	.add = perf_swevent_add,
	.del = perf_swevent_del,
	.start = perf_swevent_start,
	.stop = perf_swevent_stop,
	.read = perf_swevent_read,
	.event_idx = perf_swevent_event_idx,
};

// ---- The tracepoint PMU ------------------------------------------------------------

static bool perf_tp_event_match(struct perf_event *event, struct perf_sample_data *data)
{
	if (event->hw.state & PERF_HW_STOPPED)
		return false;
	// Trace events all happen in the kernel.
	if (event->attr.exclude_kernel)
		return false;
	auto *filter = static_cast<struct event_filter *>(event->filter);
	return !filter || filter_match_preds(filter, data->raw->data);
}

extern "C" void perf_tp_event(u64 addr, u64 count, void *record, int entry_size, struct pt_regs *regs,
			      struct hlist_head *head, int rctx, struct task_struct *task)
{
	struct perf_raw_record raw = {
		.size = static_cast<u32>(entry_size),
		.data = record,
	};
	struct perf_sample_data data;
	perf_sample_data_init(&data, addr, 0);
	data.raw = &raw;

	struct perf_event *event;
	hlist_for_each_entry_rcu(event, head, hlist_entry)
		if (perf_tp_event_match(event, &data))
			perf_swevent_event(event, count, &data, regs);

	// A record about another task also reaches that task's own
	// tracepoint events.
	if (task && task != current) {
		const u16 type = static_cast<const struct trace_entry *>(record)->type;
		rcu_read_lock();
		struct perf_event_context *ctx = rcu_dereference(task->perf_event_ctxp[perf_sw_context]);
		if (ctx) {
			list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
				if (event->attr.type != PERF_TYPE_TRACEPOINT || event->attr.config != type)
					continue;
				if (perf_tp_event_match(event, &data))
					perf_swevent_event(event, count, &data, regs);
			}
		}
		rcu_read_unlock();
	}
	perf_swevent_put_recursion_context(rctx);
}
EXPORT_SYMBOL_GPL(perf_tp_event);

static void tp_perf_event_destroy(struct perf_event *event)
{
	perf_trace_destroy(event);
	if (event->filter) {
		// A writer on another CPU may still be testing the record
		// against it.
		synchronize_sched();
		ftrace_profile_free_filter(event);
	}
}

static int perf_tp_event_init(struct perf_event *event)
{
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	int err = perf_trace_init(event);
	if (err)
		return err;
	event->destroy = tp_perf_event_destroy;
	return 0;
}

static struct pmu perf_tracepoint = {
	.task_ctx_nr = perf_sw_context,
	.event_init = perf_tp_event_init,
	.add = perf_trace_add,
	.del = perf_trace_del,
	.start = perf_swevent_start,
	.stop = perf_swevent_stop,
	.read = perf_swevent_read,
	.event_idx = perf_swevent_event_idx,
};

// ---- The clock PMUs ----------------------------------------------------------------

static enum hrtimer_restart perf_swevent_hrtimer(struct hrtimer *hrtimer)
{
	struct perf_event *event = container_of(hrtimer, struct perf_event, hw.hrtimer);
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return HRTIMER_NORESTART;
	enum hrtimer_restart ret = HRTIMER_RESTART;
	event->pmu->read(event);
	struct perf_sample_data data;
	perf_sample_data_init(&data, 0, event->hw.last_period);
	struct pt_regs *regs = get_irq_regs();
	if (regs && !perf_exclude_event(event, regs)) {
		if (!(event->attr.exclude_idle && is_idle_task(current)))
			if (perf_event_overflow_throttle(event, 1, &data, regs))
				ret = HRTIMER_NORESTART;
	}
	u64 period = event->hw.sample_period > MIN_HRTIMER_PERIOD_NS ? event->hw.sample_period
								      : MIN_HRTIMER_PERIOD_NS;
	hrtimer_forward_now(hrtimer, ns_to_ktime(period));
	return ret;
}

static void perf_swevent_start_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (!event->attr.sample_period)
		return;
	s64 period = atomic64_read(&hwc->period_left);
	if (period) {
		if (period < 0)
			period = static_cast<s64>(MIN_HRTIMER_PERIOD_NS);
		atomic64_set(&hwc->period_left, 0);
	} else {
		period = static_cast<s64>(hwc->sample_period > MIN_HRTIMER_PERIOD_NS ? hwc->sample_period
										   : MIN_HRTIMER_PERIOD_NS);
	}
	// Started from the context switch with the run-queue lock held: no
	// wake-up of the timer soft interrupt's thread from here.
	__hrtimer_start_range_ns(&hwc->hrtimer, ns_to_ktime(static_cast<u64>(period)), 0, HRTIMER_MODE_REL_PINNED, 0);
}

static void perf_swevent_cancel_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (event->attr.sample_period) {
		ktime_t remaining = hrtimer_get_remaining(&hwc->hrtimer);
		atomic64_set(&hwc->period_left, static_cast<long>(ktime_to_ns(remaining)));
		hrtimer_cancel(&hwc->hrtimer);
	}
}

static void perf_swevent_init_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (!event->attr.sample_period)
		return;
	hrtimer_init(&hwc->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hwc->hrtimer.function = perf_swevent_hrtimer;
	// A frequency becomes a fixed period once.
	if (event->attr.freq) {
		u64 freq = event->attr.sample_freq;
		event->attr.sample_period = NSEC_PER_SEC / freq;
		hwc->sample_period = event->attr.sample_period;
		atomic64_set(&hwc->period_left, static_cast<long>(hwc->sample_period));
		hwc->last_period = hwc->sample_period;
		event->attr.freq = 0;
	}
}

static int clock_event_init(struct perf_event *event, u64 config)
{
	if (event->attr.type != PERF_TYPE_SOFTWARE)
		return -ENOENT;
	if (event->attr.config != config)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	perf_swevent_init_hrtimer(event);
	return 0;
}

static void cpu_clock_event_update(struct perf_event *event)
{
	u64 now = local_clock();
	u64 prev = static_cast<u64>(atomic64_xchg(&event->hw.prev_count, static_cast<long>(now)));
	atomic64_add(static_cast<long>(now - prev), &event->count);
}

static void cpu_clock_event_start(struct perf_event *event, int)
{
	atomic64_set(&event->hw.prev_count, static_cast<long>(local_clock()));
	perf_swevent_start_hrtimer(event);
}

static void cpu_clock_event_stop(struct perf_event *event, int)
{
	perf_swevent_cancel_hrtimer(event);
	cpu_clock_event_update(event);
}

static int cpu_clock_event_add(struct perf_event *event, int flags)
{
	if (flags & PERF_PMU_FLAG_START)
		cpu_clock_event_start(event, flags);
	return 0;
}

static void cpu_clock_event_del(struct perf_event *event, int)
{
	cpu_clock_event_stop(event, 0);
}

static void cpu_clock_event_read(struct perf_event *event)
{
	cpu_clock_event_update(event);
}

static int cpu_clock_event_init(struct perf_event *event)
{
	return clock_event_init(event, PERF_COUNT_SW_CPU_CLOCK);
}

static struct pmu perf_cpu_clock = {
	.task_ctx_nr = perf_sw_context,
	.event_init = cpu_clock_event_init,
	.add = cpu_clock_event_add,
	.del = cpu_clock_event_del,
	.start = cpu_clock_event_start,
	.stop = cpu_clock_event_stop,
	.read = cpu_clock_event_read,
	.event_idx = perf_swevent_event_idx,
};

static void task_clock_event_update(struct perf_event *event, u64 now)
{
	u64 prev = static_cast<u64>(atomic64_xchg(&event->hw.prev_count, static_cast<long>(now)));
	atomic64_add(static_cast<long>(now - prev), &event->count);
}

static void task_clock_event_start(struct perf_event *event, int)
{
	atomic64_set(&event->hw.prev_count, static_cast<long>(event->ctx->time));
	perf_swevent_start_hrtimer(event);
}

static void task_clock_event_stop(struct perf_event *event, int)
{
	perf_swevent_cancel_hrtimer(event);
	task_clock_event_update(event, event->ctx->time);
}

static int task_clock_event_add(struct perf_event *event, int flags)
{
	if (flags & PERF_PMU_FLAG_START)
		task_clock_event_start(event, flags);
	return 0;
}

static void task_clock_event_del(struct perf_event *event, int)
{
	task_clock_event_stop(event, PERF_PMU_FLAG_UPDATE);
}

static void task_clock_event_read(struct perf_event *event)
{
	u64 now = local_clock();
	u64 delta = now - event->ctx->timestamp;
	task_clock_event_update(event, event->ctx->time + delta);
}

static int task_clock_event_init(struct perf_event *event)
{
	return clock_event_init(event, PERF_COUNT_SW_TASK_CLOCK);
}

static struct pmu perf_task_clock = {
	.task_ctx_nr = perf_sw_context,
	.event_init = task_clock_event_init,
	.add = task_clock_event_add,
	.del = task_clock_event_del,
	.start = task_clock_event_start,
	.stop = task_clock_event_stop,
	.read = task_clock_event_read,
	.event_idx = perf_swevent_event_idx,
};

// A processor coming up: it gets a table when software events want one,
// in its own node's memory, since only that processor hashes into it.
void perf_event_init_cpu(unsigned int cpu)
{
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	MutexGuard guard(swhash->hlist_mutex);
	swhash->online = true;
	if (swhash->hlist_refcount > 0 && !swhash->swevent_hlist) {
		auto *hlist = static_cast<struct swevent_hlist *>(
			kzalloc_node(sizeof(struct swevent_hlist), GFP_KERNEL, cpu_to_node(static_cast<int>(cpu))));
		WARN_ON(!hlist);
		rcu_assign_pointer(swhash->swevent_hlist, hlist);
	}
}

// A processor going down: its table goes after a grace period.
void perf_swevent_exit_cpu(unsigned int cpu)
{
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	MutexGuard guard(swhash->hlist_mutex);
	swhash->online = false;
	struct swevent_hlist *hlist = swhash->swevent_hlist;
	RCU_INIT_POINTER(swhash->swevent_hlist, nullptr);
	if (hlist)
		call_rcu(&hlist->callback_head, swevent_hlist_free_rcu);
}

void perf_swevent_init_cpus(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
		mutex_init(&swhash->hlist_mutex);
		swhash->online = cpu_online(cpu);
	}
	perf_pmu_register(&perf_swevent, "software", PERF_TYPE_SOFTWARE);
	perf_pmu_register(&perf_tracepoint, "tracepoint", PERF_TYPE_TRACEPOINT);
	perf_pmu_register(&perf_cpu_clock, nullptr, -1);
	perf_pmu_register(&perf_task_clock, nullptr, -1);
}
