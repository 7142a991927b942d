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

struct trace_event_functions funcs_queue_work = {
	ftrace_raw_output<workqueue_queue_work_record, print_queue_work>, nullptr, nullptr, nullptr};
struct trace_event_functions funcs_work = {ftrace_raw_output<workqueue_work_record, print_work>, nullptr, nullptr,
					   nullptr};
struct trace_event_functions funcs_execute_start = {
	ftrace_raw_output<workqueue_execute_start_record, print_execute_start>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_workqueue_queue_work = {
	.system = "workqueue",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<workqueue_queue_work_record, struct work_struct *, void *,
							   struct workqueue_struct *, unsigned int, unsigned int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<workqueue_queue_work_record, struct work_struct *, void *,
							   struct workqueue_struct *, unsigned int, unsigned int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<queue_work_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_workqueue_queue_work.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_workqueue_work = {
	.system = "workqueue",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<workqueue_work_record, struct work_struct *>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<workqueue_work_record, struct work_struct *>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<work_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_workqueue_work.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_workqueue_execute_start = {
	.system = "workqueue",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<workqueue_execute_start_record, struct work_struct *, void *>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<workqueue_execute_start_record, struct work_struct *, void *>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<execute_start_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_workqueue_execute_start.fields),
	.raw_init = trace_event_raw_init,
};

constinit struct ftrace_event_call event_workqueue_queue_work =
	ftrace_tracepoint_event(event_class_workqueue_queue_work, __tracepoint_workqueue_queue_work,
				funcs_queue_work, print_fmt_queue_work);
constinit struct ftrace_event_call event_workqueue_activate_work =
	ftrace_tracepoint_event(event_class_workqueue_work, __tracepoint_workqueue_activate_work,
				funcs_work, print_fmt_work);
constinit struct ftrace_event_call event_workqueue_execute_start =
	ftrace_tracepoint_event(event_class_workqueue_execute_start, __tracepoint_workqueue_execute_start,
				funcs_execute_start, print_fmt_execute_start);
constinit struct ftrace_event_call event_workqueue_execute_end =
	ftrace_tracepoint_event(event_class_workqueue_work, __tracepoint_workqueue_execute_end,
				funcs_work, print_fmt_work);
}

FTRACE_EVENT_TABLE_ENTRY(event_workqueue_queue_work);
FTRACE_EVENT_TABLE_ENTRY(event_workqueue_activate_work);
FTRACE_EVENT_TABLE_ENTRY(event_workqueue_execute_start);
FTRACE_EVENT_TABLE_ENTRY(event_workqueue_execute_end);
