// Interrupt vectors: which vector each interrupt has on which processors,
// the per-processor vector tables, and moving a vector when an
// interrupt's affinity changes.
//
// Lock order: an interrupt descriptor's lock, then ioapic_lock, then
// vector_lock.
#include <asm/apic.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_remapping.h>
#include <asm/irq_vectors.h>
#include <varno/ftrace.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// Guards vector_irq of every processor, the vector fields of every
// irq_cfg and the search position; interrupts saved.
static DEFINE_RAW_SPINLOCK(vector_lock);

// The legacy interrupts' vector state, before any allocator exists.
static struct irq_cfg irq_cfgx[NR_LEGACY_IRQS];

extern "C" {

void lock_vector_lock(void)
{
	raw_spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
	raw_spin_unlock(&vector_lock);
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
	return static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
}

static bool used_vector(int vector)
{
	return (used_vectors[vector / 64] >> (vector % 64)) & 1;
}

int __assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
	// The search position is shared by all interrupts so that
	// consecutive allocations land in different priority classes.
	static int current_vector = FIRST_EXTERNAL_VECTOR + 1;
	static int current_offset = 1;

	if (cfg->move_in_progress)
		return -EBUSY;

	struct cpumask tmp;
	cpumask_clear(&cfg->old_domain);
	unsigned int cpu = cpumask_first_and(mask, cpu_online_mask);
	while (cpu < static_cast<unsigned int>(nr_cpu_ids)) {
		apic->vector_allocation_domain(static_cast<int>(cpu), &tmp, mask);

		if (cpumask_subset(&tmp, &cfg->domain)) {
			if (cpumask_equal(&tmp, &cfg->domain))
				return 0;
			// Shrinking within the current domain keeps the vector.
			cpumask_andnot(&cfg->old_domain, &cfg->domain, &tmp);
			cfg->move_in_progress = cpumask_intersects(&cfg->old_domain, cpu_online_mask);
			cpumask_and(&cfg->domain, &cfg->domain, &tmp);
			return 0;
		}

		int vector = current_vector;
		int offset = current_offset;
		bool found = false;
		for (;;) {
			vector += 16;
			if (vector >= first_system_vector) {
				offset = (offset + 1) % 16;
				vector = FIRST_EXTERNAL_VECTOR + offset;
			}
			if (vector == current_vector)
				break; // every vector is taken on tmp
			if (used_vector(vector))
				continue;
			bool busy = false;
			for (unsigned int c = cpumask_first_and(&tmp, cpu_online_mask);
			     c < static_cast<unsigned int>(nr_cpu_ids);
			     c = static_cast<unsigned int>(cpumask_next_and(static_cast<int>(c), &tmp, cpu_online_mask))) {
				if (per_cpu(vector_irq, c)[vector] > VECTOR_UNDEFINED) {
					busy = true;
					break;
				}
			}
			if (busy)
				continue;
			found = true;
			break;
		}
		if (!found) {
			cpumask_or(&cfg->old_domain, &cfg->old_domain, &tmp);
			struct cpumask rest;
			cpumask_andnot(&rest, mask, &cfg->old_domain);
			cpu = cpumask_first_and(&rest, cpu_online_mask);
			continue;
		}

		current_vector = vector;
		current_offset = offset;
		if (cfg->vector) {
			cpumask_copy(&cfg->old_domain, &cfg->domain);
			cfg->move_in_progress = cpumask_intersects(&cfg->old_domain, cpu_online_mask);
		}
		for (unsigned int c = cpumask_first_and(&tmp, cpu_online_mask);
		     c < static_cast<unsigned int>(nr_cpu_ids);
		     c = static_cast<unsigned int>(cpumask_next_and(static_cast<int>(c), &tmp, cpu_online_mask)))
			per_cpu(vector_irq, c)[vector] = irq;
		cfg->vector = static_cast<u8>(vector);
		cpumask_copy(&cfg->domain, &tmp);
		return 0;
	}
	return -ENOSPC;
}

int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
	RawSpinLockIrqSaveGuard guard(vector_lock);
	return __assign_irq_vector(irq, cfg, mask);
}

void __clear_irq_vector(int irq, struct irq_cfg *cfg)
{
	BUG_ON(!cfg->vector);
	int vector = cfg->vector;
	for (unsigned int c = cpumask_first_and(&cfg->domain, cpu_online_mask);
	     c < static_cast<unsigned int>(nr_cpu_ids);
	     c = static_cast<unsigned int>(cpumask_next_and(static_cast<int>(c), &cfg->domain, cpu_online_mask)))
		per_cpu(vector_irq, c)[vector] = VECTOR_UNDEFINED;
	cfg->vector = 0;
	cpumask_clear(&cfg->domain);

	if (!cfg->move_in_progress)
		return;
	for (unsigned int c = cpumask_first_and(&cfg->old_domain, cpu_online_mask);
	     c < static_cast<unsigned int>(nr_cpu_ids);
	     c = static_cast<unsigned int>(cpumask_next_and(static_cast<int>(c), &cfg->old_domain, cpu_online_mask))) {
		for (int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
			if (per_cpu(vector_irq, c)[v] != irq)
				continue;
			per_cpu(vector_irq, c)[v] = VECTOR_UNDEFINED;
			break;
		}
	}
	cfg->move_in_progress = 0;
}

