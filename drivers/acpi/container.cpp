// ACPI containers (modules of processors and memory, node boards): each is
// a device on the "container" bus, with its ACPI object as companion, so
// that the whole module goes offline and is ejected as one. The devices
// below must be offline before an eject.
#include <acpi/acpi_bus.h>
#include <varno/container.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/slab.h>

namespace {

constexpr struct acpi_device_id container_device_ids[] = {
	{"ACPI0004", 0},
	{"PNP0A05", 0},
	{"PNP0A06", 0},
	{"", 0},
};

// Offline only when every child of the ACPI object is.
int acpi_container_offline(struct container_dev *cdev)
{
	struct acpi_device *adev = ACPI_COMPANION(&cdev->dev);
	struct acpi_device *child;
	list_for_each_entry(child, &adev->children, node)
		if (!acpi_scan_is_offline(child, false))
			return -EBUSY;
	return 0;
}

void acpi_container_release(struct device *dev) { kfree(to_container_dev(dev)); }

int container_device_attach(struct acpi_device *adev, const struct acpi_device_id *)
{
	// A dock is the dock driver's.
	if (adev->flags.is_dock_station)
		return 0;
	auto *cdev = static_cast<struct container_dev *>(kzalloc(sizeof(struct container_dev), GFP_KERNEL));
	if (!cdev)
		return -ENOMEM;
	cdev->offline = acpi_container_offline;
	struct device *dev = &cdev->dev;
	dev->bus = &container_subsys;
	dev_set_name(dev, "%s", dev_name(&adev->dev));
	dev->acpi_node = adev;
	dev->release = acpi_container_release;
	if (int ret = device_register(dev)) {
		put_device(dev);
		return ret;
	}
	adev->driver_data = dev;
	return 1;
}

void container_device_detach(struct acpi_device *adev)
{
	auto *dev = static_cast<struct device *>(acpi_driver_data(adev));
	adev->driver_data = nullptr;
	if (dev)
		device_unregister(dev);
}

void container_device_online(struct acpi_device *adev)
{
	auto *dev = static_cast<struct device *>(acpi_driver_data(adev));
	if (dev)
		kobject_uevent(&dev->kobj, KOBJ_ONLINE);
}

} // namespace

extern "C" {

constinit struct acpi_scan_handler container_handler = {
	.ids = container_device_ids,
	.list_node = LIST_HEAD_INIT(container_handler.list_node),
	.match = nullptr,
	.attach = container_device_attach,
	.detach = container_device_detach,
	.bind = nullptr,
	.unbind = nullptr,
	.hotplug = {},
};

void __init acpi_container_init(void)
{
	container_handler.hotplug.enabled = true;
	container_handler.hotplug.demand_offline = true;
	container_handler.hotplug.notify_online = container_device_online;
	acpi_scan_add_handler_with_hotplug(&container_handler, "container");
}

} // extern "C"
