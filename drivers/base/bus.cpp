// Buses and drivers: a bus's device and driver lists, matching and
// binding.
//
// Lock order: a device's mutex, then its bus's drivers_mutex. A device
// looks for a driver with both held, so a probe must not register or
// unregister a driver of its own bus.
#include "base.h"

#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

static struct device *bus_member_of_node(struct list_head *node)
{
	return container_of(node, struct device_private, knode_bus)->device;
}

extern "C" int bus_register(struct bus_type *bus)
{
	auto *priv = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	device_list_init(&priv->klist_devices);
	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	INIT_LIST_HEAD(&priv->klist_drivers);
	mutex_init(&priv->drivers_mutex);
	priv->drivers_autoprobe = true;
	priv->bus = bus;
	bus->p = priv;
	return 0;
}
EXPORT_SYMBOL(bus_register);

extern "C" void bus_unregister(struct bus_type *bus)
{
	if (!bus->p)
		return;
	WARN_ON(!list_empty(&bus->p->klist_devices.head) || !list_empty(&bus->p->klist_drivers));
	kfree(bus->p);
	bus->p = nullptr;
}
EXPORT_SYMBOL(bus_unregister);

extern "C" int bus_add_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return 0;
	if (!bus->p)
		return -EINVAL;
	SpinLockGuard guard(bus->p->klist_devices.lock);
	list_add_tail(&dev->p->knode_bus, &bus->p->klist_devices.head);
	return 0;
}

// Binds `dev` to `drv`; the device's mutex is held and it has no driver.
// 1 bound, else the probe's error.
static int really_probe(struct device *dev, struct device_driver *drv)
{
	dev->driver = drv;
	int ret = 0;
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret) {
		dev->driver = nullptr;
		dev_set_drvdata(dev, nullptr);
		if (ret != -ENODEV && ret != -ENXIO)
			printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
		return ret;
	}
	list_add_tail(&dev->p->knode_driver, &drv->p->klist_devices);
	return 1;
}

static bool driver_match_device(struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) != 0 : true;
}

extern "C" int device_attach(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus || !bus->p)
		return 0;
	MutexGuard device_guard(dev->mutex);
	if (dev->driver)
		return 1;
	MutexGuard drivers_guard(bus->p->drivers_mutex);
	struct driver_private *priv;
	list_for_each_entry(priv, &bus->p->klist_drivers, knode_bus) {
		if (!driver_match_device(priv->driver, dev))
			continue;
		if (really_probe(dev, priv->driver) == 1)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(device_attach);

extern "C" int device_bind_driver(struct device *dev)
{
	if (!dev->driver || !dev->bus || !dev->bus->p)
		return -EINVAL;
	MutexGuard drivers_guard(dev->bus->p->drivers_mutex);
	list_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	return 0;
}
EXPORT_SYMBOL(device_bind_driver);

extern "C" void bus_probe_device(struct device *dev)
{
	if (dev->bus && dev->bus->p && dev->bus->p->drivers_autoprobe)
		device_attach(dev);
}

// The device's mutex is held.
static void device_release_driver_locked(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return;
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	{
		MutexGuard drivers_guard(dev->bus->p->drivers_mutex);
		list_del_init(&dev->p->knode_driver);
	}
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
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
	if (!bus || !bus->p)
		return;
	device_release_driver(dev);
	SpinLockGuard guard(bus->p->klist_devices.lock);
	list_del_init(&dev->p->knode_bus);
}

extern "C" int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
				int (*fn)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	DeviceSnapshot devices;
	int error = devices.take(&bus->p->klist_devices, bus_member_of_node);
	if (error)
		return error;
	for (size_t i = devices.after(start); i < devices.size(); i++) {
		error = fn(devices[i], data);
		if (error)
			return error;
	}
	return 0;
}
EXPORT_SYMBOL(bus_for_each_dev);

extern "C" struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
					   int (*match)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	DeviceSnapshot devices;
	if (devices.take(&bus->p->klist_devices, bus_member_of_node))
		return nullptr;
	for (size_t i = devices.after(start); i < devices.size(); i++)
		if (match(devices[i], data))
			return get_device(devices[i]);
	return nullptr;
}
EXPORT_SYMBOL(bus_find_device);

extern "C" int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
				int (*fn)(struct device_driver *drv, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	MutexGuard drivers_guard(bus->p->drivers_mutex);
	bool started = start == nullptr;
	struct driver_private *priv;
	list_for_each_entry(priv, &bus->p->klist_drivers, knode_bus) {
		if (!started) {
			started = priv->driver == start;
			continue;
		}
		int error = fn(priv->driver, data);
		if (error)
			return error;
	}
	return 0;
}
EXPORT_SYMBOL(bus_for_each_drv);

static int driver_attach_one(struct device *dev, void *data)
{
	auto *drv = static_cast<struct device_driver *>(data);
	if (!driver_match_device(drv, dev))
		return 0;
	MutexGuard device_guard(dev->mutex);
	if (!dev->driver && dev->p && dev->p->added)
		really_probe(dev, drv);
	return 0;
}

extern "C" int driver_register(struct device_driver *drv)
{
	struct bus_type *bus = drv->bus;
	if (!bus || !bus->p)
		return -EINVAL;
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	auto *priv = static_cast<struct driver_private *>(kzalloc(sizeof(struct driver_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&priv->klist_devices);
	priv->driver = drv;
	{
		MutexGuard drivers_guard(bus->p->drivers_mutex);
		struct driver_private *other;
		list_for_each_entry(other, &bus->p->klist_drivers, knode_bus) {
			if (strcmp(other->driver->name, drv->name) == 0) {
				printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
				kfree(priv);
				return -EBUSY;
			}
		}
		drv->p = priv;
		list_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	}
	if (bus->p->drivers_autoprobe)
		bus_for_each_dev(bus, nullptr, drv, driver_attach_one);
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
	{
		MutexGuard drivers_guard(bus->p->drivers_mutex);
		list_del_init(&drv->p->knode_bus);
	}
	// Detach every bound device, taking each one's mutex before the list's.
	for (;;) {
		struct device *dev = nullptr;
		{
			MutexGuard drivers_guard(bus->p->drivers_mutex);
			if (!list_empty(&drv->p->klist_devices))
				dev = get_device(list_first_entry(&drv->p->klist_devices, struct device_private,
								  knode_driver)
							 ->device);
		}
		if (!dev)
			break;
		{
			MutexGuard device_guard(dev->mutex);
			if (dev->driver == drv)
				device_release_driver_locked(dev);
		}
		put_device(dev);
	}
	kfree(drv->p);
	drv->p = nullptr;
}
EXPORT_SYMBOL(driver_unregister);

extern "C" int __init buses_init(void)
{
	return 0;
}
