// Entry points of the local-APIC thermal and threshold vectors. The code
// that programs a source installs its handler in the vector's hook; until
// then an interrupt is reported as unexpected (firmware or a stale LVT
// setting can raise one) and acknowledged, so it cannot wedge the APIC.
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <asm/ptrace.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/hardirq.h>
#include <varno/printk.h>
#include <varno/smp.h>

namespace {

using vector_hook = void (*)(void);

void unexpected_thermal_interrupt()
{
	printk(KERN_ERR "CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}

void default_threshold_interrupt()
{
	printk(KERN_ERR "Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

// The handler runs inside interrupt context; the EOI comes last, so the
// same vector cannot arrive again on this CPU until the handler is done.
template <bool Traced>
void thermal_interrupt(struct pt_regs *)
{
	irq_enter();
	exit_idle();
	if constexpr (Traced)
		trace_thermal_apic_entry(THERMAL_APIC_VECTOR);
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	if constexpr (Traced)
		trace_thermal_apic_exit(THERMAL_APIC_VECTOR);
	irq_exit();
	apic_eoi();
}

template <bool Traced>
void threshold_interrupt(struct pt_regs *)
{
	irq_enter();
	exit_idle();
	if constexpr (Traced)
		trace_threshold_apic_entry(THRESHOLD_APIC_VECTOR);
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	if constexpr (Traced)
		trace_threshold_apic_exit(THRESHOLD_APIC_VECTOR);
	irq_exit();
	apic_eoi();
}

} // namespace

extern "C" {

constinit vector_hook smp_thermal_vector = unexpected_thermal_interrupt;
constinit vector_hook mce_threshold_vector = default_threshold_interrupt;

__irq_entry void smp_thermal_interrupt(struct pt_regs *regs)
{
	thermal_interrupt<false>(regs);
}

__irq_entry void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
	thermal_interrupt<true>(regs);
}

__irq_entry void smp_threshold_interrupt(struct pt_regs *regs)
{
	threshold_interrupt<false>(regs);
}

__irq_entry void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
	threshold_interrupt<true>(regs);
}

} // extern "C"
