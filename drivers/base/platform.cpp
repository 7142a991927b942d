// The platform bus: devices declared by board code, firmware tables or
// drivers themselves, named from a name and an instance id, with their
// resources claimed in the resource tree.
#include "base.h"

#include <varno/err.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

static DEFINE_IDA(platform_devid_ida);

// The default parent of platform devices.
constinit struct device platform_bus = {};
EXPORT_SYMBOL(platform_bus);

namespace {

// A platform device and its name in one allocation.
struct platform_object {
	struct platform_device pdev;
	char name[];
};

bool resource_is_claimable(const struct resource *r)
{
	unsigned long type = r->flags & RESF_TYPE_MASK;
	return type == RESF_MEM || type == RESF_IO;
}

struct resource *default_parent(const struct resource *r)
{
	switch (r->flags & RESF_TYPE_MASK) {
	case RESF_MEM:
		return &iomem_resource;
	case RESF_IO:
		return &ioport_resource;
	default:
		return nullptr;
	}
}

void platform_device_release(struct device *dev)
{
	auto *pa = container_of(to_platform_device(dev), struct platform_object, pdev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.mfd_cell);
	kfree(pa->pdev.resource);
	kfree(pa);
}

// Takes the resources of `pdev` below `count` out of the tree.
void release_resources(struct platform_device *pdev, u32 count)
{
	for (u32 i = 0; i < count; i++) {
		struct resource *r = &pdev->resource[i];
		if (r->parent && resource_is_claimable(r))
			release_resource(r);
	}
}

void return_auto_id(struct platform_device *pdev)
{
	if (pdev->id_auto) {
		ida_simple_remove(&platform_devid_ida, static_cast<unsigned int>(pdev->id));
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
}

} // namespace

extern "C" struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
						   unsigned int num)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if ((r->flags & RESF_TYPE_MASK) == type && num-- == 0)
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL(platform_get_resource);

extern "C" int platform_get_irq(struct platform_device *pdev, unsigned int num)
{
	struct resource *r = platform_get_resource(pdev, RESF_IRQ, num);
	return r ? static_cast<int>(r->start) : -ENXIO;
}
EXPORT_SYMBOL(platform_get_irq);

extern "C" struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type,
							  const char *name)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (r->name && (r->flags & RESF_TYPE_MASK) == type && strcmp(r->name, name) == 0)
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL(platform_get_resource_byname);

extern "C" int platform_get_irq_byname(struct platform_device *pdev, const char *name)
{
	struct resource *r = platform_get_resource_byname(pdev, RESF_IRQ, name);
	return r ? static_cast<int>(r->start) : -ENXIO;
}
EXPORT_SYMBOL(platform_get_irq_byname);

extern "C" struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name);
	auto *pa = static_cast<struct platform_object *>(kzalloc(sizeof(struct platform_object) + len + 1, GFP_KERNEL));
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}
EXPORT_SYMBOL(platform_device_alloc);

extern "C" int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
					      unsigned int num)
{
	struct resource *copy = nullptr;
	if (res) {
		copy = static_cast<struct resource *>(kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = copy;
	pdev->num_resources = num;
	return 0;
}
EXPORT_SYMBOL(platform_device_add_resources);

extern "C" int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *copy = nullptr;
	if (data) {
		copy = kmemdup(data, size, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = copy;
	return 0;
}
EXPORT_SYMBOL(platform_device_add_data);

extern "C" int platform_device_add(struct platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;

	int ret;
	switch (pdev->id) {
	case PLATFORM_DEVID_NONE:
		ret = dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->id_auto = true;
		ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	default:
		ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	}
	if (ret) {
		return_auto_id(pdev);
		return ret;
	}

	u32 i;
	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		struct resource *parent = r->parent ? r->parent : default_parent(r);
		// Interrupts are not kept in the tree.
		if (parent && resource_is_claimable(r) && insert_resource(parent, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d\n", i);
			ret = -EBUSY;
			break;
		}
	}
	if (!ret) {
		ret = device_add(&pdev->dev);
		if (!ret)
			return 0;
	}

	return_auto_id(pdev);
	release_resources(pdev, i);
	return ret;
}
EXPORT_SYMBOL(platform_device_add);

extern "C" void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	device_del(&pdev->dev);
	return_auto_id(pdev);
	release_resources(pdev, pdev->num_resources);
}
EXPORT_SYMBOL(platform_device_del);

extern "C" void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}
EXPORT_SYMBOL(platform_device_put);

extern "C" int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}
EXPORT_SYMBOL(platform_device_register);

