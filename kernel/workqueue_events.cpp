// The work-queue trace events (system "workqueue") over the tracepoints of
// kernel/workqueue.cpp.
#include <trace/events/workqueue.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc queue_work_fields[] = {
	{"void *", "work", 8, 8, 0},	     {"void *", "function", 16, 8, 0}, {"void *", "workqueue", 24, 8, 0},
	{"unsigned int", "req_cpu", 32, 4, 0}, {"unsigned int", "cpu", 36, 4, 0},
};
constexpr struct ftrace_field_desc work_fields[] = {
	{"void *", "work", 8, 8, 0},
};
constexpr struct ftrace_field_desc execute_start_fields[] = {
	{"void *", "work", 8, 8, 0},
	{"void *", "function", 16, 8, 0},
};

void print_queue_work(struct trace_seq *s, struct trace_seq *, const workqueue_queue_work_record *r)
{
	trace_seq_printf(s, "work struct=%p function=%pf workqueue=%p req_cpu=%u cpu=%u", r->work, r->function,
			 r->workqueue, r->req_cpu, r->cpu);
}
void print_work(struct trace_seq *s, struct trace_seq *, const workqueue_work_record *r)
{
	trace_seq_printf(s, "work struct %p", r->work);
}
void print_execute_start(struct trace_seq *s, struct trace_seq *, const workqueue_execute_start_record *r)
{
	trace_seq_printf(s, "work struct %p: function %pf", r->work, r->function);
}

constexpr char print_fmt_queue_work[] = "\"work struct=%p function=%pf workqueue=%p req_cpu=%u cpu=%u\", "
					"REC->work, REC->function, REC->workqueue, REC->req_cpu, REC->cpu";
constexpr char print_fmt_work[] = "\"work struct %p\", REC->work";
constexpr char print_fmt_execute_start[] = "\"work struct %p: function %pf\", REC->work, REC->function";

constexpr ftrace_event_kind<print_queue_work> workqueue_queue_work_events{
	ftrace_event_class_of<"workqueue", queue_work_fields, workqueue_queue_work_record, struct work_struct *, void *,
			      struct workqueue_struct *, unsigned int, unsigned int>,
	print_fmt_queue_work};
constexpr ftrace_event_kind<print_work> workqueue_work_events{
	ftrace_event_class_of<"workqueue", work_fields, workqueue_work_record, struct work_struct *>, print_fmt_work};
constexpr ftrace_event_kind<print_execute_start> workqueue_execute_start_events{
	ftrace_event_class_of<"workqueue", execute_start_fields, workqueue_execute_start_record, struct work_struct *,
			      void *>,
	print_fmt_execute_start};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<workqueue_queue_work_events, __tracepoint_workqueue_queue_work>,
	ftrace_builtin_events<workqueue_work_events, __tracepoint_workqueue_activate_work>,
	ftrace_builtin_events<workqueue_execute_start_events, __tracepoint_workqueue_execute_start>,
	ftrace_builtin_events<workqueue_work_events, __tracepoint_workqueue_execute_end>>
	events_defined_here{};

