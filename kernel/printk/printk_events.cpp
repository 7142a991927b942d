// The log's tracepoint (system "printk"), defined once here, and the trace
// event over it.
#include <trace/events/printk.h>
#include <varno/trace_seq.h>

#include "internal.h"

extern "C" {
constinit struct tracepoint __tracepoint_console = tracepoint_init("console");
}

void printk_trace_console(const char *text, size_t len)
{
	trace_console(text, len);
}

bool printk_trace_console_enabled(void)
{
	return trace_console.enabled();
}

namespace {

constexpr struct ftrace_field_desc console_fields[] = {
	{"__data_loc char[]", "msg", 8, 4, 1},
};
constexpr char print_fmt_console[] = "\"%s\", __get_str(msg)";
constexpr const auto &console_events =
	ftrace_event_kind_of<"printk", console_fields, print_fmt_console, console_record, const char *, size_t>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<console_events, __tracepoint_console>>
	events_defined_here{};

// The tracepoint defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_console,
};
