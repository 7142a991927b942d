// The generic PHY framework: PHYs as devices of the class "phy", found by
// the consumer tables given at creation, with counted init and power
// transitions and run-time power management of the PHY device.
//
// Run-time power calls are made outside a PHY's mutex: before taking it
// and after releasing it.
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/phy.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct class_ *phy_class;
DEFINE_MUTEX(phy_provider_mutex); // guards phy_provider_list
LIST_HEAD(phy_provider_list);
DEFINE_IDA(phy_ida);

void phy_release(struct device *dev)
{
	struct phy *phy = to_phy(dev);
	ida_simple_remove(&phy_ida, static_cast<unsigned int>(phy->id));
	kfree(phy);
}

struct ConsumerQuery {
	const char *dev_name;
	const char *port;
};

int match_consumer(struct device *dev, const void *data)
{
	auto *query = static_cast<const ConsumerQuery *>(data);
	const struct phy_init_data *init_data = to_phy(dev)->init_data;
	if (!init_data)
		return 0;
	for (unsigned int i = 0; i < init_data->num_consumers; i++) {
		const struct phy_consumer &consumer = init_data->consumers[i];
		if (consumer.dev_name && consumer.port && strcmp(consumer.dev_name, query->dev_name) == 0 &&
		    strcmp(consumer.port, query->port) == 0)
			return 1;
	}
	return 0;
}

// Managed records hold the object; these undo them.
void devm_phy_release(struct device *, void *res) { phy_put(*static_cast<struct phy **>(res)); }
void devm_phy_consume(struct device *, void *res) { phy_destroy(*static_cast<struct phy **>(res)); }
void devm_phy_provider_release(struct device *, void *res)
{
	of_phy_provider_unregister(*static_cast<struct phy_provider **>(res));
}

