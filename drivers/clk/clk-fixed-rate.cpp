// The fixed-rate clock: one rate and accuracy whatever its parent does.
#include <varno/clk-provider.h>

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

struct clk_fixed_rate *fixed_rate_of(struct clk_hw *hw) { return clk_hw_container<struct clk_fixed_rate>(hw); }

unsigned long clk_fixed_rate_recalc_rate(struct clk_hw *hw, unsigned long) { return fixed_rate_of(hw)->fixed_rate; }

unsigned long clk_fixed_rate_recalc_accuracy(struct clk_hw *hw, unsigned long)
{
	return fixed_rate_of(hw)->fixed_accuracy;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fixed_rate_ops = {
	.recalc_rate = clk_fixed_rate_recalc_rate,
	.recalc_accuracy = clk_fixed_rate_recalc_accuracy,
};
EXPORT_SYMBOL_GPL(clk_fixed_rate_ops);

struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
						  const char *parent_name, unsigned long flags,
						  unsigned long fixed_rate,
						  unsigned long fixed_accuracy)
{
	auto *fixed = static_cast<struct clk_fixed_rate *>(kzalloc(sizeof(struct clk_fixed_rate), GFP_KERNEL));
	if (!fixed) {
		pr_err("%s: could not allocate fixed clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	fixed->fixed_rate = fixed_rate;
	fixed->fixed_accuracy = fixed_accuracy;
	const SingleParent parent(parent_name);
	return clk_register_basic(dev, fixed, name, &clk_fixed_rate_ops, flags, parent.names, parent.count);
}
EXPORT_SYMBOL_GPL(clk_register_fixed_rate_with_accuracy);

struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
				    unsigned long flags, unsigned long fixed_rate)
{
	return clk_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}
EXPORT_SYMBOL_GPL(clk_register_fixed_rate);

} // extern "C"
