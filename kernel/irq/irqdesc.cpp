// Interrupt descriptors: sparse allocation by number, lock-free lookup
// through a radix tree, the per-processor counts, and locked access.
#include "internals.h"

#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel_stat.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

extern "C" {
int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;
}

namespace {

// Serialises changes of allocated_irqs and irq_desc_tree; lookups take no
// lock. A sleeping lock: allocation and freeing run in process context.
constinit DEFINE_MUTEX(sparse_irq_lock);
// A set bit: the number is reserved (its descriptor may be under
// construction). Guarded by sparse_irq_lock.
constinit unsigned long allocated_irqs[BITS_TO_LONGS(IRQ_BITMAP_BITS)];
// Number -> descriptor. Written under sparse_irq_lock.
constinit RADIX_TREE(irq_desc_tree, GFP_KERNEL);

// The defaults every new descriptor starts from: disabled, depth 1, no
// chip, the bad-interrupt flow handler, the default affinity.
void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node, struct module *owner)
{
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	desc->irq_data.handler_data = nullptr;
	desc->irq_data.msi_desc = nullptr;
	irq_settings_clr(desc, IRQF_MODIFY_MASK);
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = nullptr;
	desc->owner = owner;
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
	desc->irq_data.node = static_cast<unsigned int>(node);
	cpumask_copy(desc->irq_data.affinity, &irq_default_affinity);
	cpumask_clear(desc->pending_mask);
}

struct irq_desc *alloc_desc(unsigned int irq, int node, struct module *owner)
{
	auto *desc = static_cast<struct irq_desc *>(kzalloc(sizeof(struct irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->kstat_irqs = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), alignof(unsigned int)));
	if (!desc->kstat_irqs) {
		kfree(desc);
		return nullptr;
	}
	cpumask_clear(desc->irq_data.affinity);
	cpumask_clear(desc->pending_mask);
	raw_spin_lock_init(&desc->lock);
	init_waitqueue_head(&desc->wait_for_threads);
	desc_set_defaults(irq, desc, node, owner);
	return desc;
}

void free_desc(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	unregister_irq_proc(irq, desc);
	{
		MutexGuard guard(sparse_irq_lock);
		radix_tree_delete(&irq_desc_tree, irq);
	}
	// Readers look descriptors up without a lock: wait for them before
	// the memory goes.
	synchronize_rcu();
	free_percpu(desc->kstat_irqs);
	// A per-CPU line's mask of enabled processors is the descriptor's own.
	kfree(desc->percpu_enabled);
	kfree(desc);
}

} // namespace

extern "C" {

struct irq_desc *irq_to_desc(unsigned int irq)
{
	if (irq >= IRQ_BITMAP_BITS)
		return nullptr;
	return static_cast<struct irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
}
EXPORT_SYMBOL(irq_to_desc);

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}
EXPORT_SYMBOL(irq_get_irq_data);

unsigned int irq_get_next_irq(unsigned int offset)
{
	return static_cast<unsigned int>(find_next_bit(allocated_irqs, static_cast<unsigned long>(nr_irqs), offset));
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(irq, desc);
	return 0;
}
EXPORT_SYMBOL(generic_handle_irq);

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > static_cast<unsigned int>(irq))
			return -EINVAL;
		from = static_cast<unsigned int>(irq);
	} else {
		// Numbers of the legacy lines are never handed out dynamically.
		from = arch_dynirq_lower_bound(from);
	}
	if (from >= IRQ_BITMAP_BITS || cnt > IRQ_BITMAP_BITS)
		return -ENOMEM;

	unsigned long start;
	{
		MutexGuard guard(sparse_irq_lock);
		start = bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
		if (irq >= 0 && start != static_cast<unsigned long>(irq))
			return -EEXIST;
		if (start + cnt > static_cast<unsigned long>(nr_irqs)) {
			if (start + cnt > IRQ_BITMAP_BITS)
				return -ENOMEM;
			nr_irqs = static_cast<int>(start + cnt);
		}
		bitmap_set(allocated_irqs, static_cast<unsigned int>(start), static_cast<int>(cnt));
	}

	for (unsigned int i = 0; i < cnt; i++) {
		unsigned int n = static_cast<unsigned int>(start) + i;
		struct irq_desc *desc = alloc_desc(n, node, owner);
		int err = desc ? 0 : -ENOMEM;
		if (desc) {
			MutexGuard guard(sparse_irq_lock);
			err = radix_tree_insert(&irq_desc_tree, n, desc);
		}
		if (err) {
			if (desc) {
				free_percpu(desc->kstat_irqs);
				kfree(desc);
			}
			while (i--)
				free_desc(static_cast<unsigned int>(start) + i);
			MutexGuard guard(sparse_irq_lock);
			bitmap_clear(allocated_irqs, static_cast<unsigned int>(start), static_cast<int>(cnt));
			return -ENOMEM;
		}
	}
	return static_cast<int>(start);
}
EXPORT_SYMBOL_GPL(__irq_alloc_descs);

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= static_cast<unsigned int>(nr_irqs) || cnt > static_cast<unsigned int>(nr_irqs) - from)
		return;
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	MutexGuard guard(sparse_irq_lock);
	bitmap_clear(allocated_irqs, from, static_cast<int>(cnt));
}
EXPORT_SYMBOL_GPL(irq_free_descs);

