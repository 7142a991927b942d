// Clock lookups: the global list mapping (device name, connection name)
// pairs to registered clocks. A lookup holds no reference: the clock a
// lookup returns stays valid while its provider keeps it registered.
#include <varno/clk.h>
#include <varno/clkdev.h>

#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr size_t DEV_ID_SIZE = 20;
constexpr size_t CON_ID_SIZE = 16;

// What clkdev_alloc hands out: the lookup and the copies of its names.
struct clk_lookup_alloc {
	struct clk_lookup cl;
	char dev_id[DEV_ID_SIZE];
	char con_id[CON_ID_SIZE];
};
static_assert(__builtin_offsetof(clk_lookup_alloc, cl) == 0);

// clocks_mutex guards clocks; lookups may sleep on it.
LIST_HEAD(clocks);
DEFINE_MUTEX(clocks_mutex);

// The best match for (dev_id, con_id): a device name counts 2, a
// connection name 1; an entry naming something the request does not
// match is skipped, and ties keep the earlier entry.
struct clk_lookup *clk_best_lookup(const char *dev_id, const char *con_id)
{
	const int best_possible = (dev_id ? 2 : 0) + (con_id ? 1 : 0);
	int best_found = 0;
	struct clk_lookup *cl = nullptr, *p;
	list_for_each_entry(p, &clocks, node) {
		int match = 0;
		if (p->dev_id) {
			if (!dev_id || strcmp(p->dev_id, dev_id))
				continue;
			match += 2;
		}
		if (p->con_id) {
			if (!con_id || strcmp(p->con_id, con_id))
				continue;
			match += 1;
		}
		if (match > best_found) {
			cl = p;
			if (match != best_possible)
				best_found = match;
			else
				break;
		}
	}
	return cl;
}

} // namespace

extern "C" {

struct clk *clk_get_sys(const char *dev_id, const char *con_id)
{
	MutexGuard guard(clocks_mutex);
	struct clk_lookup *cl = clk_best_lookup(dev_id, con_id);
	return cl ? cl->clk : ERR_PTR<struct clk>(-ENOENT);
}
EXPORT_SYMBOL(clk_get_sys);

struct clk *clk_get(struct device *dev, const char *con_id)
{
	const char *dev_id = nullptr;
	if (dev)
		dev_id = dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
	return clk_get_sys(dev_id, con_id);
}
EXPORT_SYMBOL(clk_get);

void clk_put(struct clk *) {}
EXPORT_SYMBOL(clk_put);

void clkdev_add(struct clk_lookup *cl)
{
	MutexGuard guard(clocks_mutex);
	list_add_tail(&cl->node, &clocks);
}
EXPORT_SYMBOL(clkdev_add);

void __init clkdev_add_table(struct clk_lookup *cl, size_t num)
{
	MutexGuard guard(clocks_mutex);
	for (size_t i = 0; i < num; i++)
		list_add_tail(&cl[i].node, &clocks);
}

struct clk_lookup *vclkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, va_list ap)
{
	auto *cla = static_cast<struct clk_lookup_alloc *>(kzalloc(sizeof(struct clk_lookup_alloc), GFP_KERNEL));
	if (!cla)
		return nullptr;
	cla->cl.clk = clk;
	if (con_id) {
		strlcpy(cla->con_id, con_id, sizeof(cla->con_id));
		cla->cl.con_id = cla->con_id;
	}
	if (dev_fmt) {
		vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
		cla->cl.dev_id = cla->dev_id;
	}
	return &cla->cl;
}
EXPORT_SYMBOL(vclkdev_alloc);

struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
	va_list ap;
	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_alloc(clk, con_id, dev_fmt, ap);
	va_end(ap);
	return cl;
}
EXPORT_SYMBOL(clkdev_alloc);

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *id, struct device *dev)
{
	struct clk *r = clk_get(dev, id);
	if (IS_ERR(r))
		return static_cast<int>(PTR_ERR(r));
	// The device name is used as it stands, never as a format.
	struct clk_lookup *l = clkdev_alloc(r, alias, alias_dev_name ? "%s" : nullptr, alias_dev_name);
	clk_put(r);
	if (!l)
		return -ENODEV;
	clkdev_add(l);
	return 0;
}
EXPORT_SYMBOL(clk_add_alias);

void clkdev_drop(struct clk_lookup *cl)
{
	{
		MutexGuard guard(clocks_mutex);
		list_del(&cl->node);
	}
	kfree(container_of(cl, struct clk_lookup_alloc, cl));
}
EXPORT_SYMBOL(clkdev_drop);

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
	if (IS_ERR(clk))
		return static_cast<int>(PTR_ERR(clk));
	va_list ap;
	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_alloc(clk, con_id, dev_fmt, ap);
	va_end(ap);
	if (!cl)
		return -ENOMEM;
	clkdev_add(cl);
	return 0;
}
EXPORT_SYMBOL(clk_register_clkdev);

int clk_register_clkdevs(struct clk *clk, struct clk_lookup *cl, size_t num)
{
	if (IS_ERR(clk))
		return static_cast<int>(PTR_ERR(clk));
	for (size_t i = 0; i < num; i++, cl++) {
		cl->clk = clk;
		clkdev_add(cl);
	}
	return 0;
}
EXPORT_SYMBOL(clk_register_clkdevs);

} // extern "C"
