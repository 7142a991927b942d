// The vsyscall emulation tracepoint (system "vsyscall"), defined once
// here, and the trace event over it.
#include <asm/trace/vsyscall.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_emulate_vsyscall = tracepoint_init("emulate_vsyscall");
}

namespace {

constexpr struct ftrace_field_desc emulate_vsyscall_fields[] = {
	{"int", "nr", 8, 4, 1},
};

constexpr char print_fmt_emulate_vsyscall[] = "\"nr = %d\", REC->nr";
constexpr const auto &emulate_vsyscall_events =
	ftrace_event_kind_of<"vsyscall", emulate_vsyscall_fields, print_fmt_emulate_vsyscall, emulate_vsyscall_record,
		int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<emulate_vsyscall_events, __tracepoint_emulate_vsyscall>>
	events_defined_here{};

// The tracepoint defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_emulate_vsyscall,
};
