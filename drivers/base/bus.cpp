// Buses and drivers: a bus's device and driver lists, matching and
// binding.
//
// Lock order: a device's mutex, then its bus's drivers_mutex, then
// deferred_probe_mutex; a driver's device list lock is innermost and held
// for no call. A device looks for a driver with the first two held, so a
// probe must not register or unregister a driver of its own bus, but may
// walk a driver's devices; the deferred lists are never held across a
// probe.
#include "base.h"

#include <varno/async.h>
#include <varno/devres.h>
#include <varno/notifier.h>
#include <varno/pm_runtime.h>
#include <varno/scope_exit.h>
#include <varno/wait.h>
#include <varno/export.h>
#include <varno/kobject.h>
#include <varno/lockdep.h>
#include <varno/sysfs.h>
#include <varno/workqueue.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

static struct device *bus_member_of_node(struct klist_node *node)
{
	return container_of(node, struct device_private, knode_bus)->device;
}

// A device on its bus's list is held by it until its node is unlinked.
static void klist_devices_get(struct klist_node *node) { get_device(bus_member_of_node(node)); }
static void klist_devices_put(struct klist_node *node) { put_device(bus_member_of_node(node)); }

// Where a walk after `start` begins: its node on the bus's list, if any.
static struct klist_node *bus_node_of(struct device *start)
{
	return start && start->p ? &start->p->knode_bus : nullptr;
}

static struct driver_private *driver_of_node(struct klist_node *node)
{
	return container_of(node, struct driver_private, knode_bus);
}

static struct device *driver_member_of_node(struct list_head *node)
{
	return container_of(node, struct device_private, knode_driver)->device;
}

// /sys/bus, and /sys/devices/system for the buses of system devices.
static struct kset *bus_kset;
static struct kset *system_kset;

static struct subsys_private *bus_of_kobj(struct kobject *kobj);

// The last reference to a bus's directory frees its record: devices and
// drivers hold one while they are on the bus.
static void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = bus_of_kobj(kobj);
	struct bus_type *bus = priv->bus;
	kfree(priv);
	if (bus->p == priv)
		bus->p = nullptr;
}

// A bus directory's files are called with the bus; one without the
// operation reads and writes nothing.
static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *bus_attr = container_of(attr, struct bus_attribute, attr);
	return bus_attr->show ? bus_attr->show(bus_of_kobj(kobj)->bus, buf) : 0;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *bus_attr = container_of(attr, struct bus_attribute, attr);
	return bus_attr->store ? bus_attr->store(bus_of_kobj(kobj)->bus, buf, count) : 0;
}

static constinit const struct sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

static constinit const struct kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
};

// A reference on a bus record is given back to the record it was taken
// on, not to whatever bus->p is by then: a bus registered again has a new
// one.
static struct subsys_private *subsys_get(struct subsys_private *sp)
{
	kset_get(&sp->subsys);
	return sp;
}

static void subsys_put(struct subsys_private *sp)
{
	kset_put(&sp->subsys);
}

extern "C" struct bus_type *bus_get(struct bus_type *bus)
{
	if (bus && bus->p)
		subsys_get(bus->p);
	return bus;
}

extern "C" void bus_put(struct bus_type *bus)
{
	if (bus && bus->p)
		subsys_put(bus->p);
}

static void driver_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct driver_private, kobj));
}

// A driver directory's files are called with the driver.
static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *drv_attr = container_of(attr, struct driver_attribute, attr);
	return drv_attr->show ? drv_attr->show(container_of(kobj, struct driver_private, kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *drv_attr = container_of(attr, struct driver_attribute, attr);
	return drv_attr->store ? drv_attr->store(container_of(kobj, struct driver_private, kobj)->driver, buf, count)
			       : -EIO;
}

static constinit const struct sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

static constinit const struct kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

static struct subsys_private *bus_of_kobj(struct kobject *kobj)
{
	return container_of(to_kset(kobj), struct subsys_private, subsys);
}

static ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf)
{
	return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return static_cast<ssize_t>(count);
}