unsigned int irq_alloc_hwirqs(int cnt, int node)
{
	if (cnt <= 0)
		return 0;
	int irq = __irq_alloc_descs(-1, 0, static_cast<unsigned int>(cnt), node, nullptr);
	if (irq < 0)
		return 0;
	unsigned int base = static_cast<unsigned int>(irq);
	for (unsigned int i = 0; i < static_cast<unsigned int>(cnt); i++) {
		if (arch_setup_hwirq(base + i, node)) {
			while (i--) {
				irq_modify_status(base + i, 0, IRQ_NOREQUEST | IRQ_NOPROBE);
				arch_teardown_hwirq(base + i);
			}
			irq_free_descs(base, static_cast<unsigned int>(cnt));
			return 0;
		}
		irq_modify_status(base + i, IRQ_NOREQUEST, 0);
	}
	return base;
}
EXPORT_SYMBOL_GPL(irq_alloc_hwirqs);

void irq_free_hwirqs(unsigned int from, int cnt)
{
	if (cnt <= 0)
		return;
	for (unsigned int i = 0; i < static_cast<unsigned int>(cnt); i++) {
		irq_modify_status(from + i, 0, IRQ_NOREQUEST | IRQ_NOPROBE);
		arch_teardown_hwirq(from + i);
	}
	irq_free_descs(from, static_cast<unsigned int>(cnt));
}
EXPORT_SYMBOL_GPL(irq_free_hwirqs);

void irq_lock_sparse(void)
{
	mutex_lock(&sparse_irq_lock);
}

void irq_unlock_sparse(void)
{
	mutex_unlock(&sparse_irq_lock);
}

int irq_set_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;
	irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->kstat_irqs)
		return 0;
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	MutexGuard guard(sparse_irq_lock);
	return kstat_irqs(irq);
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		kstat_incr_irqs_this_cpu(irq, desc);
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & 1) {
		bool want_devid = check & 2;
		if (irq_settings_is_per_cpu_devid(desc) != want_devid)
			return nullptr;
	}
	if (bus)
		chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

int __init early_irq_init(void)
{
	// One node on this platform.
	int node = 0;
	cpumask_setall(&irq_default_affinity);

	int initcnt = arch_probe_nr_irqs();
	pr_info("NR_IRQS:%d nr_irqs:%d %d\n", NR_IRQS, nr_irqs, initcnt);

	if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
		nr_irqs = IRQ_BITMAP_BITS;
	if (WARN_ON(initcnt > IRQ_BITMAP_BITS))
		initcnt = IRQ_BITMAP_BITS;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	for (int i = 0; i < initcnt; i++) {
		struct irq_desc *desc = alloc_desc(static_cast<unsigned int>(i), node, nullptr);
		if (WARN_ON(!desc))
			break;
		MutexGuard guard(sparse_irq_lock);
		set_bit(i, allocated_irqs);
		if (WARN_ON(radix_tree_insert(&irq_desc_tree, static_cast<unsigned long>(i), desc)))
			break;
	}
	return arch_early_irq_init();
}

// Defaults for a platform without its own hooks: 16 legacy lines, nothing
// to set up per line.
__attribute__((weak)) int arch_probe_nr_irqs(void)
{
	return NR_IRQS_LEGACY;
}

__attribute__((weak)) int arch_early_irq_init(void)
{
	return 0;
}

__attribute__((weak)) unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	return from;
}

__attribute__((weak)) int arch_setup_hwirq(unsigned int, int)
{
	return -ENOSYS;
}

__attribute__((weak)) void arch_teardown_hwirq(unsigned int)
{
}

} // extern "C"

void kstat_incr_irqs_this_cpu(unsigned int, struct irq_desc *desc)
{
	(*this_cpu_ptr(desc->kstat_irqs))++;
	kstat_this_cpu->irqs_sum++;
}
