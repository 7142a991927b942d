// The composite clock: one clock made of an optional multiplexer, rate
// part and gate, each a basic clock's record and operations. Each
// operation points the part at the composite's clock (the part reads its
// parent and flags through it) and calls the part's operation.
#include <varno/clk-provider.h>

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

struct clk_composite *composite_of(struct clk_hw *hw) { return clk_hw_container<struct clk_composite>(hw); }

// The part's clk_hw, now speaking for the composite's clock.
struct clk_hw *part(struct clk_hw *hw, struct clk_hw *clk_composite::*which)
{
	struct clk_composite *composite = composite_of(hw);
	struct clk_hw *p = composite->*which;
	p->clk = hw->clk;
	return p;
}

u8 clk_composite_get_parent(struct clk_hw *hw)
{
	return composite_of(hw)->mux_ops->get_parent(part(hw, &clk_composite::mux_hw));
}

int clk_composite_set_parent(struct clk_hw *hw, u8 index)
{
	return composite_of(hw)->mux_ops->set_parent(part(hw, &clk_composite::mux_hw), index);
}

unsigned long clk_composite_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	return composite_of(hw)->rate_ops->recalc_rate(part(hw, &clk_composite::rate_hw), parent_rate);
}

long clk_composite_determine_rate(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
				  struct clk **best_parent_p)
{
	struct clk_composite *composite = composite_of(hw);
	if (composite->rate_hw && composite->rate_ops && composite->rate_ops->determine_rate)
		return composite->rate_ops->determine_rate(part(hw, &clk_composite::rate_hw), rate,
							   best_parent_rate, best_parent_p);
	if (composite->mux_hw && composite->mux_ops && composite->mux_ops->determine_rate)
		return composite->mux_ops->determine_rate(part(hw, &clk_composite::mux_hw), rate,
							  best_parent_rate, best_parent_p);
	pr_err("clk: clk_composite_determine_rate function called, but no mux or rate callback set!\n");
	return 0;
}

long clk_composite_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	return composite_of(hw)->rate_ops->round_rate(part(hw, &clk_composite::rate_hw), rate, prate);
}

int clk_composite_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	return composite_of(hw)->rate_ops->set_rate(part(hw, &clk_composite::rate_hw), rate, parent_rate);
}

int clk_composite_is_enabled(struct clk_hw *hw)
{
	return composite_of(hw)->gate_ops->is_enabled(part(hw, &clk_composite::gate_hw));
}

int clk_composite_enable(struct clk_hw *hw)
{
	return composite_of(hw)->gate_ops->enable(part(hw, &clk_composite::gate_hw));
}

void clk_composite_disable(struct clk_hw *hw)
{
	composite_of(hw)->gate_ops->disable(part(hw, &clk_composite::gate_hw));
}

// Fills the composite's own table from its parts; -EINVAL when a part
// lacks an operation it must have.
int clk_composite_fill_ops(struct clk_composite *composite, const char *caller)
{
	struct clk_ops *ops = &composite->ops;
	if (composite->mux_hw && composite->mux_ops) {
		if (!composite->mux_ops->get_parent || !composite->mux_ops->set_parent)
			return -EINVAL;
		ops->get_parent = clk_composite_get_parent;
		ops->set_parent = clk_composite_set_parent;
		if (composite->mux_ops->determine_rate)
			ops->determine_rate = clk_composite_determine_rate;
	}
	if (composite->rate_hw && composite->rate_ops) {
		const struct clk_ops *rate_ops = composite->rate_ops;
		if (!rate_ops->recalc_rate)
			return -EINVAL;
		ops->recalc_rate = clk_composite_recalc_rate;
		if (rate_ops->round_rate) {
			ops->round_rate = clk_composite_round_rate;
			if (rate_ops->set_rate)
				ops->set_rate = clk_composite_set_rate;
		} else {
			WARN(rate_ops->set_rate, "%s: missing round_rate op is required\n", caller);
		}
		if (rate_ops->determine_rate)
			ops->determine_rate = clk_composite_determine_rate;
	}
	if (composite->gate_hw && composite->gate_ops) {
		const struct clk_ops *gate_ops = composite->gate_ops;
		if (!gate_ops->is_enabled || !gate_ops->enable || !gate_ops->disable)
			return -EINVAL;
		ops->is_enabled = clk_composite_is_enabled;
		ops->enable = clk_composite_enable;
		ops->disable = clk_composite_disable;
	}
	return 0;
}

} // namespace

extern "C" struct clk *clk_register_composite(struct device *dev, const char *name,
					      const char *const *parent_names, int num_parents,
					      struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
					      struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
					      struct clk_hw *gate_hw, const struct clk_ops *gate_ops,
					      unsigned long flags)
{
	auto *composite = static_cast<struct clk_composite *>(kzalloc(sizeof(struct clk_composite), GFP_KERNEL));
	if (!composite) {
		pr_err("%s: could not allocate composite clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	// A part is used only when both its record and its table are given.
	if (mux_hw && mux_ops) {
		composite->mux_hw = mux_hw;
		composite->mux_ops = mux_ops;
	}
	if (rate_hw && rate_ops) {
		composite->rate_hw = rate_hw;
		composite->rate_ops = rate_ops;
	}
	if (gate_hw && gate_ops) {
		composite->gate_hw = gate_hw;
		composite->gate_ops = gate_ops;
	}
	if (clk_composite_fill_ops(composite, __func__)) {
		kfree(composite);
		return ERR_PTR<struct clk>(-EINVAL);
	}
	if (num_parents < 0 || num_parents > 255) {
		kfree(composite);
		return ERR_PTR<struct clk>(-EINVAL);
	}
	struct clk_init_data init = {
		.name = name,
		.ops = &composite->ops,
		.parent_names = parent_names,
		.num_parents = static_cast<u8>(num_parents),
		.flags = flags | CLK_BASIC,
	};
	composite->hw.init = &init;
	struct clk *clk = clk_register(dev, &composite->hw);
	composite->hw.init = nullptr;
	if (IS_ERR(clk)) {
		kfree(composite);
		return clk;
	}
	struct clk_hw *const parts[] = {composite->mux_hw, composite->rate_hw, composite->gate_hw};
	for (struct clk_hw *p : parts)
		if (p)
			p->clk = clk;
	return clk;
}
EXPORT_SYMBOL_GPL(clk_register_composite);