static struct bus_attribute bus_attr_drivers_autoprobe = {
	{"drivers_autoprobe", 0644}, drivers_autoprobe_show, drivers_autoprobe_store};

// "uevent" of a bus or driver directory: writing an action word sends that
// event; an unknown word is ignored.
static ssize_t uevent_store(struct kobject *kobj, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(kobj, action);
	return static_cast<ssize_t>(count);
}

static ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	return uevent_store(&bus->p->subsys.kobj, buf, count);
}

static ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	return uevent_store(&drv->p->kobj, buf, count);
}

static struct bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
static struct driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

static ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	int ret = dev->driver ? 0 : device_attach(dev);
	put_device(dev);
	return ret < 0 ? -EINVAL : static_cast<ssize_t>(count);
}

static struct bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

extern "C" int bus_register(struct bus_type *bus)
{
	auto *priv = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	klist_init(&priv->klist_drivers, nullptr, nullptr);
	mutex_init(&priv->drivers_mutex);
	init_rwsem(&priv->bus_notifier.rwsem);
	priv->bus_notifier.head = nullptr;
	priv->drivers_autoprobe = true;
	priv->bus = bus;

	int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval) {
		kfree(priv);
		return retval;
	}
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	retval = kset_register(&priv->subsys);
	if (retval) {
		kfree(priv->subsys.kobj.name);
		kfree(priv);
		return retval;
	}
	// From here the kset's kobject owns the record: its last reference
	// frees it.
	retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_uevent.attr);
	if (!retval) {
		priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
		priv->drivers_kset =
			priv->devices_kset ? kset_create_and_add("drivers", nullptr, &priv->subsys.kobj) : nullptr;
		retval = priv->drivers_kset ? 0 : -ENOMEM;
	}
	if (!retval)
		retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_drivers_probe.attr);
	if (!retval)
		retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
	if (!retval)
		retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
	if (retval) {
		kset_unregister(priv->drivers_kset);
		kset_unregister(priv->devices_kset);
		kset_unregister(&priv->subsys);
		return retval;
	}
	bus->p = priv;
	return 0;
}
EXPORT_SYMBOL(bus_register);

extern "C" void bus_unregister(struct bus_type *bus)
{
	struct subsys_private *priv = bus->p;
	if (!priv)
		return;
	WARN_ON(!list_empty(&priv->klist_devices.k_list) || !list_empty(&priv->klist_drivers.k_list));
	sysfs_remove_groups(&priv->subsys.kobj, bus->bus_groups);
	kset_unregister(priv->drivers_kset);
	kset_unregister(priv->devices_kset);
	// A device still on the bus finds no "devices" directory to leave.
	priv->drivers_kset = nullptr;
	priv->devices_kset = nullptr;
	// The record, and with it bus->p, goes with the last reference.
	kset_unregister(&priv->subsys);
}
EXPORT_SYMBOL(bus_unregister);

// The bus's files for each of its devices (`dev_attrs`, ending with an
// entry without a name); a failure removes the ones made, in reverse.
static int device_add_attrs(struct bus_type *bus, struct device *dev)
{
	return add_each_or_none(
		attr_table_length(bus->dev_attrs), [&](int i) { return device_create_file(dev, &bus->dev_attrs[i]); },
		[&](int i) { device_remove_file(dev, &bus->dev_attrs[i]); });
}

static void device_remove_attrs(struct bus_type *bus, struct device *dev)
{
	const int n = attr_table_length(bus->dev_attrs);
	for (int i = 0; i < n; i++)
		device_remove_file(dev, &bus->dev_attrs[i]);
}

extern "C" int bus_add_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return 0;
	// An unregistered bus may keep its record for devices still on it,
	// but takes no new ones.
	if (!bus->p || !bus->p->devices_kset)
		return -EINVAL;
	// Held while the device is on the bus; every failure below gives it back.
	struct subsys_private *sp = subsys_get(bus->p);
	ScopeExit put_bus([sp] { subsys_put(sp); });
	int error = device_add_attrs(bus, dev);
	if (error)
		return error;
	error = device_add_groups(dev, bus->dev_groups);
	if (error) {
		device_remove_attrs(bus, dev);
		return error;
	}
	error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error) {
		device_remove_groups(dev, bus->dev_groups);
		device_remove_attrs(bus, dev);
		return error;
	}
	error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error) {
		sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
		device_remove_groups(dev, bus->dev_groups);
		device_remove_attrs(bus, dev);
		return error;
	}
	put_bus.release();
	dev->p->bus_p = sp;
	klist_add_tail(&dev->p->knode_bus, &sp->klist_devices);
	return 0;
}

