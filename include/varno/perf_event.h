// Performance events: kernel-owned counters. No counting hardware is
// driven yet, so no counter can be created (see kernel/events/core.cpp).
#pragma once

#include <uapi/varno/perf_event.h>
#include <varno/types.h>

struct perf_event;
struct perf_sample_data;
struct pt_regs;
struct task_struct;

using perf_overflow_handler_t = void (*)(struct perf_event *event, struct perf_sample_data *data,
					 struct pt_regs *regs);

enum perf_event_active_state {
	PERF_EVENT_STATE_ERROR = -2,
	PERF_EVENT_STATE_OFF = -1,
	PERF_EVENT_STATE_INACTIVE = 0,
	PERF_EVENT_STATE_ACTIVE = 1,
};

struct hw_perf_event {
	// Overflow interrupts in the current period: the event is throttled
	// when they are too many.
	u64 interrupts;
};

struct perf_event {
	enum perf_event_active_state state;
	struct perf_event_attr attr;
	struct hw_perf_event hw;
	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	int cpu;
};

extern "C" {
// A counter on one processor (task NULL) or for one task; the event or an
// error pointer: -ENOENT when the hardware event does not exist,
// -EOPNOTSUPP when unsupported.
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu,
						    struct task_struct *task,
						    perf_overflow_handler_t overflow_handler, void *context);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
int perf_event_release_kernel(struct perf_event *event);
}
