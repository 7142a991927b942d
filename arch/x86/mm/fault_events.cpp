// The page-fault tracepoints and events (system "exceptions").
#include <asm/ptrace.h>
#include <asm/trace/exceptions.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_page_fault_user =
	tracepoint_init("page_fault_user", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_page_fault_kernel =
	tracepoint_init("page_fault_kernel", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
}

void x86_exceptions_record::assign(unsigned long addr, struct pt_regs *regs, unsigned long code)
{
	address = addr;
	ip = regs->ip;
	error_code = code;
}

namespace {

constexpr struct ftrace_field_desc x86_exceptions_fields[] = {
	{"unsigned long", "address", 8, 8, 0},
	{"unsigned long", "ip", 16, 8, 0},
	{"unsigned long", "error_code", 24, 8, 0},
};

constexpr char print_fmt_x86_exceptions[] =
	"\"address=%pf ip=%pf error_code=0x%lx\", (void *)REC->address, (void *)REC->ip, REC->error_code";
constexpr const auto &x86_exceptions_events =
	ftrace_event_kind_of<"exceptions", x86_exceptions_fields, print_fmt_x86_exceptions, x86_exceptions_record,
		unsigned long, struct pt_regs *, unsigned long>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<x86_exceptions_events, __tracepoint_page_fault_user, __tracepoint_page_fault_kernel>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_page_fault_user,
	&__tracepoint_page_fault_kernel,
};
