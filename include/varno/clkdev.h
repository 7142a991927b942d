// Clock lookups: the table mapping (device name, connection name) pairs to
// registered clocks, which clk_get searches.
#pragma once

#include <varno/list.h>
#include <varno/stdarg.h>

struct clk;
struct device;

// One entry of the global list; either name may be null, which matches
// any request.
struct clk_lookup {
	struct list_head node;
	const char *dev_id;
	const char *con_id;
	struct clk *clk;
};

extern "C" {
// A lookup with private copies of the names (the connection name cut to
// 15 characters, the formatted device name to 19); null when allocation
// fails.
struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
	__attribute__((format(printf, 3, 4)));
struct clk_lookup *vclkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt,
				 va_list ap);
void clkdev_add(struct clk_lookup *cl);
// Start-up only.
void clkdev_add_table(struct clk_lookup *cl, size_t num);
// Unlinks and frees a lookup made by clkdev_alloc.
void clkdev_drop(struct clk_lookup *cl);

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
	__attribute__((format(printf, 3, 4)));
int clk_register_clkdevs(struct clk *clk, struct clk_lookup *cl, size_t num);
}
