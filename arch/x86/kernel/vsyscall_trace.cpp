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

void print_emulate_vsyscall(struct trace_seq *s, struct trace_seq *, const emulate_vsyscall_record *r)
{
	trace_seq_printf(s, "nr = %d", r->nr);
}

constexpr char print_fmt_emulate_vsyscall[] = "\"nr = %d\", REC->nr";

struct trace_event_functions funcs_emulate_vsyscall = {
	ftrace_raw_output<emulate_vsyscall_record, print_emulate_vsyscall>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_emulate_vsyscall = {
	.system = "vsyscall",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<emulate_vsyscall_record, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<emulate_vsyscall_record, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<emulate_vsyscall_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_emulate_vsyscall.fields),
	.raw_init = trace_event_raw_init,
};

constinit struct ftrace_event_call event_emulate_vsyscall =
	ftrace_tracepoint_event(event_class_emulate_vsyscall, __tracepoint_emulate_vsyscall,
				funcs_emulate_vsyscall, print_fmt_emulate_vsyscall);
}

FTRACE_EVENT_TABLE_ENTRY(event_emulate_vsyscall);

// The tracepoint defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_emulate_vsyscall,
};
