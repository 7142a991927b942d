// Inter-processor interrupts: reschedule, call-function and
// call-function-single requests and their handlers, and stopping the other
// processors for reboot, halt and panic (the reboot vector first, an NMI
// for those that do not answer it).
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <varno/ftrace.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/smp.h>

#define NMI_VECTOR 0x02

// The processor that is stopping the others; -1 until one starts.
static int stopping_cpu = -1;
// "nonmi_ipi": no NMI fall-back when stopping.
static bool smp_no_nmi_ipi;

extern "C" void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online(cpu))) {
		WARN_ON(1);
		return;
	}
	apic->send_IPI_mask(cpumask_of(static_cast<unsigned>(cpu)), RESCHEDULE_VECTOR);
}

extern "C" void native_send_call_func_single_ipi(int cpu)
{
	apic->send_IPI_mask(cpumask_of(static_cast<unsigned>(cpu)), CALL_FUNCTION_SINGLE_VECTOR);
}

extern "C" void native_send_call_func_ipi(const struct cpumask *mask)
{
	struct cpumask allbutself;
	cpumask_copy(&allbutself, cpu_online_mask);
	cpumask_clear_cpu(static_cast<unsigned>(smp_processor_id()), &allbutself);
	// The broadcast reaches every processor that has finished start-up
	// only when no processor is still on its way.
	if (cpumask_equal(mask, &allbutself) && cpumask_equal(cpu_online_mask, &cpu_callout_mask))
		apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	else
		apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

extern "C" [[noreturn]] void stop_this_cpu(void *)
{
	// For good: this processor halts below and never turns them on again.
	local_irq_disable();
	set_cpu_online(static_cast<unsigned>(smp_processor_id()), false);
	disable_local_APIC();
	for (;;)
		asm volatile("hlt");
}

static int smp_stop_nmi_callback(unsigned int, struct pt_regs *)
{
	if (smp_processor_id() == __atomic_load_n(&stopping_cpu, __ATOMIC_RELAXED))
		return 1; // handled
	stop_this_cpu(nullptr);
}

// Waits while others are online: for ever with wait, else steps of 1 us.
static void wait_for_others(int wait, unsigned long steps)
{
	while (num_online_cpus() > 1 && (wait || steps--))
		udelay(1);
}

extern "C" void native_stop_other_cpus(int wait)
{
	if (reboot_force)
		return;

	if (num_online_cpus() > 1) {
		int expected = -1;
		if (!__atomic_compare_exchange_n(&stopping_cpu, &expected, smp_processor_id(), false,
						 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return;
		__sync_synchronize();
		apic->send_IPI_allbutself(REBOOT_VECTOR);
		wait_for_others(wait, 1000000);
	}

	if (num_online_cpus() > 1 && !smp_no_nmi_ipi) {
		static struct nmiaction stop_action;
		stop_action.handler = smp_stop_nmi_callback;
		stop_action.flags = NMI_FLAG_FIRST;
		stop_action.name = "smp_stop";
		if (!__register_nmi_handler(NMI_LOCAL, &stop_action)) {
			__sync_synchronize();
			printk(KERN_EMERG "Shutting down cpus with NMI\n");
			apic->send_IPI_allbutself(NMI_VECTOR);
			wait_for_others(wait, 10000);
		}
	}

	IrqSaveGuard irqs_off;
	disable_local_APIC();
}

extern "C" void smp_send_stop(void)
{
	smp_ops.stop_other_cpus(0);
}

boot_flag("nonmi_ipi", smp_no_nmi_ipi, true);

// ---------------------------------------------------------------- handlers

static void reschedule_work()
{
	ack_APIC_irq();
	inc_irq_stat(irq_resched_count);
	scheduler_ipi();
}

extern "C" __irq_entry void smp_reschedule_interrupt(struct pt_regs *)
{
	reschedule_work();
}

// The tracing form enters the interrupt context for its events, which the
// plain one does not need.
extern "C" __irq_entry void smp_trace_reschedule_interrupt(struct pt_regs *)
{
	irq_enter();
	trace_reschedule_entry(RESCHEDULE_VECTOR);
	reschedule_work();
	trace_reschedule_exit(RESCHEDULE_VECTOR);
	irq_exit();
}

// Both call-function vectors run the same queue.
static void run_call_function_queue()
{
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(irq_call_count);
}

static void call_function_interrupt()
{
	ack_APIC_irq();
	irq_enter();
	run_call_function_queue();
	irq_exit();
}

// Each traced form emits its own vector's events, with all of the work,
// the acknowledge included, inside the interrupt context between them.
template <typename Entry, typename Exit>
static void traced_call_function_interrupt(const Entry &entry, const Exit &exit)
{
	irq_enter();
	entry();
	ack_APIC_irq();
	run_call_function_queue();
	exit();
	irq_exit();
}

extern "C" __irq_entry void smp_call_function_interrupt(struct pt_regs *)
{
	call_function_interrupt();
}

extern "C" __irq_entry void smp_trace_call_function_interrupt(struct pt_regs *)
{
	traced_call_function_interrupt([] { trace_call_function_entry(CALL_FUNCTION_VECTOR); },
				       [] { trace_call_function_exit(CALL_FUNCTION_VECTOR); });
}

extern "C" __irq_entry void smp_call_function_single_interrupt(struct pt_regs *)
{
	call_function_interrupt();
}

extern "C" __irq_entry void smp_trace_call_function_single_interrupt(struct pt_regs *)
{
	traced_call_function_interrupt([] { trace_call_function_single_entry(CALL_FUNCTION_SINGLE_VECTOR); },
				       [] { trace_call_function_single_exit(CALL_FUNCTION_SINGLE_VECTOR); });
}

extern "C" __irq_entry void smp_reboot_interrupt(struct pt_regs *)
{
	ack_APIC_irq();
	irq_enter();
	stop_this_cpu(nullptr);
}
