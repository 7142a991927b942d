// x86 interrupt dispatch: the per-processor vector table, the interrupt
// counters of the architecture, and the boot-time vector set-up.
#pragma once

#include <asm/irq_vectors.h>
#include <varno/atomic.h>
#include <varno/percpu.h>
#include <varno/types.h>

struct pt_regs;
struct seq_file;

typedef int vector_irq_t[NR_VECTORS];
// Interrupt number bound to each vector of this processor, or
// VECTOR_UNDEFINED / VECTOR_RETRIGGERED.
DECLARE_PER_CPU(vector_irq_t, vector_irq);

extern "C" {
// Device vectors stay below this; lowered as system vectors are allocated.
extern int first_system_vector;
// APIC errors and spurious 8259 deliveries.
extern atomic_t irq_err_count;
// Level interrupts that arrived as edge at the local APIC.
extern atomic_t irq_mis_count;
extern void (*x86_platform_ipi_callback)(void);

bool handle_irq(unsigned int irq, struct pt_regs *regs);
void ack_bad_irq(unsigned int irq);
int vector_used_by_percpu_irq(unsigned int vector);
void setup_vector_irq(int cpu);
void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
// The architecture's lines of /proc/interrupts, numbers prec digits wide.
int arch_show_interrupts(struct seq_file *p, int prec);
void arch_irq_work_raise(void);
int check_irq_vectors_for_cpu_disable(void);
void fixup_irqs(void);
}
