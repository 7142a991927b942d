// RCU's trace event (system "rcu") over the tracepoint of kernel/rcu/tree.cpp.
#include <trace/events/rcu.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc rcu_utilization_fields[] = {
	{"const char *", "s", 8, 8, 0},
};

// The texts are the kernel's constants, so the pointer is printed as
// the text it names.
void print_rcu_utilization(struct trace_seq *s, struct trace_seq *, const rcu_utilization_record *r)
{
	trace_seq_printf(s, "%s", r->s);
}

constexpr char print_fmt_rcu_utilization[] = "\"%s\", REC->s";

struct trace_event_functions funcs_rcu_utilization = {
	ftrace_raw_output<rcu_utilization_record, print_rcu_utilization>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_rcu_utilization = {
	.system = "rcu",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<rcu_utilization_record, const char *>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<rcu_utilization_record, const char *>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<rcu_utilization_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_rcu_utilization.fields),
	.raw_init = trace_event_raw_init,
};

constinit struct ftrace_event_call event_rcu_utilization =
	ftrace_tracepoint_event(event_class_rcu_utilization, __tracepoint_rcu_utilization,
				funcs_rcu_utilization, print_fmt_rcu_utilization);
}

FTRACE_EVENT_TABLE_ENTRY(event_rcu_utilization);
