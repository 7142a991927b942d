// Hardware breakpoints as performance events of the "breakpoint" source:
// the books on how many could be active on each processor at once, the
// source's operations, and the interface the debugger (ptrace) and other
// kernel users register breakpoints through. The debug registers
// themselves are the architecture's (arch/x86/kernel/hw_breakpoint.cpp).
//
// All accounting runs under nr_bp_mutex, except the kernel debugger's
// variants, which run with the machine stopped and back off when they find
// the mutex held.
#include <asm/hw_breakpoint.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hw_breakpoint.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kdebug.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include "hw_breakpoint_slots.h"
#include "internal.h"

namespace {

// The record per processor and slot class.
using cpu_slots = hw_breakpoint_slots::bp_cpuinfo;
using hw_breakpoint_slots::TYPE_MAX;

DEFINE_PER_CPU(cpu_slots[TYPE_MAX], bp_cpuinfo);
int nr_slots[TYPE_MAX];
// The task-bound breakpoints, linked through hw.bp_list; nr_bp_mutex.
LIST_HEAD(bp_task_head);
int constraints_initialized;
DEFINE_MUTEX(nr_bp_mutex);

// Each breakpoint takes one debug register.
constexpr int hw_breakpoint_weight(struct perf_event *)
{
	return 1;
}

// The books as the kernel keeps them: per-processor records and the list
// of task-bound breakpoints.
struct kernel_books {
	bool initialized() const { return constraints_initialized; }
	int nr_slots() const { return ::nr_slots[0]; }
	cpu_slots &info(int cpu, int type) { return (*per_cpu_ptr(&bp_cpuinfo, cpu))[type]; }
	template <typename F>
	void each_cpu(struct perf_event *bp, F f)
	{
		if (bp->cpu >= 0) {
			f(bp->cpu);
			return;
		}
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			f(static_cast<int>(cpu));
	}
	bool has_task(struct perf_event *bp) const { return bp->hw.bp_target != nullptr; }
	int cpu(struct perf_event *bp) const { return bp->cpu; }
	int task_bp_pinned(int cpu, struct perf_event *bp, int)
	{
		int count = 0;
		struct perf_event *iter;
		list_for_each_entry(iter, &bp_task_head, hw.bp_list) {
			if (iter->hw.bp_target == bp->hw.bp_target && (iter->cpu < 0 || cpu == iter->cpu))
				count += hw_breakpoint_weight(iter);
		}
		return count;
	}
	void list_add(struct perf_event *bp) { list_add_tail(&bp->hw.bp_list, &bp_task_head); }
	void list_del(struct perf_event *bp) { ::list_del(&bp->hw.bp_list); }
	unsigned int bp_type(struct perf_event *bp) const { return bp->attr.bp_type; }
	int weight(struct perf_event *bp) const { return hw_breakpoint_weight(bp); }
};

int __reserve_bp_slot(struct perf_event *bp)
{
	kernel_books books;
	return hw_breakpoint_slots::reserve_bp_slot(books, bp);
}

void __release_bp_slot(struct perf_event *bp)
{
	kernel_books books;
	hw_breakpoint_slots::release_bp_slot(books, bp);
}

int validate_hw_breakpoint(struct perf_event *bp)
{
	const int ret = arch_validate_hwbkpt_settings(bp);
	if (ret)
		return ret;
	if (arch_check_bp_in_kernelspace(bp)) {
		if (bp->attr.exclude_kernel)
			return -EINVAL;
		// Reading kernel memory through a breakpoint's hits is a
		// privilege of its own.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return 0;
}

void bp_perf_event_destroy(struct perf_event *event)
{
	release_bp_slot(event);
}

int hw_breakpoint_event_init(struct perf_event *bp)
{
	if (bp->attr.type != PERF_TYPE_BREAKPOINT)
		return -ENOENT;
	if (bp->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	const int err = register_perf_hw_breakpoint(bp);
	if (err)
		return err;
	bp->destroy = bp_perf_event_destroy;
	return 0;
}

int hw_breakpoint_add(struct perf_event *bp, int flags)
{
	if (!(flags & PERF_PMU_FLAG_START))
		bp->hw.state = PERF_HW_STOPPED;
	if (bp->attr.sample_period) {
		bp->hw.last_period = bp->hw.sample_period;
		perf_swevent_set_period(bp);
	}
	return arch_install_hw_breakpoint(bp);
}

void hw_breakpoint_del(struct perf_event *bp, int)
{
	arch_uninstall_hw_breakpoint(bp);
}

void hw_breakpoint_start(struct perf_event *bp, int)
{
	bp->hw.state = 0;
}

// A stopped breakpoint's hits are not counted (perf_bp_event).
void hw_breakpoint_stop(struct perf_event *bp, int)
{
	bp->hw.state = PERF_HW_STOPPED;
}

int hw_breakpoint_event_idx(struct perf_event *)
{
	return 0;
}

struct pmu perf_breakpoint = {
	.task_ctx_nr = perf_sw_context,
	.event_init = hw_breakpoint_event_init,
	.add = hw_breakpoint_add,
	.del = hw_breakpoint_del,
	.start = hw_breakpoint_start,
	.stop = hw_breakpoint_stop,
	.read = hw_breakpoint_pmu_read,
	.event_idx = hw_breakpoint_event_idx,
};

} // namespace

extern "C" int reserve_bp_slot(struct perf_event *bp)
{
	MutexGuard guard(nr_bp_mutex);
	return __reserve_bp_slot(bp);
}

extern "C" void release_bp_slot(struct perf_event *bp)
{
	MutexGuard guard(nr_bp_mutex);
	// The architecture has nothing to undo before the books on x86.
	__release_bp_slot(bp);
}

// The kernel debugger runs with every other processor stopped, perhaps
// while one of them held the mutex: then it must not touch the books.
extern "C" int dbg_reserve_bp_slot(struct perf_event *bp)
{
	if (mutex_is_locked(&nr_bp_mutex))
		return -1;
	return __reserve_bp_slot(bp);
}

extern "C" int dbg_release_bp_slot(struct perf_event *bp)
{
	if (mutex_is_locked(&nr_bp_mutex))
		return -1;
	__release_bp_slot(bp);
	return 0;
}

extern "C" int register_perf_hw_breakpoint(struct perf_event *bp)
{
	int ret = reserve_bp_slot(bp);
	if (ret)
		return ret;
	ret = validate_hw_breakpoint(bp);
	if (ret)
		release_bp_slot(bp);
	return ret;
}

extern "C" struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr,
							  perf_overflow_handler_t triggered, void *context,
							  struct task_struct *tsk)
{
	return perf_event_create_kernel_counter(attr, -1, tsk, triggered, context);
}
EXPORT_SYMBOL_GPL(register_user_hw_breakpoint);

extern "C" int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
	const u64 old_addr = bp->attr.bp_addr;
	const u64 old_len = bp->attr.bp_len;
	const u32 old_type = bp->attr.bp_type;

