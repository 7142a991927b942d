// Interrupt vectors at start-up: the legacy interrupts on their boot
// vectors, the legacy controller, the system vectors and a gate for every
// external vector.
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_vectors.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/percpu.h>

extern "C" {
int first_system_vector = FIRST_SYSTEM_VECTOR_DEFAULT;

void alloc_system_vector(int vector)
{
	BUG_ON(test_bit(vector, used_vectors));
	__set_bit(vector, used_vectors);
	if (first_system_vector > vector)
		first_system_vector = vector;
}
}

// The cascade input of the master 8259; never handled in a thread.
static struct irqaction irq2 = {
	.handler = no_action,
	.flags = IRQH_NO_THREAD,
	.name = "cascade",
};

extern "C" void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;
	init_bsp_APIC();
	legacy_pic->init(0);
	for (unsigned int i = 0; i < static_cast<unsigned int>(nr_legacy_irqs()); i++)
		irq_set_chip_and_handler_name(i, chip, handle_level_irq, chip->name);
}

static void __init apic_intr_init(void)
{
	alloc_intr_gate(RESCHEDULE_VECTOR, reinterpret_cast<const void *>(reschedule_interrupt));
	set_trace_intr_gate(RESCHEDULE_VECTOR, reinterpret_cast<const void *>(trace_reschedule_interrupt));
	alloc_intr_gate(CALL_FUNCTION_VECTOR, reinterpret_cast<const void *>(call_function_interrupt));
	set_trace_intr_gate(CALL_FUNCTION_VECTOR, reinterpret_cast<const void *>(trace_call_function_interrupt));
	alloc_intr_gate(CALL_FUNCTION_SINGLE_VECTOR,
			reinterpret_cast<const void *>(call_function_single_interrupt));
	set_trace_intr_gate(CALL_FUNCTION_SINGLE_VECTOR,
			    reinterpret_cast<const void *>(trace_call_function_single_interrupt));
	// The clean-up vector lies in the device range: installed and
	// marked, without lowering first_system_vector.
	set_intr_gate(IRQ_MOVE_CLEANUP_VECTOR, reinterpret_cast<const void *>(irq_move_cleanup_interrupt));
	__set_bit(IRQ_MOVE_CLEANUP_VECTOR, used_vectors);
	alloc_intr_gate(REBOOT_VECTOR, reinterpret_cast<const void *>(reboot_interrupt));
	alloc_intr_gate(THERMAL_APIC_VECTOR, reinterpret_cast<const void *>(thermal_interrupt));
	set_trace_intr_gate(THERMAL_APIC_VECTOR, reinterpret_cast<const void *>(trace_thermal_interrupt));
	alloc_intr_gate(THRESHOLD_APIC_VECTOR, reinterpret_cast<const void *>(threshold_interrupt));
	set_trace_intr_gate(THRESHOLD_APIC_VECTOR, reinterpret_cast<const void *>(trace_threshold_interrupt));
	alloc_intr_gate(LOCAL_TIMER_VECTOR, reinterpret_cast<const void *>(apic_timer_interrupt));
	set_trace_intr_gate(LOCAL_TIMER_VECTOR, reinterpret_cast<const void *>(trace_apic_timer_interrupt));
	alloc_intr_gate(X86_PLATFORM_IPI_VECTOR, reinterpret_cast<const void *>(x86_platform_ipi));
	set_trace_intr_gate(X86_PLATFORM_IPI_VECTOR, reinterpret_cast<const void *>(trace_x86_platform_ipi));
	alloc_intr_gate(POSTED_INTR_VECTOR, reinterpret_cast<const void *>(kvm_posted_intr_ipi));
	alloc_intr_gate(SPURIOUS_APIC_VECTOR, reinterpret_cast<const void *>(spurious_interrupt));
	set_trace_intr_gate(SPURIOUS_APIC_VECTOR, reinterpret_cast<const void *>(trace_spurious_interrupt));
	alloc_intr_gate(ERROR_APIC_VECTOR, reinterpret_cast<const void *>(error_interrupt));
	set_trace_intr_gate(ERROR_APIC_VECTOR, reinterpret_cast<const void *>(trace_error_interrupt));
	alloc_intr_gate(IRQ_WORK_VECTOR, reinterpret_cast<const void *>(irq_work_interrupt));
	set_trace_intr_gate(IRQ_WORK_VECTOR, reinterpret_cast<const void *>(trace_irq_work_interrupt));
}

// A processor coming online takes the vectors of the interrupts whose
// domain includes it, and drops stale bindings, under vector_lock.
extern "C" void setup_vector_irq(int cpu)
{
	__setup_vector_irq(cpu);
}

extern "C" void __init native_init_IRQ(void)
{
	if (x86_init.irqs.pre_vector_init)
		x86_init.irqs.pre_vector_init();
	else
		init_ISA_irqs();
	apic_intr_init();

	// Every other external vector enters through its stub, which hands
	// the vector to do_IRQ.
	for (int i = FIRST_EXTERNAL_VECTOR; i < NR_VECTORS; i++) {
		if (!test_bit(i, used_vectors))
			set_intr_gate(static_cast<unsigned int>(i), interrupt[i - FIRST_EXTERNAL_VECTOR]);
	}
	if (!acpi_ioapic)
		setup_irq(2, &irq2);
}

extern "C" void __init init_IRQ(void)
{
	// The legacy interrupts arrive on their boot vectors until the
	// IO-APIC takes them.
	for (int i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = i;
	if (x86_init.irqs.intr_init)
		x86_init.irqs.intr_init();
	else
		native_init_IRQ();
}