extern "C" void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}
EXPORT_SYMBOL(platform_device_unregister);

extern "C" int platform_add_devices(struct platform_device **devs, int num)
{
	return add_each_or_none(
		num, [&](int i) { return platform_device_register(devs[i]); },
		[&](int i) { platform_device_unregister(devs[i]); });
}
EXPORT_SYMBOL(platform_add_devices);

extern "C" struct platform_device *platform_device_register_full(const struct platform_device_info *info)
{
	struct platform_device *pdev = platform_device_alloc(info->name, info->id);
	if (!pdev)
		return ERR_PTR<struct platform_device>(-ENOMEM);
	pdev->dev.parent = info->parent;
	pdev->dev.acpi_node = info->acpi_node;

	int ret = 0;
	if (info->dma_mask) {
		pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(u64), GFP_KERNEL));
		if (!pdev->dev.dma_mask)
			ret = -ENOMEM;
		else {
			*pdev->dev.dma_mask = info->dma_mask;
			pdev->dev.coherent_dma_mask = info->dma_mask;
		}
	}
	if (!ret)
		ret = platform_device_add_resources(pdev, info->res, info->num_res);
	if (!ret)
		ret = platform_device_add_data(pdev, info->data, info->size_data);
	if (!ret)
		ret = platform_device_add(pdev);
	if (ret) {
		kfree(pdev->dev.dma_mask);
		pdev->dev.dma_mask = nullptr;
		platform_device_put(pdev);
		return ERR_PTR<struct platform_device>(ret);
	}
	return pdev;
}
EXPORT_SYMBOL(platform_device_register_full);

// Matching: the driver's id table when it has one, else the driver name.
static const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
							 struct platform_device *pdev)
{
	for (; id->name[0]; id++) {
		if (strcmp(pdev->name, id->name) == 0) {
			pdev->id_entry = id;
			return id;
		}
	}
	return nullptr;
}

static int platform_match(struct device *dev, struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return strcmp(pdev->name, drv->name) == 0;
}

constinit struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = platform_match,
};
EXPORT_SYMBOL(platform_bus_type);

// The driver wrapper.

static int platform_drv_probe(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	int ret = drv->probe(to_platform_device(dev));
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

static int platform_drv_probe_fail(struct device *)
{
	return -ENXIO;
}

static int platform_drv_remove(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	return drv->remove(to_platform_device(dev));
}

static void platform_drv_shutdown(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	drv->shutdown(to_platform_device(dev));
}

extern "C" int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(__platform_driver_register);

extern "C" void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(platform_driver_unregister);

static int count_bound(struct device *dev, void *data)
{
	if (dev->driver == static_cast<struct device_driver *>(data))
		return 1;
	return 0;
}

extern "C" int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *pdev))
{
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	int retval = __platform_driver_register(drv, nullptr);
	int code = retval;

	// No device may bind later: its probe is gone with the start-up code.
	{
		MutexGuard guard(platform_bus_type.p->drivers_mutex);
		drv->probe = nullptr;
		if (code == 0 && bus_for_each_dev(&platform_bus_type, nullptr, &drv->driver, count_bound) == 0)
			retval = -ENODEV;
		drv->driver.probe = platform_drv_probe_fail;
	}
	if (code != retval)
		platform_driver_unregister(drv);
	return retval;
}
EXPORT_SYMBOL(platform_driver_probe);

extern "C" int __init platform_bus_init(void)
{
	platform_bus.init_name = "platform";
	int error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