	// From a trap handler of the traced task itself the event is on this
	// processor and no cross call may be made.
	if (irqs_disabled() && bp->ctx && bp->ctx->task == current)
		__perf_event_disable(bp);
	else
		perf_event_disable(bp);

	bp->attr.bp_addr = attr->bp_addr;
	bp->attr.bp_type = attr->bp_type;
	bp->attr.bp_len = attr->bp_len;
	if (attr->disabled) {
		bp->attr.disabled = 1;
		return 0;
	}
	const int err = validate_hw_breakpoint(bp);
	if (err) {
		bp->attr.bp_addr = old_addr;
		bp->attr.bp_type = old_type;
		bp->attr.bp_len = old_len;
		if (!bp->attr.disabled)
			perf_event_enable(bp);
		return err;
	}
	perf_event_enable(bp);
	bp->attr.disabled = 0;
	return 0;
}
EXPORT_SYMBOL_GPL(modify_user_hw_breakpoint);

extern "C" void unregister_hw_breakpoint(struct perf_event *bp)
{
	if (!bp)
		return;
	perf_event_release_kernel(bp);
}
EXPORT_SYMBOL_GPL(unregister_hw_breakpoint);

extern "C" struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr,
							   perf_overflow_handler_t triggered, void *context)
{
	struct perf_event **cpu_events = alloc_percpu(struct perf_event *);
	if (!cpu_events)
		return static_cast<struct perf_event **>(ERR_PTR(-ENOMEM));
	long err = 0;
	{
		OnlineCpusGuard cpus;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			struct perf_event *bp =
				perf_event_create_kernel_counter(attr, static_cast<int>(cpu), nullptr, triggered, context);
			if (IS_ERR(bp)) {
				err = PTR_ERR(bp);
				break;
			}
			*per_cpu_ptr(cpu_events, cpu) = bp;
		}
	}
	if (err) {
		unregister_wide_hw_breakpoint(cpu_events);
		return static_cast<struct perf_event **>(ERR_PTR(err));
	}
	return cpu_events;
}
EXPORT_SYMBOL_GPL(register_wide_hw_breakpoint);

extern "C" void unregister_wide_hw_breakpoint(struct perf_event **cpu_events)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		unregister_hw_breakpoint(*per_cpu_ptr(cpu_events, cpu));
	free_percpu(cpu_events);
}
EXPORT_SYMBOL_GPL(unregister_wide_hw_breakpoint);

extern "C" int __init init_hw_breakpoint(void)
{
	for (int i = 0; i < TYPE_MAX; i++)
		nr_slots[i] = HBP_NUM;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < TYPE_MAX; i++) {
			cpu_slots &info = (*per_cpu_ptr(&bp_cpuinfo, cpu))[i];
			info.tsk_pinned = static_cast<unsigned int *>(kcalloc(static_cast<size_t>(nr_slots[i]),
									       sizeof(unsigned int), GFP_KERNEL));
			if (info.tsk_pinned)
				continue;
			unsigned int undo;
			for_each_possible_cpu(undo) {
				for (int j = 0; j < TYPE_MAX; j++) {
					cpu_slots &u = (*per_cpu_ptr(&bp_cpuinfo, undo))[j];
					kfree(u.tsk_pinned);
					u.tsk_pinned = nullptr;
				}
			}
			return -ENOMEM;
		}
	}
	constraints_initialized = 1;
	perf_pmu_register(&perf_breakpoint, "breakpoint", PERF_TYPE_BREAKPOINT);
	return register_die_notifier(&hw_breakpoint_exceptions_nb);
}
