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
constexpr char print_fmt_oom_score_adj_update[] =
	"\"pid=%d comm=%s oom_score_adj=%hd\", REC->pid, REC->comm, REC->oom_score_adj";
constexpr const auto &oom_score_adj_update_events =
	ftrace_event_kind_of<"oom", oom_score_adj_update_fields, print_fmt_oom_score_adj_update,
		oom_score_adj_update_record, struct task_struct *>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<oom_score_adj_update_events, __tracepoint_oom_score_adj_update>>
	events_defined_here{};

// The tracepoint defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_oom_score_adj_update,
};
