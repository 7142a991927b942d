// The gate clock: one register bit switches the clock on and off. Its
// operations run in the framework's enable path, with interrupts off.
#include <varno/clk-provider.h>

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

struct clk_gate *gate_of(struct clk_hw *hw) { return clk_hw_container<struct clk_gate>(hw); }

void clk_gate_switch(struct clk_hw *hw, bool enable)
{
	struct clk_gate *gate = gate_of(hw);
	ClkRegLockGuard guard(gate->lock);
	const u32 old = (gate->flags & CLK_GATE_WRITE_MASK) ? 0 : clk_reg_read(gate->reg);
	clk_reg_write(clk_rules::gate_update(old, gate->bit_idx, gate->flags, enable), gate->reg);
}

int clk_gate_enable(struct clk_hw *hw)
{
	clk_gate_switch(hw, true);
	return 0;
}

void clk_gate_disable(struct clk_hw *hw) { clk_gate_switch(hw, false); }

int clk_gate_is_enabled(struct clk_hw *hw)
{
	struct clk_gate *gate = gate_of(hw);
	return clk_rules::gate_is_enabled(clk_reg_read(gate->reg), gate->bit_idx, gate->flags) ? 1 : 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_gate_ops = {
	.enable = clk_gate_enable,
	.disable = clk_gate_disable,
	.is_enabled = clk_gate_is_enabled,
};
EXPORT_SYMBOL_GPL(clk_gate_ops);

struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
			      unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
			      spinlock_t *lock)
{
	// A bit beyond the word cannot be switched (write-mask registers keep
	// the upper half for the mask).
	if (((clk_gate_flags & CLK_GATE_WRITE_MASK) && bit_idx > 15) || bit_idx > 31) {
		pr_err("gate bit exceeds LOWORD field\n");
		return ERR_PTR<struct clk>(-EINVAL);
	}
	auto *gate = static_cast<struct clk_gate *>(kzalloc(sizeof(struct clk_gate), GFP_KERNEL));
	if (!gate) {
		pr_err("%s: could not allocate gated clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	gate->reg = reg;
	gate->bit_idx = bit_idx;
	gate->flags = clk_gate_flags;
	gate->lock = lock;
	const SingleParent parent(parent_name);
	return clk_register_basic(dev, gate, name, &clk_gate_ops, flags, parent.names, parent.count);
}
EXPORT_SYMBOL_GPL(clk_register_gate);

} // extern "C"