extern "C" void bus_notify(struct device *dev, unsigned long event)
{
	if (dev->bus && dev->bus->p)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

extern "C" int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}
EXPORT_SYMBOL_GPL(bus_register_notifier);

extern "C" int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}
EXPORT_SYMBOL_GPL(bus_unregister_notifier);

// The links between a bound device and its driver.
extern "C" int driver_sysfs_add(struct device *dev)
{
	bus_notify(dev, BUS_EVENT_BINDING_DRIVER);
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		return ret;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	return ret;
}

extern "C" void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

// Deferred probe: devices whose driver asked to wait for something not
// there yet. A bind anywhere moves every pending device to the active
// list, which the work item offers to the bus again.
static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list); // under deferred_probe_mutex
static LIST_HEAD(deferred_probe_active_list);  // under deferred_probe_mutex
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
static bool driver_deferred_probe_enable = false;
// Made by the late initcall, before the first trigger can queue on it.
static struct workqueue_struct *deferred_wq;

static void bus_offer_device(struct device *dev);

static void deferred_probe_work_func(struct work_struct *)
{
	for (;;) {
		struct device *dev;
		{
			MutexGuard guard(deferred_probe_mutex);
			if (list_empty(&deferred_probe_active_list))
				return;
			struct device_private *p =
				list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
			dev = get_device(p->device);
			list_del_init(&p->deferred_probe);
		}
		dev_dbg(dev, "Retrying from deferred list\n");
		// Only the drivers see the device again: its interfaces were told
		// of it when it was added.
		if (dev->bus && dev->bus->p)
			bus_offer_device(dev);
		put_device(dev);
	}
}
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

extern "C" void driver_deferred_probe_add(struct device *dev)
{
	MutexGuard guard(deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Added to deferred list\n");
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	}
}

extern "C" void driver_deferred_probe_del(struct device *dev)
{
	if (!dev->p)
		return;
	MutexGuard guard(deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Removed from deferred list\n");
		list_del_init(&dev->p->deferred_probe);
	}
}

extern "C" void driver_deferred_probe_trigger(void)
{
	if (!READ_ONCE(driver_deferred_probe_enable))
		return;
	{
		MutexGuard guard(deferred_probe_mutex);
		atomic_inc(&deferred_trigger_count);
		list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	}
	queue_work(deferred_wq, &deferred_probe_work);
}

extern "C" void driver_deferred_probe_flush(void)
{
	if (READ_ONCE(driver_deferred_probe_enable))
		flush_workqueue(deferred_wq);
}

static int __init deferred_probe_initcall(void)
{
	deferred_wq = alloc_ordered_workqueue("deferwq", WQ_MEM_RECLAIM);
	if (WARN_ON(!deferred_wq))
		return -ENOMEM;
	WRITE_ONCE(driver_deferred_probe_enable, true);
	driver_deferred_probe_trigger();
	flush_workqueue(deferred_wq);
	return 0;
}
late_initcall(deferred_probe_initcall);

// Probes in progress; boot code waits for none before it goes on.
static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

extern "C" int driver_probe_done(void)
{
	const int local_probe_count = atomic_read(&probe_count);
	pr_debug("%s: probe_count = %d\n", __func__, local_probe_count);
	return local_probe_count ? -EBUSY : 0;
}

extern "C" void wait_for_device_probe(void)
{
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}
EXPORT_SYMBOL_GPL(wait_for_device_probe);

