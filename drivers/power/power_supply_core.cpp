// The class "power_supply": registration, change propagation (to the
// supplies a supply feeds, the notifier chain, the LED triggers and a
// uevent) on the system work queue, and whether the system runs on
// external power.
//
// A change holds the system awake from power_supply_changed until the
// changed work has run with no newer change pending.
#include "power_supply.h"

#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/notifier.h>
#include <varno/pm_wakeup.h>
#include <varno/power_supply_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>

struct class_ *power_supply_class;

namespace {

ATOMIC_NOTIFIER_HEAD(power_supply_notifier);

struct device_type power_supply_dev_type;

struct power_supply *psy_of(struct device *dev) { return static_cast<struct power_supply *>(dev_get_drvdata(dev)); }

// Whether supplier feeds supply.
bool feeds(const struct power_supply *supplier, const struct power_supply *supply)
{
	return power_supply_rules::feeds(supplier->name, supplier->supplied_to, supplier->num_supplicants, supply->name,
					 supply->supplied_from, supply->num_supplies);
}

int tell_fed_supply(struct device *dev, void *data)
{
	auto *supplier = static_cast<struct power_supply *>(data);
	struct power_supply *psy = psy_of(dev);
	if (feeds(supplier, psy) && psy->external_power_changed)
		psy->external_power_changed(psy);
	return 0;
}

void power_supply_changed_work(struct work_struct *work)
{
	struct power_supply *psy = container_of(work, struct power_supply, changed_work);
	dev_dbg(psy->dev, "%s\n", "power_supply_changed_work");

	SpinLockIrqGuard guard(psy->changed_lock);
	if (psy->changed) {
		psy->changed = false;
		{
			SpinUnlockIrqScope unlocked(psy->changed_lock);
			class_for_each_device(power_supply_class, nullptr, psy, tell_fed_supply);
			power_supply_update_leds(psy);
			atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
			kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE);
		}
	}
	// A change reported meanwhile keeps the hold for its own run.
	if (!psy->changed)
		pm_relax(psy->dev);
}

int online_of_supplier(struct device *dev, void *data)
{
	auto *supply = static_cast<struct power_supply *>(data);
	struct power_supply *epsy = psy_of(dev);
	if (!feeds(epsy, supply))
		return 0;
	union power_supply_propval ret = {};
	if (!epsy->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
		return ret.intval;
	return 0;
}

struct SystemSupplied {
	unsigned int count;
};

int online_of_mains(struct device *dev, void *data)
{
	auto *state = static_cast<SystemSupplied *>(data);
	struct power_supply *psy = psy_of(dev);
	state->count++;
	if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
		return 0;
	union power_supply_propval ret = {};
	if (!psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
		return ret.intval;
	return 0;
}

int match_name(struct device *dev, const void *data)
{
	return strcmp(psy_of(dev)->name, static_cast<const char *>(data)) == 0;
}

void power_supply_dev_release(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), "power_supply_dev_release");
	kfree(dev);
}

int register_supply(struct device *parent, struct power_supply *psy, bool ws)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	device_initialize(dev);
	dev->class_ = power_supply_class;
	dev->type = &power_supply_dev_type;
	dev->parent = parent;
	dev->release = power_supply_dev_release;
	dev_set_drvdata(dev, psy);
	psy->dev = dev;

	int rc = dev_set_name(dev, "%s", psy->name);
	if (!rc) {
		INIT_WORK(&psy->changed_work, power_supply_changed_work);
		spin_lock_init(&psy->changed_lock);
		psy->changed = false;
		rc = device_init_wakeup(dev, ws);
	}
	if (!rc) {
		rc = device_add(dev);
		if (!rc) {
			rc = power_supply_create_triggers(psy);
			if (rc)
				device_del(dev);
		} else {
			// Only removing an added device drops its wake-up source.
			device_init_wakeup(dev, false);
		}
	}
	if (rc) {
		psy->dev = nullptr;
		put_device(dev);
		return rc;
	}
	power_supply_changed(psy);
	return 0;
}

} // namespace

extern "C" {

void power_supply_changed(struct power_supply *psy)
{
	dev_dbg(psy->dev, "%s\n", "power_supply_changed");
	{
		SpinLockIrqSaveGuard guard(psy->changed_lock);
		psy->changed = true;
		pm_stay_awake(psy->dev);
	}
	schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL_GPL(power_supply_changed);

int power_supply_am_i_supplied(struct power_supply *psy)
{
	const int error = class_for_each_device(power_supply_class, nullptr, psy, online_of_supplier);
	dev_dbg(psy->dev, "%s %d\n", "power_supply_am_i_supplied", error);
	return error;
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

int power_supply_is_system_supplied(void)
{
	SystemSupplied state = {0};
	const int error = class_for_each_device(power_supply_class, nullptr, &state, online_of_mains);
	if (error)
		return error;
	// With no supply registered at all the system must be on mains.
	return state.count == 0 ? 1 : 0;
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

int power_supply_set_battery_charged(struct power_supply *psy)
{
	if (psy->type == POWER_SUPPLY_TYPE_BATTERY && psy->set_charged) {
		psy->set_charged(psy);
		return 0;
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

// The device reference of the lookup is dropped: the supply stays valid
// as long as its driver keeps it registered.
struct power_supply *power_supply_get_by_name(const char *name)
{
	struct device *dev = class_find_device(power_supply_class, nullptr, name, match_name);
	if (!dev)
		return nullptr;
	struct power_supply *psy = psy_of(dev);
	put_device(dev);
	return psy;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

int power_supply_powers(struct power_supply *psy, struct device *dev)
{
	return sysfs_create_link(&psy->dev->kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL_GPL(power_supply_powers);

int power_supply_reg_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_reg_notifier);

void power_supply_unreg_notifier(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_unreg_notifier);

int power_supply_register(struct device *parent, struct power_supply *psy)
{
	return register_supply(parent, psy, true);
}
EXPORT_SYMBOL_GPL(power_supply_register);

int power_supply_register_no_ws(struct device *parent, struct power_supply *psy)
{
	return register_supply(parent, psy, false);
}
EXPORT_SYMBOL_GPL(power_supply_register_no_ws);

void power_supply_unregister(struct power_supply *psy)
{
	flush_work(&psy->changed_work);
	sysfs_remove_link(&psy->dev->kobj, "powers");
	power_supply_remove_triggers(psy);
	device_init_wakeup(psy->dev, false);
	device_unregister(psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_unregister);

} // extern "C"

static int __init power_supply_class_init(void)
{
	power_supply_class = class_create(nullptr, "power_supply");
	if (IS_ERR(power_supply_class)) {
		const int err = static_cast<int>(PTR_ERR(power_supply_class));
		power_supply_class = nullptr;
		return err;
	}
	power_supply_class->dev_uevent = power_supply_uevent;
	power_supply_init_attrs(&power_supply_dev_type);
	return 0;
}
subsys_initcall(power_supply_class_init);
