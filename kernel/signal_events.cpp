// The signal tracepoints (system "signal"), defined once here, and the
// trace events over them.
#include <trace/events/signal.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_signal_generate = tracepoint_init("signal_generate");
constinit struct tracepoint __tracepoint_signal_deliver = tracepoint_init("signal_deliver");
}

namespace {

constexpr struct ftrace_field_desc signal_generate_fields[] = {
	{"int", "sig", 8, 4, 1},	  {"int", "errno", 12, 4, 1}, {"int", "code", 16, 4, 1},
	{"char[16]", "comm", 20, 16, 1}, {"pid_t", "pid", 36, 4, 1}, {"int", "group", 40, 4, 1},
	{"int", "result", 44, 4, 1},
};
constexpr struct ftrace_field_desc signal_deliver_fields[] = {
	{"int", "sig", 8, 4, 1},
	{"int", "errno", 12, 4, 1},
	{"int", "code", 16, 4, 1},
	{"unsigned long", "sa_handler", 24, 8, 0},
	{"unsigned long", "sa_flags", 32, 8, 0},
};

constexpr char print_fmt_signal_generate[] =
	"\"sig=%d errno=%d code=%d comm=%s pid=%d grp=%d res=%d\", REC->sig, REC->errno, REC->code, REC->comm, "
	"REC->pid, REC->group, REC->result";
constexpr const auto &signal_generate_events =
	ftrace_event_kind_of<"signal", signal_generate_fields, print_fmt_signal_generate, signal_generate_record, int,
		struct siginfo *, struct task_struct *, int, int>;
constexpr char print_fmt_signal_deliver[] = "\"sig=%d errno=%d code=%d sa_handler=%lx sa_flags=%lx\", REC->sig, "
					    "REC->errno, REC->code, REC->sa_handler, REC->sa_flags";
constexpr const auto &signal_deliver_events =
	ftrace_event_kind_of<"signal", signal_deliver_fields, print_fmt_signal_deliver, signal_deliver_record, int,
		struct siginfo *, struct k_sigaction *>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<signal_generate_events, __tracepoint_signal_generate>,
	ftrace_builtin_events<signal_deliver_events, __tracepoint_signal_deliver>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_signal_generate,
	&__tracepoint_signal_deliver,
};