// Records a binding whose links exist: the device joins its driver's list
// (the bus's drivers_mutex held, so no other binding of the device races
// this one) and whatever waited for a bind is retried.
static void driver_bound_locked(struct device *dev)
{
	lockdep_assert_held(&dev->bus->p->drivers_mutex);
	if (!list_empty(&dev->p->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	pr_debug("driver: '%s': %s: bound to device '%s'\n", dev_name(dev), __func__, dev->driver->name);
	{
		SpinLockGuard list_guard(dev->driver->p->klist_devices.lock);
		list_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices.head);
	}
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();
	bus_notify(dev, BUS_EVENT_BOUND_DRIVER);
}

// Binds `dev` to `drv`; the device's mutex and the bus's drivers_mutex are
// held and the device has no driver. 1 bound, 0 not: a driver's error
// leaves the device free for the next driver.
static int really_probe(struct device *dev, struct device_driver *drv)
{
	lockdep_assert_held(&dev->mutex);
	const int local_trigger_count = atomic_read(&deferred_trigger_count);
	atomic_inc(&probe_count);
	ScopeExit probe_done([dev] {
		atomic_dec(&probe_count);
		wake_up(&probe_waitqueue);
		pm_request_idle(dev);
	});
	WARN_ON(!list_empty(&dev->devres_head));
	dev->driver = drv;
	// Without its links the device is not bound and its driver's probe
	// never runs (nor, later, its remove); driver_sysfs_add has taken back
	// what it made, and removing the links by name now would remove
	// whatever else holds those names.
	const bool linked = driver_sysfs_add(dev) == 0;
	int ret = 0;
	if (!linked)
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
	// The pins are bound, and their default state selected, before the
	// driver sees the device.
	else if (ret = pinctrl_bind_pins(dev); ret == 0) {
		if (dev->bus->probe)
			ret = dev->bus->probe(dev);
		else if (drv->probe)
			ret = drv->probe(dev);
	}
	if (!linked || ret || !dev->driver) {
		devres_release_all(dev);
		// The links are named after drv, even when the probe has
		// cleared dev->driver.
		dev->driver = drv;
		if (linked)
			driver_sysfs_remove(dev);
		dev->driver = nullptr;
		dev_set_drvdata(dev, nullptr);
		if (ret == -EPROBE_DEFER) {
			dev_info(dev, "Driver %s requests probe deferral\n", drv->name);
			driver_deferred_probe_add(dev);
			// A bind elsewhere meanwhile may be what this one waits for.
			if (local_trigger_count != atomic_read(&deferred_trigger_count))
				driver_deferred_probe_trigger();
		} else if (ret == -ENODEV || ret == -ENXIO) {
			pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
		} else {
			printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
		}
		return 0;
	}
	driver_bound_locked(dev);
	return 1;
}

// A device that is not (or no longer) registered takes no driver: its
// removal has unbound it or is about to, and would not see a new binding.
static bool device_is_registered(struct device *dev)
{
	return dev->p && dev->p->added && dev->kobj.state_in_sysfs;
}

extern "C" int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	if (!device_is_registered(dev))
		return -ENODEV;
	pm_runtime_barrier(dev);
	MutexGuard drivers_guard(dev->bus->p->drivers_mutex);
	return really_probe(dev, drv);
}

static bool driver_match_device(struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) != 0 : true;
}

extern "C" int device_bind_driver(struct device *dev)
{
	if (!dev->driver || !dev->bus || !dev->bus->p)
		return -EINVAL;
	int ret = driver_sysfs_add(dev);
	if (ret)
		return ret;
	MutexGuard drivers_guard(dev->bus->p->drivers_mutex);
	driver_bound_locked(dev);
	return 0;
}
EXPORT_SYMBOL(device_bind_driver);

extern "C" int device_attach(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus || !bus->p)
		return 0;
	MutexGuard device_guard(dev->mutex);
	if (dev->driver) {
		// Set by the bus: only the links and the record are missing.
		if (!list_empty(&dev->p->knode_driver))
			return 1;
		if (device_bind_driver(dev) == 0)
			return 1;
		dev->driver = nullptr;
		return 0;
	}
	if (!device_is_registered(dev))
		return 0;
	pm_runtime_barrier(dev);
	int ret = 0;
	{
		MutexGuard drivers_guard(bus->p->drivers_mutex);
		KlistIter drivers(&bus->p->klist_drivers);
		while (struct klist_node *node = drivers.next()) {
			struct driver_private *priv = driver_of_node(node);
			if (!driver_match_device(priv->driver, dev))
				continue;
			ret = really_probe(dev, priv->driver);
			if (ret)
				break;
		}
	}
	pm_request_idle(dev);
	return ret;
}
EXPORT_SYMBOL(device_attach);

