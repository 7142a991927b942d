// The fractional divider: the parent rate times m over n, both held in
// one register.
#include <varno/clk-provider.h>

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/math64.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "clk.h"

namespace {

struct clk_fractional_divider *fractional_divider_of(struct clk_hw *hw)
{
	return clk_hw_container<struct clk_fractional_divider>(hw);
}

unsigned long clk_fd_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_fractional_divider *fd = fractional_divider_of(hw);
	u32 val;
	{
		ClkRegLockGuard guard(fd->lock);
		val = clk_reg_read(fd->reg);
	}
	const u32 m = (val & fd->mmask) >> fd->mshift;
	const u32 n = (val & fd->nmask) >> fd->nshift;
	return clk_rules::fd_rate(parent_rate, m, n);
}

long clk_fd_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	struct clk_fractional_divider *fd = fractional_divider_of(hw);
	const unsigned long n_limit = static_cast<unsigned long>(fd->nmask >> fd->nshift) + 1;
	return static_cast<long>(clk_rules::fd_round(rate, *prate, gcd(*prate, rate), n_limit));
}

int clk_fd_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct clk_fractional_divider *fd = fractional_divider_of(hw);
	const unsigned long g = gcd(parent_rate, rate);
	if (!g)
		return -EINVAL;
	// Values wider than their fields are cut to them, so that they never
	// spill into the other field or the rest of the register.
	const u32 m = static_cast<u32>((rate / g) << fd->mshift) & fd->mmask;
	const u32 n = static_cast<u32>((parent_rate / g) << fd->nshift) & fd->nmask;
	ClkRegLockGuard guard(fd->lock);
	const u32 val = clk_reg_read(fd->reg) & ~(fd->mmask | fd->nmask);
	clk_reg_write(val | m | n, fd->reg);
	return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fractional_divider_ops = {
	.recalc_rate = clk_fd_recalc_rate,
	.round_rate = clk_fd_round_rate,
	.set_rate = clk_fd_set_rate,
};
EXPORT_SYMBOL_GPL(clk_fractional_divider_ops);

struct clk *clk_register_fractional_divider(struct device *dev, const char *name,
					    const char *parent_name, unsigned long flags,
					    void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift,
					    u8 nwidth, u8 clk_divider_flags, spinlock_t *lock)
{
	auto *fd = static_cast<struct clk_fractional_divider *>(
		kzalloc(sizeof(struct clk_fractional_divider), GFP_KERNEL));
	if (!fd) {
		dev_err(dev, "could not allocate fractional divider clk\n");
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	fd->reg = reg;
	fd->mshift = mshift;
	fd->mmask = clk_rules::field_mask(mwidth) << mshift;
	fd->nshift = nshift;
	fd->nmask = clk_rules::field_mask(nwidth) << nshift;
	fd->flags = clk_divider_flags;
	fd->lock = lock;
	const SingleParent parent(parent_name);
	return clk_register_basic(dev, fd, name, &clk_fractional_divider_ops, flags, parent.names, parent.count);
}
EXPORT_SYMBOL_GPL(clk_register_fractional_divider);

} // extern "C"
