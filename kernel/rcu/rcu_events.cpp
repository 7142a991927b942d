// RCU's trace event (system "rcu") over the tracepoint of kernel/rcu/tree.cpp.
#include <trace/events/rcu.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc rcu_utilization_fields[] = {
	{"const char *", "s", 8, 8, 0},
};

// The texts are the kernel's constants, so the pointer is printed as
// the text it names.

constexpr char print_fmt_rcu_utilization[] = "\"%s\", REC->s";
constexpr const auto &rcu_utilization_events =
	ftrace_event_kind_of<"rcu", rcu_utilization_fields, print_fmt_rcu_utilization, rcu_utilization_record,
		const char *>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<rcu_utilization_events, __tracepoint_rcu_utilization>>
	events_defined_here{};

