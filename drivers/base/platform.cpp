// The platform bus: devices declared by board code, firmware tables or
// drivers themselves, named from a name and an instance id, with their
// resources claimed in the resource tree.
#include "base.h"

#include <varno/err.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/ctype.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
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
	// No array means no resources, whatever count came with it: the walks
	// over the table must never index a null array.
	pdev->num_resources = copy ? num : 0;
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
		pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
			 dev_name(pdev->dev.parent));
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

// No firmware layer supplies aliases here: every device's alias is
// "platform:" and its name, which module loaders match against the ids
// drivers declare.
static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The text and its newline cut to what a sysfs page holds.
	return scnprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
}
static DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);

static struct attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};

static constinit struct attribute_group platform_dev_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = platform_dev_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

static int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
	return 0;
}

// System sleep: a driver's own operation table when it has one, else its
// legacy suspend and resume.
namespace {

using pm_op = int (*)(struct device *dev);

// The driver's Op from its table, or legacy on its platform driver record
// when it has no table; nothing without a driver.
template <pm_op dev_pm_ops::*Op, typename Legacy>
int platform_pm_op(struct device *dev, Legacy legacy)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return 0;
	if (drv->pm)
		return drv->pm->*Op ? (drv->pm->*Op)(dev) : 0;
	return legacy(to_platform_driver(drv), to_platform_device(dev));
}

template <pm_op dev_pm_ops::*Op, int Event>
int platform_pm_suspend_op(struct device *dev)
{
	return platform_pm_op<Op>(dev, [](struct platform_driver *pdrv, struct platform_device *pdev) {
		if (!pdrv->suspend)
			return 0;
		pm_message_t state = {Event};
		return pdrv->suspend(pdev, state);
	});
}

template <pm_op dev_pm_ops::*Op>
int platform_pm_resume_op(struct device *dev)
{
	return platform_pm_op<Op>(dev, [](struct platform_driver *pdrv, struct platform_device *pdev) {
		return pdrv->resume ? pdrv->resume(pdev) : 0;
	});
}

} // namespace

static constinit const struct dev_pm_ops platform_dev_pm_ops = {
	.prepare = nullptr,
	.complete = nullptr,
	.suspend = platform_pm_suspend_op<&dev_pm_ops::suspend, PMEV_SUSPEND>,
	.resume = platform_pm_resume_op<&dev_pm_ops::resume>,
	.freeze = platform_pm_suspend_op<&dev_pm_ops::freeze, PMEV_FREEZE>,
	.thaw = platform_pm_resume_op<&dev_pm_ops::thaw>,
	.poweroff = platform_pm_suspend_op<&dev_pm_ops::poweroff, PMEV_HIBERNATE>,
	.restore = platform_pm_resume_op<&dev_pm_ops::restore>,
	.suspend_late = nullptr,
	.resume_early = nullptr,
	.freeze_late = nullptr,
	.thaw_early = nullptr,
	.poweroff_late = nullptr,
	.restore_early = nullptr,
	.suspend_noirq = nullptr,
	.resume_noirq = nullptr,
	.freeze_noirq = nullptr,
	.thaw_noirq = nullptr,
	.poweroff_noirq = nullptr,
	.restore_noirq = nullptr,
	.runtime_suspend = pm_generic_runtime_suspend,
	.runtime_resume = pm_generic_runtime_resume,
	.runtime_idle = nullptr,
};

constinit struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = platform_dev_groups,
	.drv_groups = nullptr,
	.match = platform_match,
	.uevent = platform_uevent,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = &platform_dev_pm_ops,
	.iommu_ops = nullptr,
	.p = nullptr,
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

// A device named after the driver, with its resources and data, and the
// driver bound to it once through platform_driver_probe.
extern "C" struct platform_device *platform_create_bundle(struct platform_driver *driver,
							 int (*probe)(struct platform_device *),
							 struct resource *res, unsigned int n_res,
							 const void *data, size_t size)
{
	struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev)
		return ERR_PTR<struct platform_device>(-ENOMEM);
	int error = platform_device_add_resources(pdev, res, n_res);
	if (!error)
		error = platform_device_add_data(pdev, data, size);
	if (error) {
		platform_device_put(pdev);
		return ERR_PTR<struct platform_device>(error);
	}
	error = platform_device_add(pdev);
	if (error) {
		platform_device_put(pdev);
		return ERR_PTR<struct platform_device>(error);
	}
	error = platform_driver_probe(driver, probe);
	if (error) {
		platform_device_del(pdev);
		platform_device_put(pdev);
		return ERR_PTR<struct platform_device>(error);
	}
	return pdev;
}
EXPORT_SYMBOL_GPL(platform_create_bundle);

// Early platform devices: drivers and devices that must work before the
// device core is up (early consoles, timers). Everything here runs
// single-threaded at boot, so the two lists take no lock. An early device
// is chained through its devres_head link, which the device core
// initialises only later, after early_platform_cleanup has let go of it.

static LIST_HEAD(early_platform_driver_list);
static LIST_HEAD(early_platform_device_list);

