// Generic chips: the irq_chip of simple memory-mapped controllers with one
// bit per line, set up for a block of interrupt numbers or through a
// domain, and their suspend, resume and shutdown across system sleep.
//
// Lock order: gc_lock is never held while a descriptor lock or a generic
// chip's lock is taken, except by the power operations, which run on one
// processor with interrupts off; a generic chip's lock nests inside the
// descriptor lock of the line whose chip operation takes it.
#include "internals.h"

#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irq.h>
#include <varno/irq_generic_chip.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/syscore_ops.h>

namespace {

// Every registered generic chip, in order of registration; under gc_lock.
constinit LIST_HEAD(gc_list);
constinit DEFINE_RAW_SPINLOCK(gc_lock);

struct irq_chip_generic *gc_of(struct irq_data *d)
{
	return static_cast<struct irq_chip_generic *>(irq_data_get_irq_chip_data(d));
}

void __iomem *reg(struct irq_chip_generic *gc, unsigned long offset)
{
	return static_cast<char __iomem *>(gc->reg_base) + offset;
}

// The common set-up of a chip, whichever way it was allocated.
void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
			   void __iomem *reg_base, irq_flow_handler_t handler)
{
	raw_spin_lock_init(&gc->lock);
	gc->num_ct = static_cast<unsigned int>(num_ct);
	gc->irq_base = irq_base;
	gc->reg_base = reg_base;
	gc->chip_types->chip.name = name;
	gc->chip_types->handler = handler;
}

void gc_list_add(struct irq_chip_generic *gc)
{
	RawSpinLockIrqSaveGuard guard(gc_lock);
	list_add_tail(&gc->list, &gc_list);
}

// Points each chip type at its mask cache: its own with
// IRQ_GC_MASK_CACHE_PER_TYPE, else the chip's shared one, read from the
// matching mask register when asked.
void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
	struct irq_chip_type *ct = gc->chip_types;
	u32 *mskptr = &gc->mask_cache;
	unsigned long mskreg = ct->regs.mask;
	for (unsigned int i = 0; i < gc->num_ct; i++) {
		if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
			mskptr = &ct[i].mask_cache_priv;
			mskreg = ct[i].regs.mask;
		}
		ct[i].mask_cache = mskptr;
		if (flags & IRQ_GC_INIT_MASK_CACHE)
			*mskptr = irq_reg_readl(reg(gc, mskreg));
	}
}

// The line's bit: the chip's own calculation, or 1 << bit.
void set_line_mask(struct irq_chip *chip, struct irq_data *d, unsigned int bit)
{
	if (chip->irq_calc_mask)
		chip->irq_calc_mask(d);
	else
		d->mask = 1U << bit;
}

// The irq_data a chip's power operations are handed: its first line, or
// for a domain chip the line of its lowest installed hardware number.
struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
	if (!gc->domain)
		return irq_get_irq_data(gc->irq_base);
	if (!gc->installed)
		return nullptr;
	unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
	return virq ? irq_get_irq_data(virq) : nullptr;
}

// Calls one power operation of every generic chip's first type.
template <void (*irq_chip::*Op)(struct irq_data *)>
void gc_for_each_power_op()
{
	RawSpinLockIrqSaveGuard guard(gc_lock);
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (!(ct->chip.*Op))
			continue;
		if (struct irq_data *data = irq_gc_get_irq_data(gc))
			(ct->chip.*Op)(data);
	}
}

int irq_gc_suspend()
{
	gc_for_each_power_op<&irq_chip::irq_suspend>();
	return 0;
}

void irq_gc_resume()
{
	gc_for_each_power_op<&irq_chip::irq_resume>();
}

void irq_gc_shutdown()
{
	gc_for_each_power_op<&irq_chip::irq_pm_shutdown>();
}

constinit struct syscore_ops irq_gc_syscore_ops = {{nullptr, nullptr}, irq_gc_suspend, irq_gc_resume,
						   irq_gc_shutdown};

} // namespace

