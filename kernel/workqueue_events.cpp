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

constexpr char print_fmt_queue_work[] = "\"work struct=%p function=%pf workqueue=%p req_cpu=%u cpu=%u\", "
					"REC->work, REC->function, REC->workqueue, REC->req_cpu, REC->cpu";
constexpr const auto &workqueue_queue_work_events =
	ftrace_event_kind_of<"workqueue", queue_work_fields, print_fmt_queue_work, workqueue_queue_work_record,
		struct work_struct *, void *, struct workqueue_struct *, unsigned int, unsigned int>;
constexpr char print_fmt_work[] = "\"work struct %p\", REC->work";
constexpr const auto &workqueue_work_events =
	ftrace_event_kind_of<"workqueue", work_fields, print_fmt_work, workqueue_work_record, struct work_struct *>;
constexpr char print_fmt_execute_start[] = "\"work struct %p: function %pf\", REC->work, REC->function";
constexpr const auto &workqueue_execute_start_events =
	ftrace_event_kind_of<"workqueue", execute_start_fields, print_fmt_execute_start, workqueue_execute_start_record,
		struct work_struct *, void *>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<workqueue_queue_work_events, __tracepoint_workqueue_queue_work>,
	ftrace_builtin_events<workqueue_work_events, __tracepoint_workqueue_activate_work>,
	ftrace_builtin_events<workqueue_execute_start_events, __tracepoint_workqueue_execute_start>,
	ftrace_builtin_events<workqueue_work_events, __tracepoint_workqueue_execute_end>>
	events_defined_here{};

