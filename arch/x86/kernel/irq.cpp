// x86 interrupt dispatch: from an external vector to its interrupt's
// flow handler, the handlers of the platform, posted-interrupt and
// irq_work vectors, and the architecture's interrupt counters.
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/io_apic.h>
#include <asm/ptrace.h>
#include <varno/bitops.h>
#include <varno/ftrace.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/hardirq.h>
#include <varno/irq.h>
#include <varno/irq_work.h>
#include <varno/irqdesc.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>

DEFINE_PER_CPU(struct pt_regs *, irq_regs);
DEFINE_PER_CPU(vector_irq_t, vector_irq) = {
#define VI4 VECTOR_UNDEFINED, VECTOR_UNDEFINED, VECTOR_UNDEFINED, VECTOR_UNDEFINED
#define VI16 VI4, VI4, VI4, VI4
	VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16, VI16,
#undef VI16
#undef VI4
};

extern "C" {
void (*x86_platform_ipi_callback)(void);

void ack_bad_irq(unsigned int irq)
{
	printk_ratelimited(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	// Any pending interrupt must be acknowledged, or the local APIC
	// blocks every lower-priority one behind it.
	if (boot_cpu_has(X86_FEATURE_APIC) && !disable_apic)
		apic_eoi();
}

bool handle_irq(unsigned int irq, struct pt_regs *)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return false;
	generic_handle_irq_desc(irq, desc);
	return true;
}

__irq_entry unsigned int do_IRQ(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	// The stub stored the complement of the vector.
	unsigned int vector = ~static_cast<unsigned int>(regs->orig_ax) & 0xff;
	irq_enter();
	int *slots = *this_cpu_ptr(&vector_irq);
	int irq = slots[vector];
	if (irq < 0 || !handle_irq(static_cast<unsigned int>(irq), regs)) {
		apic_eoi();
		if (irq != VECTOR_RETRIGGERED) {
			static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
			if (__ratelimit(&rs))
				printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n", __func__,
				       smp_processor_id(), vector, irq);
		} else {
			slots[vector] = VECTOR_UNDEFINED;
		}
	}
	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

} // extern "C"

// The handlers of the platform and irq_work vectors; the tracing forms
// (on the trace table's gates) emit the vector's entry and exit events
// inside the interrupt context.
template <bool Traced>
static void x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	apic_eoi();
	irq_enter();
	if constexpr (Traced)
		trace_x86_platform_ipi_entry(X86_PLATFORM_IPI_VECTOR);
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	if constexpr (Traced)
		trace_x86_platform_ipi_exit(X86_PLATFORM_IPI_VECTOR);
	irq_exit();
	set_irq_regs(old_regs);
}

template <bool Traced>
static void irq_work_interrupt(struct pt_regs *)
{
	irq_enter();
	apic_eoi();
	if constexpr (Traced)
		trace_irq_work_entry(IRQ_WORK_VECTOR);
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
	if constexpr (Traced)
		trace_irq_work_exit(IRQ_WORK_VECTOR);
	irq_exit();
}

extern "C" {

void smp_x86_platform_ipi(struct pt_regs *regs)
{
	x86_platform_ipi<false>(regs);
}

void smp_trace_x86_platform_ipi(struct pt_regs *regs)
{
	x86_platform_ipi<true>(regs);
}

__irq_entry void smp_kvm_posted_intr_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	apic_eoi();
	irq_enter();
	inc_irq_stat(kvm_posted_intr_ipis);
	irq_exit();
	set_irq_regs(old_regs);
}

__irq_entry void smp_irq_work_interrupt(struct pt_regs *regs)
{
	irq_work_interrupt<false>(regs);
}

__irq_entry void smp_trace_irq_work_interrupt(struct pt_regs *regs)
{
	irq_work_interrupt<true>(regs);
}