extern "C" {

void irq_gc_noop(struct irq_data *) {}

void irq_gc_mask_disable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	irq_reg_writel(d->mask, reg(gc, ct->regs.disable));
	*ct->mask_cache &= ~d->mask;
}

void irq_gc_mask_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	*ct->mask_cache |= d->mask;
	irq_reg_writel(*ct->mask_cache, reg(gc, ct->regs.mask));
}
EXPORT_SYMBOL_GPL(irq_gc_mask_set_bit);

void irq_gc_mask_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(*ct->mask_cache, reg(gc, ct->regs.mask));
}
EXPORT_SYMBOL_GPL(irq_gc_mask_clr_bit);

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	irq_reg_writel(d->mask, reg(gc, ct->regs.enable));
	*ct->mask_cache |= d->mask;
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	irq_reg_writel(d->mask, reg(gc, ct->regs.ack));
}
EXPORT_SYMBOL_GPL(irq_gc_ack_set_bit);

void irq_gc_ack_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	irq_reg_writel(~d->mask, reg(gc, ct->regs.ack));
}

void irq_gc_mask_disable_reg_and_ack(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	irq_reg_writel(d->mask, reg(gc, ct->regs.mask));
	irq_reg_writel(d->mask, reg(gc, ct->regs.ack));
}

void irq_gc_eoi(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	RawSpinLockGuard guard(gc->lock);
	irq_reg_writel(d->mask, reg(gc, ct->regs.eoi));
}

int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
	struct irq_chip_generic *gc = gc_of(d);
	if (!(d->mask & gc->wake_enabled))
		return -EINVAL;
	RawSpinLockGuard guard(gc->lock);
	if (on)
		gc->wake_active |= d->mask;
	else
		gc->wake_active &= ~d->mask;
	return 0;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void __iomem *reg_base, irq_flow_handler_t handler)
{
	if (num_ct < 1)
		return nullptr;
	const size_t sz = sizeof(struct irq_chip_generic) + static_cast<size_t>(num_ct) * sizeof(struct irq_chip_type);
	auto *gc = static_cast<struct irq_chip_generic *>(kzalloc(sz, GFP_KERNEL));
	if (gc)
		irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
	return gc;
}
EXPORT_SYMBOL_GPL(irq_alloc_generic_chip);

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set)
{
	struct irq_chip_type *ct = gc->chip_types;
	struct irq_chip *chip = &ct->chip;
	gc_list_add(gc);
	irq_gc_init_mask_cache(gc, flags);

	unsigned int i = gc->irq_base;
	for (; msk; msk >>= 1, i++) {
		if (!(msk & 1))
			continue;
		struct irq_data *d = irq_get_irq_data(i);
		// A number without a descriptor has nothing to set up.
		if (!d)
			continue;
		if (!(flags & IRQ_GC_NO_MASK))
			set_line_mask(chip, d, i - gc->irq_base);
		irq_set_chip_and_handler(i, chip, ct->handler);
		irq_set_chip_data(i, gc);
		irq_modify_status(i, clr, set);
	}
	gc->irq_cnt = i - gc->irq_base;
}
EXPORT_SYMBOL_GPL(irq_setup_generic_chip);