int devm_phy_match(struct device *, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

// Runs get (a lookup or a creation) and, on success, keeps its result in
// a managed record released by release.
template <typename T, typename Get>
T *devm_keep(struct device *dev, dr_release_t release, Get get)
{
	auto **ptr = static_cast<T **>(devres_alloc(release, sizeof(T *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<T>(-ENOMEM);
	T *obj = get();
	if (IS_ERR_OR_NULL(obj)) {
		devres_free(ptr);
		return obj;
	}
	*ptr = obj;
	devres_add(dev, ptr);
	return obj;
}

// Drops the managed record for obj without running its release.
void devm_forget(struct device *dev, dr_release_t release, void *obj, const char *what)
{
	if (devres_destroy(dev, release, devm_phy_match, obj))
		WARN_ONCE(1, "%s %s: couldn't find %s\n", dev_driver_string(dev), dev_name(dev), what);
}

// phy_init and phy_exit: the driver's hook runs only on the transition
// from no user to one (init) or from one to none (exit); a failing hook
// leaves the count, a succeeding one gives its own (non-negative) result.
// The PHY is resumed around the call when run-time power management is on.
template <bool Init>
int phy_init_transition(struct phy *phy)
{
	if (!phy)
		return 0;
	int ret = phy_pm_runtime_get_sync(phy);
	if (ret < 0 && ret != -ENOTSUPP)
		return ret;
	ret = 0;
	{
		MutexGuard guard(phy->mutex);
		int (*hook)(struct phy *) = Init ? phy->ops->init : phy->ops->exit;
		if (phy->init_count == (Init ? 0 : 1) && hook) {
			ret = hook(phy);
			if (ret < 0)
				dev_err(&phy->dev, Init ? "phy init failed --> %d\n" : "phy exit failed --> %d\n", ret);
		}
		if (ret >= 0)
			phy->init_count += Init ? 1 : -1;
	}
	phy_pm_runtime_put(phy);
	return ret;
}

} // namespace

extern "C" {

int phy_pm_runtime_get(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	const int ret = pm_runtime_get(&phy->dev);
	if (ret < 0 && ret != -EINPROGRESS)
		pm_runtime_put_noidle(&phy->dev);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_get);

int phy_pm_runtime_get_sync(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	const int ret = pm_runtime_get_sync(&phy->dev);
	if (ret < 0)
		pm_runtime_put_sync(&phy->dev);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_get_sync);

int phy_pm_runtime_put(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	return pm_runtime_put(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_put);

int phy_pm_runtime_put_sync(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	return pm_runtime_put_sync(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_put_sync);

void phy_pm_runtime_allow(struct phy *phy)
{
	if (pm_runtime_enabled(&phy->dev))
		pm_runtime_allow(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_allow);

void phy_pm_runtime_forbid(struct phy *phy)
{
	if (pm_runtime_enabled(&phy->dev))
		pm_runtime_forbid(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_forbid);

int phy_init(struct phy *phy) { return phy_init_transition<true>(phy); }
EXPORT_SYMBOL_GPL(phy_init);

int phy_exit(struct phy *phy) { return phy_init_transition<false>(phy); }
EXPORT_SYMBOL_GPL(phy_exit);

int phy_power_on(struct phy *phy)
{
	if (!phy)
		return 0;
	int ret = phy_pm_runtime_get_sync(phy);
	if (ret < 0 && ret != -ENOTSUPP)
		return ret;
	ret = 0;
	{
		MutexGuard guard(phy->mutex);
		if (phy->power_count == 0 && phy->ops->power_on) {
			ret = phy->ops->power_on(phy);
			if (ret < 0)
				dev_err(&phy->dev, "phy poweron failed --> %d\n", ret);
		}
		if (ret >= 0) {
			// The run-time reference stays while the PHY is powered.
			++phy->power_count;
			return 0;
		}
	}
	phy_pm_runtime_put_sync(phy);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_power_on);

int phy_power_off(struct phy *phy)
{
	if (!phy)
		return 0;
	{
		MutexGuard guard(phy->mutex);
		if (phy->power_count == 1 && phy->ops->power_off) {
			const int ret = phy->ops->power_off(phy);
			if (ret < 0) {
				dev_err(&phy->dev, "phy poweroff failed --> %d\n", ret);
				return ret;
			}
		}
		--phy->power_count;
	}
	phy_pm_runtime_put(phy);
	return 0;
}
EXPORT_SYMBOL_GPL(phy_power_off);

struct phy *phy_get(struct device *dev, const char *string)
{
	if (!string) {
		WARN(1, "%s %s: missing string\n", dev_driver_string(dev), dev_name(dev));
		return ERR_PTR<struct phy>(-EINVAL);
	}
	// No device in this system has a device-tree node, so every consumer
	// is looked up in the consumer tables.
	const ConsumerQuery query = {dev_name(dev), string};
	struct device *found = class_find_device(phy_class, nullptr, &query, match_consumer);
	if (!found)
		return ERR_PTR<struct phy>(-ENODEV);
	struct phy *phy = to_phy(found);
	if (!try_module_get(phy->ops->owner)) {
		put_device(found);
		return ERR_PTR<struct phy>(-EPROBE_DEFER);
	}
	// class_find_device's reference is the one the consumer holds.
	return phy;
}
EXPORT_SYMBOL_GPL(phy_get);

struct phy *phy_optional_get(struct device *dev, const char *string)
{
	struct phy *phy = phy_get(dev, string);
	if (PTR_ERR(phy) == -ENODEV)
		return nullptr;
	return phy;
}
EXPORT_SYMBOL_GPL(phy_optional_get);

void phy_put(struct phy *phy)
{
	if (IS_ERR_OR_NULL(phy))
		return;
	module_put(phy->ops->owner);
	put_device(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_put);

struct phy *devm_phy_get(struct device *dev, const char *string)
{
	return devm_keep<struct phy>(dev, devm_phy_release, [&] { return phy_get(dev, string); });
}
EXPORT_SYMBOL_GPL(devm_phy_get);

struct phy *devm_phy_optional_get(struct device *dev, const char *string)
{
	return devm_keep<struct phy>(dev, devm_phy_release, [&] { return phy_optional_get(dev, string); });
}
EXPORT_SYMBOL_GPL(devm_phy_optional_get);

void devm_phy_put(struct device *dev, struct phy *phy)
{
	if (!phy)
		return;
	devm_forget(dev, devm_phy_release, phy, "PHY resource");
}
EXPORT_SYMBOL_GPL(devm_phy_put);

struct phy *phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data)
{
	if (WARN_ON(!dev))
		return ERR_PTR<struct phy>(-EINVAL);
	if (!phy_class)
		return ERR_PTR<struct phy>(-ENODEV);
	auto *phy = static_cast<struct phy *>(kzalloc(sizeof(struct phy), GFP_KERNEL));
	if (!phy)
		return ERR_PTR<struct phy>(-ENOMEM);
	const int id = ida_simple_get(&phy_ida, 0, 0, GFP_KERNEL);
	if (id < 0) {
		dev_err(dev, "unable to get id\n");
		kfree(phy);
		return ERR_PTR<struct phy>(id);
	}
	device_initialize(&phy->dev);
	mutex_init(&phy->mutex);
	phy->dev.class_ = phy_class;
	phy->dev.parent = dev;
	phy->id = id;
	phy->ops = ops;
	phy->init_data = init_data;

	int ret = dev_set_name(&phy->dev, "phy-%s.%d", dev_name(dev), id);
	if (!ret)
		ret = device_add(&phy->dev);
	if (ret) {
		// The release returns the id and frees the PHY.
		put_device(&phy->dev);
		return ERR_PTR<struct phy>(ret);
	}
	if (pm_runtime_enabled(dev)) {
		pm_runtime_enable(&phy->dev);
		pm_runtime_no_callbacks(&phy->dev);
	}
	return phy;
}
EXPORT_SYMBOL_GPL(phy_create);

void phy_destroy(struct phy *phy)
{
	pm_runtime_disable(&phy->dev);
	device_unregister(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_destroy);

struct phy *devm_phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data)
{
	return devm_keep<struct phy>(dev, devm_phy_consume, [&] { return phy_create(dev, ops, init_data); });
}
EXPORT_SYMBOL_GPL(devm_phy_create);

void devm_phy_destroy(struct device *dev, struct phy *phy)
{
	devm_forget(dev, devm_phy_consume, phy, "PHY resource");
}
EXPORT_SYMBOL_GPL(devm_phy_destroy);

struct phy *of_phy_get(struct device *, const char *)
{
	return ERR_PTR<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(of_phy_get);

struct phy *devm_of_phy_get(struct device *, const char *)
{
	void *ptr = devres_alloc(devm_phy_release, sizeof(struct phy *), GFP_KERNEL);
	if (!ptr)
		return ERR_PTR<struct phy>(-ENOMEM);
	devres_free(ptr);
	return ERR_PTR<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(devm_of_phy_get);

// No device here has a device-tree node, so no PHY's node can equal the
// given device's.
struct phy *of_phy_simple_xlate(struct device *, struct of_phandle_args *)
{
	return ERR_PTR<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(of_phy_simple_xlate);

struct phy_provider *__of_phy_provider_register(struct device *dev, struct module *owner,
						struct phy *(*of_xlate)(struct device *dev,
									struct of_phandle_args *args))
{
	auto *phy_provider = static_cast<struct phy_provider *>(kzalloc(sizeof(struct phy_provider), GFP_KERNEL));
	if (!phy_provider)
		return ERR_PTR<struct phy_provider>(-ENOMEM);
	phy_provider->dev = dev;
	phy_provider->owner = owner;
	phy_provider->of_xlate = of_xlate;
	MutexGuard guard(phy_provider_mutex);
	list_add_tail(&phy_provider->list, &phy_provider_list);
	return phy_provider;
}
EXPORT_SYMBOL_GPL(__of_phy_provider_register);

struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct module *owner,
						     struct phy *(*of_xlate)(struct device *dev,
									     struct of_phandle_args *args))
{
	return devm_keep<struct phy_provider>(dev, devm_phy_provider_release,
					      [&] { return __of_phy_provider_register(dev, owner, of_xlate); });
}
EXPORT_SYMBOL_GPL(__devm_of_phy_provider_register);

void of_phy_provider_unregister(struct phy_provider *phy_provider)
{
	if (IS_ERR(phy_provider))
		return;
	{
		MutexGuard guard(phy_provider_mutex);
		list_del(&phy_provider->list);
	}
	kfree(phy_provider);
}
EXPORT_SYMBOL_GPL(of_phy_provider_unregister);

void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider)
{
	devm_forget(dev, devm_phy_provider_release, phy_provider, "PHY provider device resource");
}
EXPORT_SYMBOL_GPL(devm_of_phy_provider_unregister);

} // extern "C"

static int __init phy_core_init(void)
{
	phy_class = class_create(nullptr, "phy");
	if (IS_ERR(phy_class)) {
		const long err = PTR_ERR(phy_class);
		pr_err("failed to create phy class --> %ld\n", err);
		phy_class = nullptr;
		return static_cast<int>(err);
	}
	phy_class->dev_release = phy_release;
	return 0;
}
device_initcall(phy_core_init);

// Built into the image, so it never runs; a loadable build would use it.
[[maybe_unused]] static void __exit phy_core_exit(void) { class_destroy(phy_class); }
module_exit(phy_core_exit);
