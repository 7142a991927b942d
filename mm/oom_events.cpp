// The out-of-memory killer's tracepoint (system "oom"), defined once here,
// and the trace event over it.
#include <trace/events/oom.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_oom_score_adj_update = tracepoint_init("oom_score_adj_update");
}

namespace {

constexpr struct ftrace_field_desc oom_score_adj_update_fields[] = {
	{"pid_t", "pid", 8, 4, 1},
	{"char[16]", "comm", 12, 16, 1},
	{"short", "oom_score_adj", 28, 2, 1},
};
void print_oom_score_adj_update(struct trace_seq *s, struct trace_seq *, const oom_score_adj_update_record *r)
{
	trace_seq_printf(s, "pid=%d comm=%s oom_score_adj=%hd", r->pid, r->comm, r->oom_score_adj);
}
constexpr char print_fmt_oom_score_adj_update[] =
	"\"pid=%d comm=%s oom_score_adj=%hd\", REC->pid, REC->comm, REC->oom_score_adj";
struct trace_event_functions funcs_oom_score_adj_update = {
	ftrace_raw_output<oom_score_adj_update_record, print_oom_score_adj_update>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_oom_score_adj_update = {
	.system = "oom",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<oom_score_adj_update_record, struct task_struct *>),
	.perf_probe = reinterpret_cast<void *>(
		ftrace_perf_event<oom_score_adj_update_record, struct task_struct *>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<oom_score_adj_update_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_oom_score_adj_update.fields),
	.raw_init = trace_event_raw_init,
};
constinit struct ftrace_event_call event_oom_score_adj_update =
	ftrace_tracepoint_event(event_class_oom_score_adj_update, __tracepoint_oom_score_adj_update,
				funcs_oom_score_adj_update, print_fmt_oom_score_adj_update);
}

FTRACE_EVENT_TABLE_ENTRY(event_oom_score_adj_update);

// The tracepoint defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_oom_score_adj_update,
};
