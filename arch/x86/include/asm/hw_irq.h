// Interrupt entry stubs and the handlers they call.
//
// External vectors 0x20-0xff enter through the stubs of irq_entries_start
// (the table `interrupt` lists their addresses, entry vector - 0x20); their
// stub calls do_IRQ. System vectors have a stub of their own calling the
// handler named below; most have a second stub, prefixed trace_, for the
// trace table.
#pragma once

#include <asm/irq_vectors.h>
#include <asm/ptrace.h>
#include <varno/percpu.h>

extern "C" {
// 224 stubs in 32-byte blocks of seven.
extern char irq_entries_start[];
extern void *interrupt[NR_EXTERNAL_VECTORS];

// The handler of every external stub; returns 1.
unsigned int do_IRQ(struct pt_regs *regs);

// System-vector stubs.
void irq_move_cleanup_interrupt(void);
void apic_timer_interrupt(void);
void trace_apic_timer_interrupt(void);
void kvm_posted_intr_ipi(void);
void irq_work_interrupt(void);
void trace_irq_work_interrupt(void);
void x86_platform_ipi(void);
void trace_x86_platform_ipi(void);
void reboot_interrupt(void);
void threshold_interrupt(void);
void trace_threshold_interrupt(void);
void thermal_interrupt(void);
void trace_thermal_interrupt(void);
void call_function_single_interrupt(void);
void trace_call_function_single_interrupt(void);
void call_function_interrupt(void);
void trace_call_function_interrupt(void);
void reschedule_interrupt(void);
void trace_reschedule_interrupt(void);
void error_interrupt(void);
void trace_error_interrupt(void);
void spurious_interrupt(void);
void trace_spurious_interrupt(void);

// Their handlers. Until a handler's owner defines it, a weak default
// acknowledges nothing and reports the vector as unexpected.
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs);
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_trace_apic_timer_interrupt(struct pt_regs *regs);
void smp_kvm_posted_intr_ipi(struct pt_regs *regs);
void smp_irq_work_interrupt(struct pt_regs *regs);
void smp_trace_irq_work_interrupt(struct pt_regs *regs);
void smp_x86_platform_ipi(struct pt_regs *regs);
void smp_trace_x86_platform_ipi(struct pt_regs *regs);
void smp_reboot_interrupt(struct pt_regs *regs);
void smp_threshold_interrupt(struct pt_regs *regs);
void smp_trace_threshold_interrupt(struct pt_regs *regs);
void smp_thermal_interrupt(struct pt_regs *regs);
void smp_trace_thermal_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
void smp_trace_call_function_single_interrupt(struct pt_regs *regs);
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_trace_call_function_interrupt(struct pt_regs *regs);
void smp_reschedule_interrupt(struct pt_regs *regs);
void smp_trace_reschedule_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_trace_error_interrupt(struct pt_regs *regs);
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_trace_spurious_interrupt(struct pt_regs *regs);

// Runs __do_softirq on this processor's interrupt stack.
void do_softirq_own_stack(void);
// The stubs' nesting count on the interrupt stack: -1 when this processor
// is not on it. (Named apart from the preemption-count query irq_count().)
extern int irq_stack_count asm("irq_count");
}

DECLARE_PER_CPU(char *, irq_stack_ptr);
