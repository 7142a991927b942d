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

void print_x86_exceptions(struct trace_seq *s, struct trace_seq *, const x86_exceptions_record *r)
{
	trace_seq_printf(s, "address=%pf ip=%pf error_code=0x%lx", reinterpret_cast<void *>(r->address),
			 reinterpret_cast<void *>(r->ip), r->error_code);
}

constexpr char print_fmt_x86_exceptions[] =
	"\"address=%pf ip=%pf error_code=0x%lx\", (void *)REC->address, (void *)REC->ip, REC->error_code";

struct trace_event_functions funcs_x86_exceptions = {
	ftrace_raw_output<x86_exceptions_record, print_x86_exceptions>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_x86_exceptions = {
	.system = "exceptions",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<x86_exceptions_record, unsigned long, struct pt_regs *, unsigned long>),
	.perf_probe = reinterpret_cast<void *>(
		ftrace_perf_event<x86_exceptions_record, unsigned long, struct pt_regs *, unsigned long>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<x86_exceptions_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_x86_exceptions.fields),
	.raw_init = trace_event_raw_init,
};

constinit struct ftrace_event_call event_page_fault_user =
	ftrace_tracepoint_event(event_class_x86_exceptions, __tracepoint_page_fault_user,
				funcs_x86_exceptions, print_fmt_x86_exceptions);
constinit struct ftrace_event_call event_page_fault_kernel =
	ftrace_tracepoint_event(event_class_x86_exceptions, __tracepoint_page_fault_kernel,
				funcs_x86_exceptions, print_fmt_x86_exceptions);
}

FTRACE_EVENT_TABLE_ENTRY(event_page_fault_user);
FTRACE_EVENT_TABLE_ENTRY(event_page_fault_kernel);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_page_fault_user,
	&__tracepoint_page_fault_kernel,
};
