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

constexpr ftrace_event_kind<print_nmi_handler> nmi_handler_events{
	ftrace_event_class_of<"nmi", nmi_handler_fields, nmi_handler_record, void *, s64, int>, print_fmt_nmi_handler};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<nmi_handler_events, __tracepoint_nmi_handler>>
	events_defined_here{};