// Offers a device to the bus's drivers when the bus binds automatically.
static void bus_offer_device(struct device *dev)
{
	if (dev->bus->p->drivers_autoprobe && device_attach(dev) < 0)
		WARN(1, "%s: device_attach failed\n", dev_name(dev));
}

extern "C" void bus_probe_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus || !bus->p)
		return;
	bus_offer_device(dev);
	MutexGuard guard(bus->p->mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
}

// The device's mutex is held.
static void device_release_driver_locked(struct device *dev)
{
	lockdep_assert_held(&dev->mutex);
	struct device_driver *drv = dev->driver;
	if (!drv)
		return;
	pm_runtime_get_sync(dev);
	driver_sysfs_remove(dev);
	bus_notify(dev, BUS_EVENT_UNBINDING_DRIVER);
	pm_runtime_put_sync(dev);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	devres_release_all(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	{
		SpinLockGuard list_guard(drv->p->klist_devices.lock);
		list_del_init(&dev->p->knode_driver);
	}
	bus_notify(dev, BUS_EVENT_UNBOUND_DRIVER);
}

extern "C" void device_release_driver(struct device *dev)
{
	if (!dev->bus || !dev->bus->p)
		return;
	MutexGuard device_guard(dev->mutex);
	device_release_driver_locked(dev);
}
EXPORT_SYMBOL(device_release_driver);

extern "C" void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	// Only a device that bus_add_device put on the bus holds a record.
	struct subsys_private *sp = dev->p ? dev->p->bus_p : nullptr;
	if (!bus || !sp)
		return;
	{
		MutexGuard guard(sp->mutex);
		struct subsys_interface *sif;
		list_for_each_entry(sif, &sp->interfaces, node)
			if (sif->remove_dev)
				sif->remove_dev(dev, sif);
	}
	sysfs_remove_link(&dev->kobj, "subsystem");
	if (sp->devices_kset)
		sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
	device_remove_groups(dev, bus->dev_groups);
	device_remove_attrs(bus, dev);
	device_release_driver(dev);
	// A walker standing on the device keeps it linked until it moves on.
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);
	dev->p->bus_p = nullptr;
	subsys_put(sp);
}

extern "C" int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
				int (*fn)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	return klist_for_each_device(&bus->p->klist_devices, bus_node_of(start), bus_member_of_node,
				     [&](struct device *dev) { return fn(dev, data); });
}
EXPORT_SYMBOL(bus_for_each_dev);

extern "C" struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
					   int (*match)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	return klist_find_device(&bus->p->klist_devices, bus_node_of(start), bus_member_of_node,
				 [&](struct device *dev) { return match(dev, data); });
}
EXPORT_SYMBOL(bus_find_device);

extern "C" struct kset *bus_get_kset(struct bus_type *bus)
{
	return &bus->p->subsys;
}
EXPORT_SYMBOL_GPL(bus_get_kset);

extern "C" int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
				      int (*fn)(struct device *dev, void *data))
{
	if (!drv || !drv->p)
		return -EINVAL;
	return DeviceSnapshot::for_each(&drv->p->klist_devices, driver_member_of_node, start,
					[&](struct device *dev) { return fn(dev, data); });
}
EXPORT_SYMBOL_GPL(driver_for_each_device);

extern "C" struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
					      int (*match)(struct device *dev, void *data))
{
	if (!drv || !drv->p)
		return nullptr;
	return DeviceSnapshot::find(&drv->p->klist_devices, driver_member_of_node, start,
				    [&](struct device *dev) { return match(dev, data); });
}
EXPORT_SYMBOL_GPL(driver_find_device);

