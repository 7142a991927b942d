// The interrupt-vector trace events and the switch between the regular
// and the trace interrupt table that their first and last probe make.
#include <asm/processor.h>
#include <asm/trace/irq_vectors.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/perf_event.h>
#include <varno/trace_seq.h>
#include <varno/mutex.h>
#include <varno/smp.h>

extern "C" {
constinit struct tracepoint __tracepoint_local_timer_entry =
	tracepoint_init("local_timer_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_local_timer_exit =
	tracepoint_init("local_timer_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_reschedule_entry =
	tracepoint_init("reschedule_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_reschedule_exit =
	tracepoint_init("reschedule_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_spurious_apic_entry =
	tracepoint_init("spurious_apic_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_spurious_apic_exit =
	tracepoint_init("spurious_apic_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_error_apic_entry =
	tracepoint_init("error_apic_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_error_apic_exit =
	tracepoint_init("error_apic_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_x86_platform_ipi_entry =
	tracepoint_init("x86_platform_ipi_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_x86_platform_ipi_exit =
	tracepoint_init("x86_platform_ipi_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_irq_work_entry =
	tracepoint_init("irq_work_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_irq_work_exit =
	tracepoint_init("irq_work_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_call_function_entry =
	tracepoint_init("call_function_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_call_function_exit =
	tracepoint_init("call_function_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_call_function_single_entry =
	tracepoint_init("call_function_single_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_call_function_single_exit =
	tracepoint_init("call_function_single_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_threshold_apic_entry =
	tracepoint_init("threshold_apic_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_threshold_apic_exit =
	tracepoint_init("threshold_apic_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_thermal_apic_entry =
	tracepoint_init("thermal_apic_entry", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);
constinit struct tracepoint __tracepoint_thermal_apic_exit =
	tracepoint_init("thermal_apic_exit", trace_irq_vector_regfunc, trace_irq_vector_unregfunc);

int trace_idt_ctr;
int trace_irq_vector_refcount; // guarded by irq_vector_mutex
}

namespace {
// Guards trace_irq_vector_refcount and the changes of trace_idt_ctr.
constinit struct mutex irq_vector_mutex = __MUTEX_INITIALIZER(irq_vector_mutex);

void set_trace_idt_ctr(int value)
{
	__atomic_store_n(&trace_idt_ctr, value, __ATOMIC_SEQ_CST);
	// Every processor reloads its table; none waits for the others.
	smp_call_function(switch_idt, nullptr, 0);
	switch_idt(nullptr);
}
} // namespace

extern "C" void switch_idt(void *)
{
	IrqSaveGuard irqs;
	load_current_idt();
}

extern "C" void trace_irq_vector_regfunc(void)
{
	MutexGuard guard(irq_vector_mutex);
	if (!trace_irq_vector_refcount)
		set_trace_idt_ctr(1);
	trace_irq_vector_refcount++;
}

extern "C" void trace_irq_vector_unregfunc(void)
{
	MutexGuard guard(irq_vector_mutex);
	trace_irq_vector_refcount--;
	if (!trace_irq_vector_refcount)
		set_trace_idt_ctr(0);
}

// ---- The events over these tracepoints (class x86_irq_vector) ----------------------------

namespace {

constexpr struct ftrace_field_desc x86_irq_vector_fields[] = {
	{"int", "vector", 8, 4, 1},
};

constexpr char print_fmt_x86_irq_vector[] = "\"vector=%d\", REC->vector";
constexpr const auto &x86_irq_vector_events =
	ftrace_event_kind_of<"irq_vectors", x86_irq_vector_fields, print_fmt_x86_irq_vector, x86_irq_vector_record,
		int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<x86_irq_vector_events, __tracepoint_local_timer_entry, __tracepoint_local_timer_exit,
		__tracepoint_reschedule_entry, __tracepoint_reschedule_exit, __tracepoint_spurious_apic_entry,
		__tracepoint_spurious_apic_exit, __tracepoint_error_apic_entry, __tracepoint_error_apic_exit,
		__tracepoint_x86_platform_ipi_entry, __tracepoint_x86_platform_ipi_exit, __tracepoint_irq_work_entry,
		__tracepoint_irq_work_exit, __tracepoint_call_function_entry, __tracepoint_call_function_exit,
		__tracepoint_call_function_single_entry, __tracepoint_call_function_single_exit,
		__tracepoint_threshold_apic_entry, __tracepoint_threshold_apic_exit, __tracepoint_thermal_apic_entry,
		__tracepoint_thermal_apic_exit>>
	events_defined_here{};

namespace {

// irq_work_exit cannot feed sampling performance events: the sample
// would be taken inside the interrupt that raised it.
int irq_work_exit_perf_perm(struct ftrace_event_call *, struct perf_event *p_event)
{
	return p_event->attr.sample_period ? -EPERM : 0;
}

} // namespace

extern "C" int __init trace_init_perf_perm_irq_work_exit(void)
{
	ftrace_builtin_event<x86_irq_vector_events, __tracepoint_irq_work_exit>.perf_perm = irq_work_exit_perf_perm;
	return 0;
}
early_initcall(trace_init_perf_perm_irq_work_exit);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_local_timer_entry,
	&__tracepoint_local_timer_exit,
	&__tracepoint_reschedule_entry,
	&__tracepoint_reschedule_exit,
	&__tracepoint_spurious_apic_entry,
	&__tracepoint_spurious_apic_exit,
	&__tracepoint_error_apic_entry,
	&__tracepoint_error_apic_exit,
	&__tracepoint_x86_platform_ipi_entry,
	&__tracepoint_x86_platform_ipi_exit,
	&__tracepoint_irq_work_entry,
	&__tracepoint_irq_work_exit,
	&__tracepoint_call_function_entry,
	&__tracepoint_call_function_exit,
	&__tracepoint_call_function_single_entry,
	&__tracepoint_call_function_single_exit,
	&__tracepoint_threshold_apic_entry,
	&__tracepoint_threshold_apic_exit,
	&__tracepoint_thermal_apic_entry,
	&__tracepoint_thermal_apic_exit,
};
