// The interrupt-vector trace events and the switch between the regular
// and the trace interrupt table that their first and last probe make.
#include <asm/processor.h>
#include <asm/trace/irq_vectors.h>
#include <varno/irqflags.h>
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
