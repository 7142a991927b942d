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

void print_task_newtask(struct trace_seq *s, struct trace_seq *, const task_newtask_record *r)
{
	trace_seq_printf(s, "pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd", r->pid, r->comm, r->clone_flags,
			 r->oom_score_adj);
}
void print_task_rename(struct trace_seq *s, struct trace_seq *, const task_rename_record *r)
{
	trace_seq_printf(s, "pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd", r->pid, r->oldcomm, r->newcomm,
			 r->oom_score_adj);
}

constexpr char print_fmt_task_newtask[] = "\"pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd\", REC->pid, "
					  "REC->comm, REC->clone_flags, REC->oom_score_adj";
constexpr char print_fmt_task_rename[] = "\"pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd\", REC->pid, "
					 "REC->oldcomm, REC->newcomm, REC->oom_score_adj";

constexpr ftrace_event_kind<print_task_newtask> task_newtask_events{
	ftrace_event_class_of<"task", task_newtask_fields, task_newtask_record, struct task_struct *, unsigned long>,
	print_fmt_task_newtask};
constexpr ftrace_event_kind<print_task_rename> task_rename_events{
	ftrace_event_class_of<"task", task_rename_fields, task_rename_record, struct task_struct *, const char *>,
	print_fmt_task_rename};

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
