// The interrupt lines in proc: the rows of /proc/interrupts and the
// /proc/irq tree with the default affinity, one directory per line (its
// affinity, hint, node and spurious counters) and one per named handler.
#include <asm/irq.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/proc_fs.h>
#include <varno/profile.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/time.h>

#include "internals.h"

extern "C" {
// Set by platform quirks: affinity writes are refused.
int no_irq_affinity;
}

static struct proc_dir_entry *root_irq_dir;

namespace {
// The line number travels as the proc files' data.
unsigned int irq_of(const void *data) { return static_cast<unsigned int>(reinterpret_cast<unsigned long>(data)); }
void *irq_data_ptr(unsigned int irq) { return reinterpret_cast<void *>(static_cast<unsigned long>(irq)); }
constexpr size_t MAX_NAMELEN = 128;
} // namespace

// ------------------------------------------------------------ affinity files

static int show_irq_affinity(int type, struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(irq_of(m->private_));
	const struct cpumask *mask = desc->irq_data.affinity;
	if (irqd_is_setaffinity_pending(&desc->irq_data))
		mask = desc->pending_mask;
	if (type)
		seq_bitmap_list(m, cpumask_bits(mask), nr_cpu_ids);
	else
		seq_bitmap(m, cpumask_bits(mask), nr_cpu_ids);
	seq_putc(m, '\n');
	return 0;
}

static int irq_affinity_proc_show(struct seq_file *m, void *v) { return show_irq_affinity(0, m, v); }
static int irq_affinity_list_proc_show(struct seq_file *m, void *v) { return show_irq_affinity(1, m, v); }

static int irq_affinity_hint_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(irq_of(m->private_));
	struct cpumask mask;
	cpumask_clear(&mask);
	{
		RawSpinLockIrqSaveGuard guard(desc->lock);
		if (desc->affinity_hint)
			cpumask_copy(&mask, desc->affinity_hint);
	}
	seq_bitmap(m, cpumask_bits(&mask), nr_cpu_ids);
	seq_putc(m, '\n');
	return 0;
}

static ssize_t write_irq_affinity(int type, struct file *file, const char __user *buffer, size_t count)
{
	unsigned int irq = irq_of(PDE_DATA(file_inode(file)));
	if (!irq_can_set_affinity(irq) || no_irq_affinity)
		return -EIO;
	struct cpumask new_value;
	int err = type ? cpumask_parselist_user(buffer, static_cast<int>(count), &new_value)
		       : cpumask_parse_user(buffer, static_cast<int>(count), &new_value);
	if (err)
		return err;
	// A mask without an online processor falls back to the default
	// choice rather than leaving the line nowhere to go.
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return irq_select_affinity_usr(irq, &new_value) ? -EINVAL : static_cast<ssize_t>(count);
	err = __irq_set_affinity(irq, &new_value, false);
	return err ? err : static_cast<ssize_t>(count);
}

static ssize_t irq_affinity_proc_write(struct file *file, const char __user *buffer, size_t count, loff_t *)
{
	return write_irq_affinity(0, file, buffer, count);
}

static ssize_t irq_affinity_list_proc_write(struct file *file, const char __user *buffer, size_t count, loff_t *)
{
	return write_irq_affinity(1, file, buffer, count);
}

static int default_affinity_show(struct seq_file *m, void *)
{
	seq_bitmap(m, cpumask_bits(&irq_default_affinity), nr_cpu_ids);
	seq_putc(m, '\n');
	return 0;
}

static ssize_t default_affinity_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
	struct cpumask new_value;
	int err = cpumask_parse_user(buffer, static_cast<int>(count), &new_value);
	if (err)
		return err;
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return -EINVAL;
	cpumask_copy(&irq_default_affinity, &new_value);
	return static_cast<ssize_t>(count);
}

static int irq_node_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(irq_of(m->private_));
	seq_printf(m, "%d\n", static_cast<int>(desc->irq_data.node));
	return 0;
}

static int irq_spurious_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(irq_of(m->private_));
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
		   jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

constexpr const struct file_operations &irq_affinity_proc_fops =
	single_show_data_fops<irq_affinity_proc_show, PDE_DATA, irq_affinity_proc_write>;
constexpr const struct file_operations &irq_affinity_list_proc_fops =
	single_show_data_fops<irq_affinity_list_proc_show, PDE_DATA, irq_affinity_list_proc_write>;
constexpr const struct file_operations &irq_affinity_hint_proc_fops =
	single_show_data_fops<irq_affinity_hint_proc_show, PDE_DATA>;
