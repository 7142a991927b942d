// Managed clocks: lookups and registrations undone when the device's
// driver detaches.
#include <varno/clk-provider.h>
#include <varno/clk.h>

#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

void devm_clk_put_record(struct device *, void *res) { clk_put(*static_cast<struct clk **>(res)); }

void devm_clk_unregister_cb(struct device *, void *res) { clk_unregister(*static_cast<struct clk **>(res)); }

// A record holding a null clock matches nothing.
int devm_clk_record_holds(struct device *, void *res, void *data)
{
	struct clk **c = static_cast<struct clk **>(res);
	if (!c || !*c) {
		WARN_ON(!c || !*c);
		return 0;
	}
	return *c == data;
}

// Runs get(), keeping its clock in a record released by release.
template <typename Get>
struct clk *devm_clk_hold(struct device *dev, dr_release_t release, Get &&get)
{
	auto **ptr = static_cast<struct clk **>(devres_alloc(release, sizeof(struct clk *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<struct clk>(-ENOMEM);
	struct clk *clk = get();
	if (IS_ERR(clk)) {
		devres_free(ptr);
		return clk;
	}
	*ptr = clk;
	devres_add(dev, ptr);
	return clk;
}

} // namespace

extern "C" {

struct clk *devm_clk_get(struct device *dev, const char *id)
{
	return devm_clk_hold(dev, devm_clk_put_record, [dev, id] { return clk_get(dev, id); });
}
EXPORT_SYMBOL(devm_clk_get);

void devm_clk_put(struct device *dev, struct clk *clk)
{
	const int ret = devres_release(dev, devm_clk_put_record, devm_clk_record_holds, clk);
	WARN_ON(ret);
}
EXPORT_SYMBOL(devm_clk_put);

struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw)
{
	return devm_clk_hold(dev, devm_clk_unregister_cb, [dev, hw] { return clk_register(dev, hw); });
}
EXPORT_SYMBOL_GPL(devm_clk_register);

void devm_clk_unregister(struct device *dev, struct clk *clk)
{
	WARN_ON(devres_release(dev, devm_clk_unregister_cb, devm_clk_record_holds, clk));
}
EXPORT_SYMBOL_GPL(devm_clk_unregister);

} // extern "C"
