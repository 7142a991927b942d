// The framework's own helpers shared by its files and its tests.
#pragma once

#include <varno/clk-provider.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

struct clk;
struct device;

// Links a clock whose record is filled in into the tree (the prepare lock
// is taken inside).
extern "C" int __clk_init(struct device *dev, struct clk *clk);

// The late sweep, for tests that set up their own tree.
int clk_disable_unused_run(void);
// Sets whether the sweep switches nothing off; returns the old setting.
bool clk_ignore_unused_set(bool ignore);

// The optional register lock of a basic clock, held with interrupts saved
// for the rest of the scope when the clock has one.
class ClkRegLockGuard {
public:
	[[nodiscard]] explicit ClkRegLockGuard(spinlock_t *lock)
		: guard_(lock ? *lock : unused_, DeferLock{})
	{
		if (lock)
			guard_.relock();
	}

private:
	static inline spinlock_t unused_;
	SpinLockIrqSaveGuard guard_;
};

// Registers the basic clock `rec` (whose `hw` is its first member) under
// name with ops, flags plus CLK_BASIC and the given parents; frees the
// record when registration fails.
template <typename T>
struct clk *clk_register_basic(struct device *dev, T *rec, const char *name, const struct clk_ops *ops,
			       unsigned long flags, const char *const *parent_names, u8 num_parents)
{
	struct clk_init_data init = {
		.name = name,
		.ops = ops,
		.parent_names = parent_names,
		.num_parents = num_parents,
		.flags = flags | CLK_BASIC,
	};
	rec->hw.init = &init;
	struct clk *clk = clk_register(dev, &rec->hw);
	rec->hw.init = nullptr;
	if (IS_ERR(clk))
		kfree(rec);
	return clk;
}

// The one parent of a single-parent type, or none.
struct SingleParent {
	const char *names[1];
	u8 count;
	explicit SingleParent(const char *name) : names{name}, count(name ? 1 : 0) {}
};
