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

constexpr char print_fmt_nmi_handler[] =
	"\"%ps() delta_ns: %lld handled: %d\", REC->handler, REC->delta_ns, REC->handled";
constexpr const auto &nmi_handler_events =
	ftrace_event_kind_of<"nmi", nmi_handler_fields, print_fmt_nmi_handler, nmi_handler_record, void *, s64, int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<nmi_handler_events, __tracepoint_nmi_handler>>
	events_defined_here{};

