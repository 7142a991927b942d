// The multiplexer clock: the parent chosen by a register field.
#include <varno/clk-provider.h>

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

struct clk_mux *mux_of(struct clk_hw *hw) { return clk_hw_container<struct clk_mux>(hw); }

// An index that names no parent keeps the clock an orphan: -EINVAL
// arrives as an 8-bit index no parent has.
u8 clk_mux_get_parent(struct clk_hw *hw)
{
	struct clk_mux *mux = mux_of(hw);
	const u32 val = clk_rules::field_get(clk_reg_read(mux->reg), mux->shift, mux->mask);
	return static_cast<u8>(clk_rules::mux_index_of(val, mux->flags, mux->table, __clk_get_num_parents(hw->clk)));
}

int clk_mux_set_parent(struct clk_hw *hw, u8 index)
{
	struct clk_mux *mux = mux_of(hw);
	const u32 val = clk_rules::mux_value_of(index, mux->flags, mux->table);
	const bool write_mask = mux->flags & CLK_MUX_WRITE_MASK;
	ClkRegLockGuard guard(mux->lock);
	const u32 old = write_mask ? 0 : clk_reg_read(mux->reg);
	clk_reg_write(clk_rules::field_update(old, val, mux->shift, mux->mask, write_mask), mux->reg);
	return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_mux_ops = {
	.determine_rate = __clk_mux_determine_rate,
	.set_parent = clk_mux_set_parent,
	.get_parent = clk_mux_get_parent,
};
EXPORT_SYMBOL_GPL(clk_mux_ops);

constinit const struct clk_ops clk_mux_ro_ops = {
	.get_parent = clk_mux_get_parent,
};
EXPORT_SYMBOL_GPL(clk_mux_ro_ops);

struct clk *clk_register_mux_table(struct device *dev, const char *name,
				   const char *const *parent_names, u8 num_parents,
				   unsigned long flags, void __iomem *reg, u8 shift, u32 mask,
				   u8 clk_mux_flags, const u32 *table, spinlock_t *lock)
{
	if ((clk_mux_flags & CLK_MUX_WRITE_MASK) && clk_rules::mask_width(mask) + shift > 16) {
		pr_err("mux value exceeds LOWORD field\n");
		return ERR_PTR<struct clk>(-EINVAL);
	}
	auto *mux = static_cast<struct clk_mux *>(kzalloc(sizeof(struct clk_mux), GFP_KERNEL));
	if (!mux) {
		pr_err("%s: could not allocate mux clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	mux->reg = reg;
	mux->shift = shift;
	mux->mask = mask;
	mux->flags = clk_mux_flags;
	mux->lock = lock;
	mux->table = table;
	const struct clk_ops *ops = (clk_mux_flags & CLK_MUX_READ_ONLY) ? &clk_mux_ro_ops : &clk_mux_ops;
	return clk_register_basic(dev, mux, name, ops, flags, parent_names, num_parents);
}
EXPORT_SYMBOL_GPL(clk_register_mux_table);

struct clk *clk_register_mux(struct device *dev, const char *name, const char *const *parent_names,
			     u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
			     u8 width, u8 clk_mux_flags, spinlock_t *lock)
{
	return clk_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift,
				      clk_rules::field_mask(width), clk_mux_flags, nullptr, lock);
}
EXPORT_SYMBOL_GPL(clk_register_mux);

} // extern "C"
