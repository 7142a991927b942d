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

struct trace_event_functions funcs_task_newtask = {ftrace_raw_output<task_newtask_record, print_task_newtask>,
						   nullptr, nullptr, nullptr};
struct trace_event_functions funcs_task_rename = {ftrace_raw_output<task_rename_record, print_task_rename>,
						  nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_task_newtask = {
	.system = "task",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<task_newtask_record, struct task_struct *, unsigned long>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<task_newtask_record, struct task_struct *, unsigned long>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<task_newtask_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_task_newtask.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_task_rename = {
	.system = "task",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<task_rename_record, struct task_struct *, const char *>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<task_rename_record, struct task_struct *, const char *>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<task_rename_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_task_rename.fields),
	.raw_init = trace_event_raw_init,
};

constinit struct ftrace_event_call event_task_newtask =
	ftrace_tracepoint_event(event_class_task_newtask, __tracepoint_task_newtask,
				funcs_task_newtask, print_fmt_task_newtask);
constinit struct ftrace_event_call event_task_rename =
	ftrace_tracepoint_event(event_class_task_rename, __tracepoint_task_rename,
				funcs_task_rename, print_fmt_task_rename);
}

FTRACE_EVENT_TABLE_ENTRY(event_task_newtask);
FTRACE_EVENT_TABLE_ENTRY(event_task_rename);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_task_newtask,
	&__tracepoint_task_rename,
};