void arch_irq_work_raise(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return;
	apic->send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

int vector_used_by_percpu_irq(unsigned int vector)
{
	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < static_cast<unsigned int>(nr_cpu_ids);
	     cpu = cpumask_next(static_cast<int>(cpu), cpu_online_mask))
		if (per_cpu(vector_irq, cpu)[vector] > VECTOR_UNDEFINED)
			return 1;
	return 0;
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t &s = per_cpu(irq_stat, cpu);
	u64 sum = s.__nmi_count;
	sum += s.apic_timer_irqs;
	sum += s.irq_spurious_count;
	sum += s.apic_perf_irqs;
	sum += s.apic_irq_work_irqs;
	sum += s.icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += s.x86_platform_ipis;
	sum += s.irq_resched_count;
	sum += s.irq_call_count;
	sum += s.irq_thermal_count;
	sum += s.irq_threshold_count;
	return sum;
}

// The architecture's rows of /proc/interrupts: one column per online
// processor, then the two global error counts.
int arch_show_interrupts(struct seq_file *p, int prec)
{
	struct Row {
		const char *label;
		unsigned int irq_cpustat_t::*counter;
		const char *description;
	};
	static constexpr Row rows[] = {
		{"NMI", &irq_cpustat_t::__nmi_count, "  Non-maskable interrupts\n"},
		{"LOC", &irq_cpustat_t::apic_timer_irqs, "  Local timer interrupts\n"},
		{"SPU", &irq_cpustat_t::irq_spurious_count, "  Spurious interrupts\n"},
		{"PMI", &irq_cpustat_t::apic_perf_irqs, "  Performance monitoring interrupts\n"},
		{"IWI", &irq_cpustat_t::apic_irq_work_irqs, "  IRQ work interrupts\n"},
		{"RTR", &irq_cpustat_t::icr_read_retry_count, "  APIC ICR read retries\n"},
		{"PLT", &irq_cpustat_t::x86_platform_ipis, "  Platform interrupts\n"},
		{"RES", &irq_cpustat_t::irq_resched_count, "  Rescheduling interrupts\n"},
		{"CAL", &irq_cpustat_t::irq_call_count, "  Function call interrupts\n"},
		{"TLB", &irq_cpustat_t::irq_tlb_count, "  TLB shootdowns\n"},
		{"TRM", &irq_cpustat_t::irq_thermal_count, "  Thermal event interrupts\n"},
		{"THR", &irq_cpustat_t::irq_threshold_count, "  Threshold APIC interrupts\n"},
		{"MCE", nullptr, "  Machine check exceptions\n"},
		{"MCP", nullptr, "  Machine check polls\n"},
		{"HYP", &irq_cpustat_t::irq_hv_callback_count, "  Hypervisor callback interrupts\n"},
	};
	for (const Row &row : rows) {
		// The platform row shows only while a platform handler is set.
		if (row.counter == &irq_cpustat_t::x86_platform_ipis && !x86_platform_ipi_callback)
			continue;
		seq_printf(p, "%*s: ", prec, row.label);
		for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++) {
			if (!cpu_online(cpu))
				continue;
			const irq_cpustat_t &s = per_cpu(irq_stat, cpu);
			unsigned int value = row.counter ? s.*row.counter : 0;
			// Function calls exclude the TLB shootdowns shown apart.
			if (row.counter == &irq_cpustat_t::irq_call_count)
				value -= s.irq_tlb_count;
			seq_printf(p, "%10u ", value);
		}
		seq_puts(p, row.description);
	}
	seq_printf(p, "%*s: %10u\n", prec, "ERR", atomic_read(&irq_err_count));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", atomic_read(&irq_mis_count));
	return 0;
}

u64 arch_irq_stat(void)
{
	return static_cast<u64>(atomic_read(&irq_err_count));
}