extern "C" int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}
EXPORT_SYMBOL_GPL(driver_add_groups);

extern "C" void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}
EXPORT_SYMBOL_GPL(driver_remove_groups);

extern "C" int bus_create_file(struct bus_type *bus, const struct bus_attribute *attr)
{
	if (!bus || !bus->p)
		return -EINVAL;
	return sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(bus_create_file);

extern "C" void bus_remove_file(struct bus_type *bus, const struct bus_attribute *attr)
{
	if (bus && bus->p)
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(bus_remove_file);

extern "C" int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv || !drv->p)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(driver_create_file);

extern "C" void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv && drv->p)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}
EXPORT_SYMBOL_GPL(driver_remove_file);

extern "C" struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
	return bus_find_device(bus, start, const_cast<char *>(name), [](struct device *dev, void *data) -> int {
		return sysfs_streq(dev_name(dev), static_cast<const char *>(data));
	});
}
EXPORT_SYMBOL_GPL(bus_find_device_by_name);

// The driver's kobject reference is dropped at once: the caller keeps the
// driver alive by other means (it registered it, or holds its module).
extern "C" struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	if (!bus || !bus->p || !bus->p->drivers_kset)
		return nullptr;
	struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	if (!k)
		return nullptr;
	struct device_driver *drv = container_of(k, struct driver_private, kobj)->driver;
	kobject_put(k);
	return drv;
}
EXPORT_SYMBOL_GPL(driver_find);

extern "C" int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
				int (*fn)(struct device_driver *drv, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	// The walk's reference keeps the current driver linked, so its
	// unregistration waits for fn to return.
	// A start that is no driver of this bus matches nothing, as before the
	// walk was a klist's (the device walks restart from the first).
	if (start && !start->p)
		return 0;
	KlistWalk walk(&bus->p->klist_drivers, start ? &start->p->knode_bus : nullptr);
	if (walk.restarted())
		return 0;
	while (struct klist_node *node = walk.next())
		if (const int error = fn(driver_of_node(node)->driver, data))
			return error;
	return 0;
}
EXPORT_SYMBOL(bus_for_each_drv);

static int driver_attach_one(struct device *dev, void *data)
{
	auto *drv = static_cast<struct device_driver *>(data);
	if (!driver_match_device(drv, dev))
		return 0;
	MutexGuard device_guard(dev->mutex);
	if (!dev->driver)
		driver_probe_device(drv, dev);
	return 0;
}

extern "C" int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_one);
}
EXPORT_SYMBOL_GPL(driver_attach);

// Unbinds every device of the driver, newest binding first; each device's
// mutex is taken before the list's lock, so the list is read afresh for
// each one.
extern "C" void driver_detach(struct device_driver *drv)
{
	for (;;) {
		struct device *dev = nullptr;
		{
			SpinLockGuard list_guard(drv->p->klist_devices.lock);
			if (!list_empty(&drv->p->klist_devices.head))
				dev = get_device(driver_member_of_node(drv->p->klist_devices.head.prev));
		}
		if (!dev)
			return;
		{
			MutexGuard device_guard(dev->mutex);
			if (dev->driver == drv)
				device_release_driver_locked(dev);
		}
		put_device(dev);
	}
}

// "bind": the named device, unbound and accepted by the bus, is probed
// with this driver.
static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	int err = -ENODEV;
	if (driver_match_device(drv, dev)) {
		MutexGuard device_guard(dev->mutex);
		if (!dev->driver) {
			const int ret = driver_probe_device(drv, dev);
			err = ret > 0 ? 0 : ret < 0 ? ret : -ENODEV;
		}
	}
	put_device(dev);
	return err ? err : static_cast<ssize_t>(count);
}

// "unbind": the named device, bound to this driver, is released.
static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	int err = -ENODEV;
	{
		MutexGuard device_guard(dev->mutex);
		if (dev->driver == drv) {
			device_release_driver_locked(dev);
			err = 0;
		}
	}
	put_device(dev);
	return err ? err : static_cast<ssize_t>(count);
}

static struct driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
static struct driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