constexpr const struct file_operations &default_affinity_proc_fops =
	single_show_data_fops<default_affinity_show, PDE_DATA, default_affinity_write>;
constexpr const struct file_operations &irq_node_proc_fops = single_show_data_fops<irq_node_proc_show, PDE_DATA>;
constexpr const struct file_operations &irq_spurious_proc_fops =
	single_show_data_fops<irq_spurious_proc_show, PDE_DATA>;

// ------------------------------------------------------------ directories

static bool name_unique(unsigned int irq, struct irqaction *new_action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	RawSpinLockIrqSaveGuard guard(desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next)
		if (action != new_action && action->name && !strcmp(new_action->name, action->name))
			return false;
	return true;
}

extern "C" void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc->dir || action->dir || !action->name || !name_unique(irq, action))
		return;
	char name[MAX_NAMELEN];
	snprintf(name, sizeof(name), "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

extern "C" void unregister_handler_proc(unsigned int, struct irqaction *action)
{
	proc_remove(action->dir);
	action->dir = nullptr;
}

extern "C" void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip || desc->dir)
		return;
	char name[MAX_NAMELEN];
	snprintf(name, sizeof(name), "%u", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;
	void *data = irq_data_ptr(irq);
	proc_create_data("smp_affinity", 0644, desc->dir, &irq_affinity_proc_fops, data);
	proc_create_data("affinity_hint", 0444, desc->dir, &irq_affinity_hint_proc_fops, data);
	proc_create_data("smp_affinity_list", 0644, desc->dir, &irq_affinity_list_proc_fops, data);
	proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, data);
	proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, data);
}

extern "C" void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	if (!root_irq_dir || !desc->dir)
		return;
	remove_proc_entry("smp_affinity", desc->dir);
	remove_proc_entry("affinity_hint", desc->dir);
	remove_proc_entry("smp_affinity_list", desc->dir);
	remove_proc_entry("node", desc->dir);
	remove_proc_entry("spurious", desc->dir);
	char name[MAX_NAMELEN];
	snprintf(name, sizeof(name), "%u", irq);
	remove_proc_entry(name, root_irq_dir);
	desc->dir = nullptr;
}

extern "C" void __init init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	proc_create("irq/default_smp_affinity", 0644, nullptr, &default_affinity_proc_fops);
	create_prof_cpu_mask();
	unsigned int irq;
	struct irq_desc *desc;
	for_each_irq_desc(irq, desc) register_irq_proc(irq, desc);
}

// ------------------------------------------------------------ /proc/interrupts

extern "C" int show_interrupts(struct seq_file *p, void *v)
{
	static int prec;
	int i = *static_cast<loff_t *>(v);
	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs)
		return arch_show_interrupts(p, prec);

	if (i == 0) {
		int j;
		for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
			j *= 10;
		seq_printf(p, "%*s", prec + 8, "");
		for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
			if (cpu_online(cpu))
				seq_printf(p, "CPU%-8u", cpu);
		seq_putc(p, '\n');
	}

	irq_lock_sparse();
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
	if (desc) {
		RawSpinLockIrqSaveGuard guard(desc->lock);
		unsigned int any_count = 0;
		for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
			if (cpu_online(cpu))
				any_count |= kstat_irqs_cpu(static_cast<unsigned int>(i), static_cast<int>(cpu));
		struct irqaction *action = desc->action;
		if (action || any_count) {
			seq_printf(p, "%*d: ", prec, i);
			for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
				if (cpu_online(cpu))
					seq_printf(p, "%10u ", kstat_irqs_cpu(static_cast<unsigned int>(i), static_cast<int>(cpu)));
			struct irq_chip *chip = desc->irq_data.chip;
			if (chip) {
				if (chip->irq_print_chip)
					chip->irq_print_chip(&desc->irq_data, p);
				else if (chip->name)
					seq_printf(p, " %8s", chip->name);
				else
					seq_printf(p, " %8s", "-");
			} else {
				seq_printf(p, " %8s", "None");
			}
			if (desc->irq_data.domain)
				seq_printf(p, " %*d", prec, static_cast<int>(desc->irq_data.hwirq));
			if (desc->name)
				seq_printf(p, "-%-8s", desc->name);
			if (action) {
				seq_printf(p, "  %s", action->name);
				while ((action = action->next) != nullptr)
					seq_printf(p, ", %s", action->name);
			}
			seq_putc(p, '\n');
		}
	}
	irq_unlock_sparse();
	return 0;
}