// Parses "<name>", "<name>.<id>" or either followed by "," and options;
// the driver named last on the command line is tried first.
extern "C" int __init early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
	if (!epdrv->list.next) {
		INIT_LIST_HEAD(&epdrv->list);
		epdrv->requested_id = EARLY_PLATFORM_ID_UNSET;
		list_add_tail(&epdrv->list, &early_platform_driver_list);
	}
	const char *name = epdrv->pdrv->driver.name;
	size_t n = strlen(name);
	if (!buf || strncmp(buf, name, n) != 0)
		return 0;

	list_move(&epdrv->list, &early_platform_driver_list);
	if (buf[n] == '\0' || buf[n] == ',') {
		epdrv->requested_id = -1;
	} else if (buf[n] == '.' && isdigit(buf[n + 1])) {
		char *end;
		const unsigned long id = simple_strtoul(&buf[n + 1], &end, 10);
		// An id no device can have is a malformed request.
		epdrv->requested_id = id > INT_MAX ? EARLY_PLATFORM_ID_ERROR : static_cast<int>(id);
		n = static_cast<size_t>(end - buf);
	} else {
		epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
		n = 0;
	}
	if (buf[n] == ',')
		n++;
	if (epdrv->buffer && epdrv->bufsize > 0) {
		const size_t room = static_cast<size_t>(epdrv->bufsize);
		strlcpy(epdrv->buffer, &buf[n], room);
	}
	return 0;
}

extern "C" void __init early_platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		struct device *dev = &devs[i]->dev;
		if (dev->devres_head.next)
			continue;
		spin_lock_init(&dev->power.lock);
		pm_runtime_init(dev);
		list_add_tail(&dev->devres_head, &early_platform_device_list);
	}
}

// Each early driver registers itself from the handler of its class's
// boot option; running the early pass over the class name alone calls
// every handler at least once, whether or not the option was given.
extern "C" void __init early_platform_driver_register_all(char *class_str)
{
	parse_early_options(class_str);
}

namespace {

struct platform_device *early_platform_match(struct early_platform_driver *epdrv, int id)
{
	struct platform_device *pdev;
	list_for_each_entry(pdev, &early_platform_device_list, dev.devres_head)
		if (platform_match(&pdev->dev, &epdrv->pdrv->driver) && pdev->id == id)
			return pdev;
	return nullptr;
}

// Devices of the driver with an id of at least `id`: what later passes
// may still find.
int early_platform_left(struct early_platform_driver *epdrv, int id)
{
	int n = 0;
	struct platform_device *pdev;
	list_for_each_entry(pdev, &early_platform_device_list, dev.devres_head)
		if (platform_match(&pdev->dev, &epdrv->pdrv->driver) && pdev->id >= id)
			n++;
	return n;
}

// One pass: each driver of the class with `id` (the id it asked for in
// the pass -2). The number probed, -ENODEV when nothing is left for later
// passes, or -ENOMEM.
int early_platform_driver_probe_id(const char *class_str, int id, int nr_probe)
{
	int n = 0;
	int left = 0;
	struct early_platform_driver *epdrv;
	list_for_each_entry(epdrv, &early_platform_driver_list, list) {
		if (strcmp(class_str, epdrv->class_str) != 0)
			continue;
		int match_id;
		if (id == EARLY_PLATFORM_ID_UNSET) {
			match_id = epdrv->requested_id;
			left = 1;
		} else {
			match_id = id;
			left += early_platform_left(epdrv, id);
			// The id asked for on the command line had its own pass.
			if (epdrv->requested_id >= -1 && epdrv->requested_id == id)
				match_id = EARLY_PLATFORM_ID_UNSET;
		}

		struct platform_device *match = nullptr;
		if (match_id == EARLY_PLATFORM_ID_ERROR)
			pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
		else if (match_id != EARLY_PLATFORM_ID_UNSET)
			match = early_platform_match(epdrv, match_id);

		if (match) {
			// A name, so that dev_name works before the device core.
			if (!match->dev.init_name && slab_is_available()) {
				match->dev.init_name = match->id != -1 ?
					kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id) :
					kasprintf(GFP_KERNEL, "%s", match->name);
				if (!match->dev.init_name)
					return -ENOMEM;
			}
			if (epdrv->pdrv->probe(match))
				pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
			else
				n++;
		}
		if (n >= nr_probe)
			break;
	}
	return left ? n : -ENODEV;
}

} // namespace

extern "C" int __init early_platform_driver_probe(char *class_str, int nr_probe, int user_only)
{
	int n = 0;
	for (int id = EARLY_PLATFORM_ID_UNSET; n < nr_probe; id++) {
		int k = early_platform_driver_probe_id(class_str, id, nr_probe - n);
		if (k < 0)
			break;
		n += k;
		if (user_only)
			break;
	}
	return n;
}

extern "C" void __init early_platform_cleanup(void)
{
	struct platform_device *pdev, *next;
	list_for_each_entry_safe(pdev, next, &early_platform_device_list, dev.devres_head) {
		list_del(&pdev->dev.devres_head);
		pdev->dev.devres_head.next = nullptr;
		pdev->dev.devres_head.prev = nullptr;
	}
}

extern "C" int __init platform_bus_init(void)
{
	early_platform_cleanup();
	platform_bus.init_name = "platform";
	int error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
