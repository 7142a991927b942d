// Hardware breakpoints for kernel users: the debugger's per-task
// breakpoints, breakpoints on every processor, and the slot books behind
// both (kernel/events/hw_breakpoint.cpp).
#pragma once

#include <asm/hw_breakpoint.h>
#include <uapi/varno/hw_breakpoint.h>
#include <varno/perf_event.h>

struct task_struct;

// The x86 image of an event's breakpoint.
static inline struct arch_hw_breakpoint *counter_arch_bp(struct perf_event *bp)
{
	return &bp->hw.info;
}

// A breakpoint attribute with nothing watched yet, disabled.
static inline void hw_breakpoint_init(struct perf_event_attr *attr)
{
	__builtin_memset(attr, 0, sizeof(*attr));
	attr->type = PERF_TYPE_BREAKPOINT;
	attr->size = sizeof(*attr);
	attr->pinned = 1;
	attr->sample_period = 1;
}

extern "C" {
// A breakpoint of task `tsk` on any processor; the event or an error
// pointer.
struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk);
// New address, type, length and disabled state; 0 or the validation
// error, with the old settings kept.
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
void unregister_hw_breakpoint(struct perf_event *bp);
// One breakpoint on every online processor: a per-processor array of
// events (alloc_percpu) or an error pointer.
struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
						void *context);
void unregister_wide_hw_breakpoint(struct perf_event **cpu_events);

int register_perf_hw_breakpoint(struct perf_event *bp);
int reserve_bp_slot(struct perf_event *bp);
void release_bp_slot(struct perf_event *bp);
int dbg_reserve_bp_slot(struct perf_event *bp);
int dbg_release_bp_slot(struct perf_event *bp);
int init_hw_breakpoint(void);
}