void __setup_vector_irq(int cpu)
{
	RawSpinLockGuard guard(vector_lock);
	for (unsigned int irq = 0; irq < static_cast<unsigned int>(nr_irqs); irq++) {
		struct irq_cfg *cfg = irq_cfg(irq);
		if (!cfg || !cfg->vector)
			continue;
		if (!cpumask_test_cpu(cpu, &cfg->domain))
			continue;
		per_cpu(vector_irq, cpu)[cfg->vector] = static_cast<int>(irq);
	}
	for (int vector = 0; vector < NR_VECTORS; vector++) {
		int irq = per_cpu(vector_irq, cpu)[vector];
		if (irq <= VECTOR_UNDEFINED)
			continue;
		struct irq_cfg *cfg = irq_cfg(static_cast<unsigned int>(irq));
		if (!cfg || !cpumask_test_cpu(cpu, &cfg->domain))
			per_cpu(vector_irq, cpu)[vector] = VECTOR_UNDEFINED;
	}
}

void send_cleanup_vector(struct irq_cfg *cfg)
{
	struct cpumask cleanup;
	cpumask_and(&cleanup, &cfg->old_domain, cpu_online_mask);
	if (!cpumask_empty(&cleanup))
		apic->send_IPI_mask(&cleanup, IRQ_MOVE_CLEANUP_VECTOR);
	cfg->move_in_progress = 0;
}

[[maybe_unused]] static void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
	if (!cfg->move_in_progress)
		return;
	if (vector == cfg->vector && cpumask_test_cpu(smp_processor_id(), &cfg->domain))
		send_cleanup_vector(cfg);
}

} // extern "C"

#ifndef VARNO_HOST_TEST
#include <asm/idle.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/hardirq.h>

extern "C" {

// The vector being handled is the complement of the saved frame's
// vector number.
void irq_complete_move(struct irq_cfg *cfg)
{
	struct pt_regs *regs = get_irq_regs();
	__irq_complete_move(cfg, regs ? ~static_cast<unsigned int>(regs->orig_ax) & 0xff : 0);
}

void irq_force_complete_move(int irq)
{
	struct irq_cfg *cfg = irq_cfg(static_cast<unsigned int>(irq));
	if (!cfg)
		return;
	__irq_complete_move(cfg, cfg->vector);
}

__irq_entry void smp_irq_move_cleanup_interrupt(struct pt_regs *)
{
	apic_eoi();
	irq_enter();
	exit_idle();
	for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		int *slots = *this_cpu_ptr(&vector_irq);
		int irq = slots[vector];
		if (irq <= VECTOR_UNDEFINED)
			continue;
		struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(irq));
		if (!desc)
			continue;
		struct irq_cfg *cfg = irq_cfg(static_cast<unsigned int>(irq));
		if (!cfg)
			continue;
		RawSpinLockGuard guard(desc->lock);
		if (cfg->move_in_progress)
			continue;
		if (vector == cfg->vector && cpumask_test_cpu(smp_processor_id(), &cfg->domain))
			continue;
		// Still pending here: free it on a later round.
		u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1u << (vector % 32))) {
			apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
			continue;
		}
		slots[vector] = VECTOR_UNDEFINED;
	}
	irq_exit();
}

} // extern "C"
#endif

extern "C" {

int __init arch_early_irq_init(void)
{
	extern void ioapic_alloc_save_areas(void);
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
	ioapic_alloc_save_areas();
	for (unsigned int i = 0; i < NR_LEGACY_IRQS; i++) {
		struct irq_cfg *cfg = &irq_cfgx[i];
		memset(cfg, 0, sizeof(*cfg));
		irq_set_chip_data(i, cfg);
		if (i < static_cast<unsigned int>(nr_legacy_irqs())) {
			cfg->vector = static_cast<u8>(ISA_IRQ_VECTOR(i));
			cpumask_setall(&cfg->domain);
		}
	}
	return 0;
}

int __init arch_probe_nr_irqs(void)
{
	if (nr_irqs > NR_VECTORS * nr_cpu_ids)
		nr_irqs = NR_VECTORS * nr_cpu_ids;
	int nr = nr_irqs_gsi + 8 * nr_cpu_ids;
	nr += nr_irqs_gsi * 16;
	if (nr < nr_irqs)
		nr_irqs = nr;
	return NR_LEGACY_IRQS;
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	return from < static_cast<unsigned int>(nr_irqs_gsi) ? static_cast<unsigned int>(nr_irqs_gsi) : from;
}

int arch_setup_hwirq(unsigned int irq, int node)
{
	(void)node;
	auto *cfg = static_cast<struct irq_cfg *>(kzalloc(sizeof(struct irq_cfg), GFP_KERNEL));
	if (!cfg)
		return -ENOMEM;
	int ret;
	{
		RawSpinLockIrqSaveGuard guard(vector_lock);
		ret = __assign_irq_vector(static_cast<int>(irq), cfg, apic->target_cpus());
	}
	if (!ret)
		irq_set_chip_data(irq, cfg);
	else
		kfree(cfg);
	return ret;
}

void arch_teardown_hwirq(unsigned int irq)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!cfg)
		return;
	// The remapping driver's table entries go with the interrupt.
	free_remapped_irq(static_cast<int>(irq));
	{
		RawSpinLockIrqSaveGuard guard(vector_lock);
		if (cfg->vector)
			__clear_irq_vector(static_cast<int>(irq), cfg);
	}
	irq_set_chip_data(irq, nullptr);
	if (cfg < irq_cfgx || cfg >= irq_cfgx + NR_LEGACY_IRQS)
		kfree(cfg);
}

} // extern "C"