// The driver's control files; a failure is reported and does not fail the
// registration.
static void driver_add_files(struct device_driver *drv)
{
	struct kobject *kobj = &drv->p->kobj;
	if (sysfs_create_file(kobj, &driver_attr_uevent.attr))
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	if (sysfs_create_groups(kobj, drv->bus->drv_groups))
		printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
	if (drv->suppress_bind_attrs)
		return;
	if (sysfs_create_file(kobj, &driver_attr_unbind.attr)) {
		printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
		return;
	}
	if (sysfs_create_file(kobj, &driver_attr_bind.attr)) {
		sysfs_remove_file(kobj, &driver_attr_unbind.attr);
		printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	}
}

extern "C" int driver_register(struct device_driver *drv)
{
	struct bus_type *bus = drv->bus;
	if (!bus || !bus->p || !bus->p->drivers_kset)
		return -EINVAL;
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	// Held while the driver is on the bus.
	struct subsys_private *sp = subsys_get(bus->p);
	ScopeExit put_bus([sp] { subsys_put(sp); });
	auto *priv = static_cast<struct driver_private *>(kzalloc(sizeof(struct driver_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	device_list_init(&priv->klist_devices);
	priv->driver = drv;
	priv->bus_p = sp;
	priv->kobj.kset = sp->drivers_kset;
	kobject_init(&priv->kobj, &driver_ktype);
	{
		MutexGuard drivers_guard(sp->drivers_mutex);
		KlistIter drivers(&sp->klist_drivers);
		while (struct klist_node *node = drivers.next()) {
			if (strcmp(driver_of_node(node)->driver->name, drv->name) == 0) {
				printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
				kobject_put(&priv->kobj);
				return -EBUSY;
			}
		}
		int error = kobject_add(&priv->kobj, nullptr, "%s", drv->name);
		if (!error)
			error = sysfs_create_groups(&priv->kobj, drv->groups);
		if (error) {
			kobject_put(&priv->kobj);
			return error;
		}
		drv->p = priv;
		klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
	}
	put_bus.release();
	if (sp->drivers_autoprobe)
		bus_for_each_dev(bus, nullptr, drv, driver_attach_one);
	driver_add_files(drv);
	module_add_driver(drv->owner, drv);
	kobject_uevent(&priv->kobj, KOBJ_ADD);
	return 0;
}
EXPORT_SYMBOL(driver_register);

extern "C" void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	struct bus_type *bus = drv->bus;
	struct driver_private *priv = drv->p;
	struct subsys_private *sp = priv->bus_p;
	// The files go first: a "bind" written after the detach would bind a
	// device to a driver whose record is about to be freed.
	sysfs_remove_groups(&priv->kobj, drv->groups);
	if (!drv->suppress_bind_attrs) {
		sysfs_remove_file(&priv->kobj, &driver_attr_bind.attr);
		sysfs_remove_file(&priv->kobj, &driver_attr_unbind.attr);
	}
	sysfs_remove_groups(&priv->kobj, bus->drv_groups);
	sysfs_remove_file(&priv->kobj, &driver_attr_uevent.attr);
	module_remove_driver(drv);
	// Waits, without drivers_mutex, for a device looking for a driver
	// that stands on this one: once it is unlinked nothing can bind to it
	// afresh, and the detach below finds every device it bound.
	klist_remove(&priv->knode_bus);
	driver_detach(drv);
	drv->p = nullptr;
	kobject_del(&priv->kobj);
	kobject_put(&priv->kobj);
	subsys_put(sp);
}
EXPORT_SYMBOL(driver_unregister);

static int bus_uevent_filter(struct kset *, struct kobject *kobj)
{
	return kobj->ktype == &bus_ktype;
}

static constinit const struct kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

extern "C" int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset)
		return -ENOMEM;
	return 0;
}

extern "C" int subsys_interface_register(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	struct bus_type *subsys = sif->subsys;
	if (!subsys->p)
		return -EINVAL;
	// Held until the interface is unregistered.
	bus_get(subsys);
	MutexGuard guard(subsys->p->mutex);
	list_add_tail(&sif->node, &subsys->p->interfaces);
	if (sif->add_dev)
		klist_for_each_device(&subsys->p->klist_devices, nullptr, bus_member_of_node, [sif](struct device *dev) {
			sif->add_dev(dev, sif);
			return 0;
		});
	return 0;
}
EXPORT_SYMBOL_GPL(subsys_interface_register);

