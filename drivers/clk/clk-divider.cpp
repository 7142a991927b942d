// The divider clock: the parent rate divided by an integer held in a
// register field. The numbers come from clk_rules; this file reads and
// writes the register.
#include <varno/clk-provider.h>

#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

using Divider = clk_rules::Divider<struct clk_div_table>;

struct clk_divider *divider_of(struct clk_hw *hw) { return clk_hw_container<struct clk_divider>(hw); }

Divider rules_of(const struct clk_divider *divider) { return {divider->width, divider->flags, divider->table}; }

unsigned int divider_register_value(const struct clk_divider *divider)
{
	return clk_rules::field_get(clk_reg_read(divider->reg), divider->shift, clk_rules::field_mask(divider->width));
}

unsigned long clk_divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_divider *divider = divider_of(hw);
	const unsigned long div = rules_of(divider).divisor_of(divider_register_value(divider));
	if (!div) {
		WARN(!(divider->flags & CLK_DIVIDER_ALLOW_ZERO),
		     "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n", __clk_get_name(hw->clk));
		return parent_rate;
	}
	return clk_rules::div_round_up(parent_rate, div);
}

long clk_divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	struct clk_divider *divider = divider_of(hw);
	const Divider d = rules_of(divider);
	if (divider->flags & CLK_DIVIDER_READ_ONLY) {
		// A register value naming no divisor reads as the parent rate,
		// as the recalculation does.
		const unsigned long div = d.divisor_of(divider_register_value(divider));
		return static_cast<long>(div ? clk_rules::div_round_up(*prate, div) : *prate);
	}
	struct clk *parent = __clk_get_parent(hw->clk);
	const unsigned long div =
		d.best_divisor(rate, prate, __clk_get_flags(hw->clk) & CLK_RATE_TO_PARENT,
			       [parent](unsigned long r) { return __clk_round_rate(parent, r); });
	return static_cast<long>(clk_rules::div_round_up(*prate, div ? div : 1));
}

int clk_divider_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct clk_divider *divider = divider_of(hw);
	// A read-only divisor is never written, also when a rate change
	// passing down the tree reaches this clock.
	if (divider->flags & CLK_DIVIDER_READ_ONLY)
		return 0;
	const Divider d = rules_of(divider);
	// A request of 0 Hz asks for the largest divisor, not a division by 0.
	const unsigned long div = clk_rules::div_round_up(parent_rate, rate ? rate : 1);
	if (!d.valid(div))
		return -EINVAL;
	const u32 mask = d.mask();
	unsigned long value = d.value_of(div);
	if (value > mask)
		value = mask;
	ClkRegLockGuard guard(divider->lock);
	const u32 old = (divider->flags & CLK_DIVIDER_WRITE_MASK) ? 0 : clk_reg_read(divider->reg);
	clk_reg_write(clk_rules::field_update(old, static_cast<u32>(value), divider->shift, mask,
					   divider->flags & CLK_DIVIDER_WRITE_MASK),
		   divider->reg);
	return 0;
}

struct clk *_register_divider(struct device *dev, const char *name, const char *parent_name,
			      unsigned long flags, void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
			      const struct clk_div_table *table, spinlock_t *lock)
{
	if ((clk_divider_flags & CLK_DIVIDER_WRITE_MASK) && width + shift > 16) {
		pr_warn("divider value exceeds LOWORD field\n");
		return ERR_PTR<struct clk>(-EINVAL);
	}
	auto *div = static_cast<struct clk_divider *>(kzalloc(sizeof(struct clk_divider), GFP_KERNEL));
	if (!div) {
		pr_err("%s: could not allocate divider clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	div->reg = reg;
	div->shift = shift;
	div->width = width;
	div->flags = clk_divider_flags;
	div->lock = lock;
	div->table = table;
	const SingleParent parent(parent_name);
	return clk_register_basic(dev, div, name, &clk_divider_ops, flags, parent.names, parent.count);
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_divider_ops = {
	.recalc_rate = clk_divider_recalc_rate,
	.round_rate = clk_divider_round_rate,
	.set_rate = clk_divider_set_rate,
};
EXPORT_SYMBOL_GPL(clk_divider_ops);

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
				 unsigned long flags, void __iomem *reg, u8 shift, u8 width,
				 u8 clk_divider_flags, spinlock_t *lock)
{
	return _register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, nullptr,
				 lock);
}
EXPORT_SYMBOL_GPL(clk_register_divider);

struct clk *clk_register_divider_table(struct device *dev, const char *name,
				       const char *parent_name, unsigned long flags,
				       void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
				       const struct clk_div_table *table, spinlock_t *lock)
{
	return _register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, table,
				 lock);
}
EXPORT_SYMBOL_GPL(clk_register_divider_table);

} // extern "C"