// Run on a processor about to go offline: whether the others have room
// for the interrupts it would hand over.
int check_irq_vectors_for_cpu_disable(void)
{
	// Static: the offline path is serialised.
	static struct cpumask online_new, affinity_new;
	unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());
	cpumask_copy(&online_new, cpu_online_mask);
	cpumask_clear_cpu(this_cpu, &online_new);

	unsigned int this_count = 0;
	int *slots = *this_cpu_ptr(&vector_irq);
	for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		int irq = slots[vector];
		if (irq < 0)
			continue;
		struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(irq));
		if (!desc)
			continue;
		struct irq_data *data = irq_desc_get_irq_data(desc);
		cpumask_copy(&affinity_new, data->affinity);
		cpumask_clear_cpu(this_cpu, &affinity_new);
		if (irq_has_action(static_cast<unsigned int>(irq)) && !irqd_is_per_cpu(data) &&
		    (cpumask_empty(&affinity_new) || !cpumask_subset(&affinity_new, &online_new)))
			this_count++;
	}

	unsigned int count = 0;
	for (unsigned int cpu = cpumask_first(&online_new); cpu < static_cast<unsigned int>(nr_cpu_ids);
	     cpu = cpumask_next(static_cast<int>(cpu), &online_new)) {
		for (int vector = FIRST_EXTERNAL_VECTOR; vector < first_system_vector; vector++)
			if (!test_bit(vector, used_vectors) && per_cpu(vector_irq, cpu)[vector] < 0)
				count++;
	}
	if (count < this_count) {
		printk(KERN_WARNING "CPU %d disable failed: CPU has %u vectors assigned and there are only %u available.\n",
		       this_cpu, this_count, count);
		return -ERANGE;
	}
	return 0;
}

// Run on a processor going offline, after it left the online map: its
// interrupts move to the processors that remain.
void fixup_irqs(void)
{
	static int warned;
	for (unsigned int irq = 0; irq < static_cast<unsigned int>(nr_irqs); irq++) {
		if (irq == 2)
			continue;
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		bool break_affinity = false, set_affinity = true;
		{
			RawSpinLockGuard guard(desc->lock);
			struct irq_data *data = irq_desc_get_irq_data(desc);
			const struct cpumask *affinity = data->affinity;
			if (!irq_has_action(irq) || irqd_is_per_cpu(data) || cpumask_subset(affinity, cpu_online_mask))
				continue;
			irq_force_complete_move(static_cast<int>(irq));
			if (cpumask_any_and(affinity, cpu_online_mask) >= static_cast<unsigned int>(nr_cpu_ids)) {
				break_affinity = true;
				affinity = cpu_online_mask;
			}
			struct irq_chip *chip = data->chip;
			bool masked_here = false;
			if (!irqd_can_move_in_process_context(data) && !irqd_irq_masked(data) && chip->irq_mask) {
				chip->irq_mask(data);
				masked_here = true;
			}
			if (chip->irq_set_affinity) {
				if (chip->irq_set_affinity(data, affinity, true) == -ENOSPC)
					printk(KERN_CRIT "IRQ %d set affinity failed because there are no available vectors.  "
							 "The device assigned to this IRQ is unstable.\n",
					       irq);
			} else if (!(warned++)) {
				set_affinity = false;
			}
			if (masked_here && !irqd_irq_masked(data) && chip->irq_unmask)
				chip->irq_unmask(data);
		}
		if (break_affinity && set_affinity)
			printk(KERN_NOTICE "Broke affinity for irq %i\n", irq);
		else if (!set_affinity)
			printk(KERN_NOTICE "Cannot set affinity for irq %i\n", irq);
	}

	// Interrupts already in flight arrive meanwhile.
	mdelay(1);

	int *slots = *this_cpu_ptr(&vector_irq);
	for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		int irq = slots[vector];
		if (irq < 0)
			continue;
		u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1u << (vector % 32))) {
			struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(irq));
			if (desc) {
				RawSpinLockGuard guard(desc->lock);
				struct irq_data *data = irq_desc_get_irq_data(desc);
				if (data->chip->irq_retrigger) {
					data->chip->irq_retrigger(data);
					slots[vector] = VECTOR_RETRIGGERED;
				}
			}
		}
		if (slots[vector] != VECTOR_RETRIGGERED)
			slots[vector] = VECTOR_UNDEFINED;
	}
}

} // extern "C"
