// Clock consumer interface: what a device driver uses to switch its clocks
// on and off and to read or choose their rates. Every operation accepts a
// null clock and does nothing for it (returning 0 or null).
#pragma once

#include <varno/list.h>
#include <varno/notifier.h>

struct clk;
struct device;

// Messages sent to a clock's rate notifiers. A callback refuses a change
// announced with PRE_RATE_CHANGE by returning a value with NOTIFY_STOP_MASK
// set; every notified clock then receives ABORT_RATE_CHANGE.
#define PRE_RATE_CHANGE 0x1
#define POST_RATE_CHANGE 0x2
#define ABORT_RATE_CHANGE 0x4

// One per clock that has rate notifiers, on the framework's notifier list.
struct clk_notifier {
	struct clk *clk;
	struct srcu_notifier_head notifier_head;
	struct list_head node;
};

// What each rate-notifier callback receives as its data.
struct clk_notifier_data {
	struct clk *clk;
	unsigned long old_rate;
	unsigned long new_rate;
};

extern "C" {
// Lookup by device and connection name; clk_put releases nothing, because
// a lookup holds no reference (the clock lives as long as its provider
// keeps it registered). Errors come back as error pointers.
struct clk *clk_get(struct device *dev, const char *con_id);
struct clk *clk_get_sys(const char *dev_id, const char *con_id);
void clk_put(struct clk *clk);
// The same, undone automatically when the device's driver detaches.
struct clk *devm_clk_get(struct device *dev, const char *id);
void devm_clk_put(struct device *dev, struct clk *clk);
// Adds the lookup (alias_dev_name, alias) for the clock that (dev, id)
// finds.
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *id,
		  struct device *dev);

// Preparing may sleep; enabling may not and runs with interrupts off. A
// clock must be prepared before it is enabled.
int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);

// Rates are in Hz, accuracies in parts per billion.
unsigned long clk_get_rate(struct clk *clk);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate(struct clk *clk, unsigned long rate);
long clk_get_accuracy(struct clk *clk);

struct clk *clk_get_parent(struct clk *clk);
int clk_set_parent(struct clk *clk, struct clk *parent);

// -EINVAL for a null clock or block.
int clk_notifier_register(struct clk *clk, struct notifier_block *nb);
int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb);
}

// Prepare then enable; on an enable failure the prepare is undone.
static inline int clk_prepare_enable(struct clk *clk)
{
	int ret = clk_prepare(clk);
	if (ret)
		return ret;
	ret = clk_enable(clk);
	if (ret)
		clk_unprepare(clk);
	return ret;
}

static inline void clk_disable_unprepare(struct clk *clk)
{
	clk_disable(clk);
	clk_unprepare(clk);
}
