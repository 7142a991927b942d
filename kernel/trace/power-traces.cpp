// The power-management tracepoints (system "power"), defined once here,
// and the trace events over them.
#include <trace/events/power.h>
#include <varno/export.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_cpu_idle = tracepoint_init("cpu_idle");
constinit struct tracepoint __tracepoint_wakeup_source_activate = tracepoint_init("wakeup_source_activate");
constinit struct tracepoint __tracepoint_wakeup_source_deactivate = tracepoint_init("wakeup_source_deactivate");
}
EXPORT_SYMBOL_GPL(__tracepoint_cpu_idle);

namespace {

constexpr struct ftrace_field_desc power_cpu_fields[] = {
	{"u32", "state", 8, 4, 0},
	{"u32", "cpu_id", 12, 4, 0},
};
constexpr struct ftrace_field_desc wakeup_source_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"u64", "state", 16, 8, 0},
};

void print_power_cpu(struct trace_seq *s, struct trace_seq *, const power_cpu_record *r)
{
	trace_seq_printf(s, "state=%lu cpu_id=%lu", static_cast<unsigned long>(r->state),
			 static_cast<unsigned long>(r->cpu_id));
}
void print_wakeup_source(struct trace_seq *s, struct trace_seq *, const wakeup_source_record *r)
{
	trace_seq_printf(s, "%s state=0x%lx", ftrace_get_str(r, r->name), static_cast<unsigned long>(r->state));
}

constexpr char print_fmt_power_cpu[] =
	"\"state=%lu cpu_id=%lu\", (unsigned long)REC->state, (unsigned long)REC->cpu_id";
constexpr char print_fmt_wakeup_source[] = "\"%s state=0x%lx\", __get_str(name), (unsigned long)REC->state";

struct trace_event_functions ftrace_event_type_funcs_power_cpu = {
	ftrace_raw_output<power_cpu_record, print_power_cpu>, nullptr, nullptr, nullptr};
struct trace_event_functions ftrace_event_type_funcs_wakeup_source = {
	ftrace_raw_output<wakeup_source_record, print_wakeup_source>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_cpu = {
	.system = "power",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<power_cpu_record, unsigned int, unsigned int>),
	.perf_probe = nullptr,
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<power_cpu_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_cpu.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_wakeup_source = {
	.system = "power",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<wakeup_source_record, const char *, unsigned int>),
	.perf_probe = nullptr,
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<wakeup_source_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_wakeup_source.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_call event_cpu_idle = {
	.class_ = &event_class_cpu,
	.tp = &__tracepoint_cpu_idle,
	.event = {.funcs = &ftrace_event_type_funcs_power_cpu},
	.print_fmt = print_fmt_power_cpu,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};
struct ftrace_event_call event_wakeup_source_activate = {
	.class_ = &event_class_wakeup_source,
	.tp = &__tracepoint_wakeup_source_activate,
	.event = {.funcs = &ftrace_event_type_funcs_wakeup_source},
	.print_fmt = print_fmt_wakeup_source,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};
struct ftrace_event_call event_wakeup_source_deactivate = {
	.class_ = &event_class_wakeup_source,
	.tp = &__tracepoint_wakeup_source_deactivate,
	.event = {.funcs = &ftrace_event_type_funcs_wakeup_source},
	.print_fmt = print_fmt_wakeup_source,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};
}

FTRACE_EVENT_TABLE_ENTRY(event_cpu_idle);
FTRACE_EVENT_TABLE_ENTRY(event_wakeup_source_activate);
FTRACE_EVENT_TABLE_ENTRY(event_wakeup_source_deactivate);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_cpu_idle,
	&__tracepoint_wakeup_source_activate,
	&__tracepoint_wakeup_source_deactivate,
};
