// The fixed-factor clock: the parent rate times a multiplier over a
// divisor.
#include <varno/clk-provider.h>

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

struct clk_fixed_factor *fixed_factor_of(struct clk_hw *hw)
{
	return clk_hw_container<struct clk_fixed_factor>(hw);
}

unsigned long clk_factor_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_fixed_factor *fix = fixed_factor_of(hw);
	return clk_rules::factor_rate(parent_rate, fix->mult, fix->div);
}

long clk_factor_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	struct clk_fixed_factor *fix = fixed_factor_of(hw);
	if (__clk_get_flags(hw->clk) & CLK_RATE_TO_PARENT)
		*prate = __clk_round_rate(__clk_get_parent(hw->clk),
					  clk_rules::factor_parent_request(rate, fix->mult, fix->div));
	return static_cast<long>(clk_rules::factor_round(*prate, fix->mult, fix->div));
}

// The factor is fixed: the rate follows from the parent's.
int clk_factor_set_rate(struct clk_hw *, unsigned long, unsigned long) { return 0; }

} // namespace

extern "C" {

constinit const struct clk_ops clk_fixed_factor_ops = {
	.recalc_rate = clk_factor_recalc_rate,
	.round_rate = clk_factor_round_rate,
	.set_rate = clk_factor_set_rate,
};
EXPORT_SYMBOL_GPL(clk_fixed_factor_ops);

struct clk *clk_register_fixed_factor(struct device *dev, const char *name,
				      const char *parent_name, unsigned long flags,
				      unsigned int mult, unsigned int div)
{
	auto *fix = static_cast<struct clk_fixed_factor *>(kmalloc(sizeof(struct clk_fixed_factor), GFP_KERNEL));
	if (!fix) {
		pr_err("%s: could not allocate fixed factor clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	fix->hw.clk = nullptr;
	fix->mult = mult;
	fix->div = div;
	// Always one parent, named or not.
	const char *const parents[1] = {parent_name};
	return clk_register_basic(dev, fix, name, &clk_fixed_factor_ops, flags, parents, 1);
}
EXPORT_SYMBOL_GPL(clk_register_fixed_factor);

} // extern "C"