extern "C" void subsys_interface_unregister(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys || !sif->subsys->p)
		return;
	struct bus_type *subsys = sif->subsys;
	{
		MutexGuard guard(subsys->p->mutex);
		list_del_init(&sif->node);
		if (sif->remove_dev)
			klist_for_each_device(&subsys->p->klist_devices, nullptr, bus_member_of_node,
					      [sif](struct device *dev) {
						      sif->remove_dev(dev, sif);
						      return 0;
					      });
	}
	bus_put(subsys);
}
EXPORT_SYMBOL_GPL(subsys_interface_unregister);

extern "C" struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
	if (!subsys || !subsys->p)
		return nullptr;
	// The device after the hint is the likely one when ids run in order.
	if (struct klist_node *hint_node = bus_node_of(hint)) {
		KlistWalk walk(&subsys->p->klist_devices, hint_node);
		if (struct klist_node *node = walk.next()) {
			struct device *dev = bus_member_of_node(node);
			if (dev->id == id)
				return get_device(dev);
		}
	}
	return klist_find_device(&subsys->p->klist_devices, nullptr, bus_member_of_node,
				 [id](struct device *dev) { return dev->id == id; });
}
EXPORT_SYMBOL_GPL(subsys_find_device_by_id);

extern "C" void bus_sort_breadthfirst(struct bus_type *bus,
				      int (*compare)(const struct device *a, const struct device *b))
{
	if (!bus || !bus->p)
		return;
	struct list_head *head = &bus->p->klist_devices.k_list;
	LIST_HEAD(sorted);
	// Dead nodes are sorted too: their devices stay held until unlinked.
	auto member = [](struct list_head *link) {
		return bus_member_of_node(container_of(link, struct klist_node, n_node));
	};
	SpinLockGuard guard(bus->p->klist_devices.k_lock);
	while (!list_empty(head)) {
		struct list_head *node = head->next;
		struct device *dev = member(node);
		list_del(node);
		struct list_head *pos;
		bool placed = false;
		list_for_each(pos, &sorted) {
			if (compare(dev, member(pos)) <= 0) {
				list_add_tail(node, pos);
				placed = true;
				break;
			}
		}
		if (!placed)
			list_add_tail(node, &sorted);
	}
	list_splice(&sorted, head);
}
EXPORT_SYMBOL_GPL(bus_sort_breadthfirst);

static int rescan_one(struct device *dev, void *)
{
	if (!dev->driver)
		device_attach(dev);
	return 0;
}

// Offers every unbound device to the drivers again; what one device gets
// does not stop the others.
extern "C" int bus_rescan_devices(struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, rescan_one);
}
EXPORT_SYMBOL_GPL(bus_rescan_devices);

extern "C" int device_reprobe(struct device *dev)
{
	if (dev->driver)
		device_release_driver(dev);
	const int ret = device_attach(dev);
	return ret < 0 ? ret : 0;
}
EXPORT_SYMBOL_GPL(device_reprobe);

// A subsystem with a root device of its own name under /sys/devices/system
// (or /sys/devices/virtual): the bus's parentless devices are placed inside.
static void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

static int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
			   struct kobject *parent_of_dev)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev) {
		bus_unregister(subsys);
		return -ENOMEM;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0) {
		kfree(dev);
		bus_unregister(subsys);
		return err;
	}
	dev->kobj.parent = parent_of_dev;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0) {
		put_device(dev);
		bus_unregister(subsys);
		return err;
	}
	subsys->dev_root = dev;
	return 0;
}

extern "C" int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	if (!system_kset)
		return -ENODEV;
	return subsys_register(subsys, groups, &system_kset->kobj);
}
EXPORT_SYMBOL(subsys_system_register);

extern "C" int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent(nullptr);
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}
EXPORT_SYMBOL(subsys_virtual_register);
