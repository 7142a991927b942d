// The task tracepoints (system "task"), defined once here, and the trace
// events over them.
#include <trace/events/task.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_task_newtask = tracepoint_init("task_newtask");
constinit struct tracepoint __tracepoint_task_rename = tracepoint_init("task_rename");
}

namespace {

constexpr struct ftrace_field_desc task_newtask_fields[] = {
	{"pid_t", "pid", 8, 4, 1},
	{"char[16]", "comm", 12, 16, 1},
	{"unsigned long", "clone_flags", 32, 8, 0},
	{"short", "oom_score_adj", 40, 2, 1},
};
constexpr struct ftrace_field_desc task_rename_fields[] = {
	{"pid_t", "pid", 8, 4, 1},
	{"char[16]", "oldcomm", 12, 16, 1},
	{"char[16]", "newcomm", 28, 16, 1},
	{"short", "oom_score_adj", 44, 2, 1},
};

constexpr char print_fmt_task_newtask[] = "\"pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd\", REC->pid, "
					  "REC->comm, REC->clone_flags, REC->oom_score_adj";
constexpr const auto &task_newtask_events =
	ftrace_event_kind_of<"task", task_newtask_fields, print_fmt_task_newtask, task_newtask_record,
		struct task_struct *, unsigned long>;
constexpr char print_fmt_task_rename[] = "\"pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd\", REC->pid, "
					 "REC->oldcomm, REC->newcomm, REC->oom_score_adj";
constexpr const auto &task_rename_events =
	ftrace_event_kind_of<"task", task_rename_fields, print_fmt_task_rename, task_rename_record,
		struct task_struct *, const char *>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<task_newtask_events, __tracepoint_task_newtask>,
	ftrace_builtin_events<task_rename_events, __tracepoint_task_rename>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_task_newtask,
	&__tracepoint_task_rename,
};
