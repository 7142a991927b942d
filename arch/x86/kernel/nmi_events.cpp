// The NMI handler trace event (system "nmi") over the tracepoint of
// arch/x86/kernel/nmi.cpp.
#include <asm/trace/nmi.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc nmi_handler_fields[] = {
	{"void *", "handler", 8, 8, 0},
	{"s64", "delta_ns", 16, 8, 1},
	{"int", "handled", 24, 4, 1},
};

void print_nmi_handler(struct trace_seq *s, struct trace_seq *, const nmi_handler_record *r)
{
	trace_seq_printf(s, "%ps() delta_ns: %lld handled: %d", r->handler, static_cast<long long>(r->delta_ns),
			 r->handled);
}

constexpr char print_fmt_nmi_handler[] =
	"\"%ps() delta_ns: %lld handled: %d\", REC->handler, REC->delta_ns, REC->handled";

struct trace_event_functions funcs_nmi_handler = {ftrace_raw_output<nmi_handler_record, print_nmi_handler>,
						  nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_nmi_handler = {
	.system = "nmi",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<nmi_handler_record, void *, s64, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<nmi_handler_record, void *, s64, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<nmi_handler_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_nmi_handler.fields),
	.raw_init = trace_event_raw_init,
};

constinit struct ftrace_event_call event_nmi_handler =
	ftrace_tracepoint_event(event_class_nmi_handler, __tracepoint_nmi_handler,
				funcs_nmi_handler, print_fmt_nmi_handler);
}

FTRACE_EVENT_TABLE_ENTRY(event_nmi_handler);