int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = gc->chip_types;
	for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
		if (ct->type & type) {
			// The caller holds the descriptor lock (a set_type
			// operation): the handler is switched in place.
			d->chip = &ct->chip;
			container_of(d, struct irq_desc, irq_data)->handle_irq = ct->handler;
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(irq_setup_alt_chip);

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
	{
		RawSpinLockIrqSaveGuard guard(gc_lock);
		list_del(&gc->list);
	}
	for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
		if (!(msk & 1))
			continue;
		// Removing the flow handler masks the line first.
		irq_set_handler(i, nullptr);
		irq_set_chip(i, &no_irq_chip);
		irq_set_chip_data(i, nullptr);
		irq_modify_status(i, clr, set);
	}
}
EXPORT_SYMBOL_GPL(irq_remove_generic_chip);

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				   enum irq_gc_flags gcflags)
{
	if (d->gc)
		return -EBUSY;
	// A line's bit must fit the 32-bit registers and masks.
	if (irqs_per_chip < 1 || irqs_per_chip > 32 || num_ct < 1)
		return -EINVAL;
	const unsigned int per_chip = static_cast<unsigned int>(irqs_per_chip);
	const unsigned int numchips = DIV_ROUND_UP(d->revmap_size, per_chip);
	if (!numchips)
		return -EINVAL;

	const size_t gc_sz = sizeof(struct irq_chip_generic) + static_cast<size_t>(num_ct) * sizeof(struct irq_chip_type);
	const size_t head_sz = sizeof(struct irq_domain_chip_generic) + numchips * sizeof(struct irq_chip_generic *);
	static_assert(sizeof(struct irq_chip_generic) % alignof(struct irq_chip_generic) == 0);
	static_assert(sizeof(struct irq_domain_chip_generic) % alignof(struct irq_chip_generic) == 0);
	auto *tmp = static_cast<char *>(kzalloc(head_sz + numchips * gc_sz, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	auto *dgc = reinterpret_cast<struct irq_domain_chip_generic *>(tmp);
	dgc->irqs_per_chip = per_chip;
	dgc->num_chips = numchips;
	dgc->irq_flags_to_clear = clr;
	dgc->irq_flags_to_set = set;
	dgc->gc_flags = gcflags;
	d->gc = dgc;

	tmp += head_sz;
	for (unsigned int i = 0; i < numchips; i++, tmp += gc_sz) {
		auto *gc = reinterpret_cast<struct irq_chip_generic *>(tmp);
		dgc->gc[i] = gc;
		irq_init_generic_chip(gc, name, num_ct, i * per_chip, nullptr, handler);
		gc->domain = d;
		gc_list_add(gc);
	}
	d->name = name;
	return 0;
}
EXPORT_SYMBOL_GPL(irq_alloc_domain_generic_chips);

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	if (!dgc)
		return nullptr;
	const unsigned int idx = hw_irq / dgc->irqs_per_chip;
	return idx < dgc->num_chips ? dgc->gc[idx] : nullptr;
}
EXPORT_SYMBOL_GPL(irq_get_domain_generic_chip);

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	if (!dgc)
		return -ENODEV;
	struct irq_data *data = irq_get_irq_data(virq);
	if (!data)
		return -EINVAL;
	const unsigned long idx = hw_irq / dgc->irqs_per_chip;
	if (idx >= dgc->num_chips)
		return -EINVAL;
	struct irq_chip_generic *gc = dgc->gc[idx];
	const unsigned int bit = static_cast<unsigned int>(hw_irq % dgc->irqs_per_chip);
	if (test_bit(bit, &gc->unused))
		return -ENOTSUPP;
	if (test_bit(bit, &gc->installed))
		return -EBUSY;

	struct irq_chip_type *ct = gc->chip_types;
	struct irq_chip *chip = &ct->chip;
	// The first line mapped reads the registers: only now is the chip
	// known to be in use and its base set.
	if (!gc->installed) {
		RawSpinLockIrqSaveGuard guard(gc->lock);
		irq_gc_init_mask_cache(gc, dgc->gc_flags);
	}
	set_bit(bit, &gc->installed);
	set_line_mask(chip, data, bit);
	irq_set_chip_and_handler(virq, chip, ct->handler);
	irq_set_chip_data(virq, gc);
	irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
	return 0;
}

constinit const struct irq_domain_ops irq_generic_chip_ops = {nullptr, irq_map_generic_chip, nullptr,
							      irq_domain_xlate_onetwocell};
EXPORT_SYMBOL_GPL(irq_generic_chip_ops);

} // extern "C"

static int __init irq_gc_init_ops(void)
{
	register_syscore_ops(&irq_gc_syscore_ops);
	return 0;
}
device_initcall(irq_gc_init_ops);
