// RCU's trace event (system "rcu"): the start and end of RCU's own work in
// the context-switch hook, the tick, the RCU softirq and CPU hot-plug.
// The record is seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_rcu_utilization;
}

// (a constant text: "Start context switch", "End RCU core", ...)
inline constexpr tracepoint_event<__tracepoint_rcu_utilization, const char *> trace_rcu_utilization;

struct rcu_utilization_record {
	struct trace_entry ent;
	const char *s;

	void assign(const char *text) { s = text; }
};
static_assert(__builtin_offsetof(rcu_utilization_record, s) == 8);
static_assert(sizeof(rcu_utilization_record) == 16);
