// The class "hwmon": numbered devices for hardware-monitoring drivers,
// their optional "name" file, managed registration, and a board fix-up at
// start-up that opens a sensor chip's I/O window.
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hwmon.h>
#include <varno/hwmon_rules.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

namespace {

struct hwmon_device {
	const char *name;
	struct device dev;
};

struct hwmon_device *to_hwmon_device(struct device *dev) { return container_of(dev, struct hwmon_device, dev); }

DEFINE_IDA(hwmon_ida);

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_hwmon_device(dev)->name);
}
DEVICE_ATTR(name, 0444, name_show, nullptr);

struct attribute *hwmon_dev_attrs[] = {&dev_attr_name.attr, nullptr};

u16 hwmon_dev_name_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = kobj_to_dev(kobj);
	if (to_hwmon_device(dev)->name == nullptr)
		return 0;
	return attr->mode;
}

struct attribute_group hwmon_dev_attr_group = {
	.name = nullptr, .is_visible = hwmon_dev_name_is_visible, .attrs = hwmon_dev_attrs, .bin_attrs = nullptr};
const struct attribute_group *hwmon_dev_attr_groups[] = {&hwmon_dev_attr_group, nullptr};

void hwmon_dev_release(struct device *dev) { kfree(to_hwmon_device(dev)); }

struct class_ hwmon_class = {
	.name = "hwmon",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_groups = hwmon_dev_attr_groups,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = hwmon_dev_release,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = nullptr,
	.namespace_ = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

struct device *register_hwmon(struct device *dev, const char *name, void *drvdata,
			      const struct attribute_group **groups)
{
	if (name && !hwmon_rules::name_valid(name))
		return ERR_PTR<struct device>(-EINVAL);
	const int id = ida_simple_get(&hwmon_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		return ERR_PTR<struct device>(id);
	auto *hwdev = static_cast<struct hwmon_device *>(kzalloc(sizeof(struct hwmon_device), GFP_KERNEL));
	if (!hwdev) {
		ida_simple_remove(&hwmon_ida, static_cast<unsigned int>(id));
		return ERR_PTR<struct device>(-ENOMEM);
	}
	device_initialize(&hwdev->dev);
	hwdev->name = name;
	hwdev->dev.class_ = &hwmon_class;
	hwdev->dev.parent = dev;
	hwdev->dev.groups = groups;
	hwdev->dev.acpi_node = dev ? dev->acpi_node : nullptr;
	dev_set_drvdata(&hwdev->dev, drvdata);
	int err = dev_set_name(&hwdev->dev, "hwmon%d", id);
	if (!err)
		err = device_add(&hwdev->dev);
	if (err) {
		// The release frees the record; the identifier is ours to return.
		put_device(&hwdev->dev);
		ida_simple_remove(&hwmon_ida, static_cast<unsigned int>(id));
		return ERR_PTR<struct device>(err);
	}
	return &hwdev->dev;
}

void devm_hwmon_release(struct device *, void *res)
{
	hwmon_device_unregister(*static_cast<struct device **>(res));
}

} // namespace

extern "C" {

struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
						 const struct attribute_group **groups)
{
	return register_hwmon(dev, name, drvdata, groups);
}
EXPORT_SYMBOL_GPL(hwmon_device_register_with_groups);

struct device *hwmon_device_register(struct device *dev)
{
	return register_hwmon(dev, nullptr, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(hwmon_device_register);

void hwmon_device_unregister(struct device *dev)
{
	const int id = hwmon_rules::id_of(dev_name(dev));
	if (id < 0) {
		dev_dbg(dev->parent, "hwmon_device_unregister() failed: bad class ID!\n");
		return;
	}
	device_unregister(dev);
	ida_simple_remove(&hwmon_ida, static_cast<unsigned int>(id));
}
EXPORT_SYMBOL_GPL(hwmon_device_unregister);

struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
						      const struct attribute_group **groups)
{
	if (!dev)
		return ERR_PTR<struct device>(-EINVAL);
	auto **ptr = static_cast<struct device **>(devres_alloc(devm_hwmon_release, sizeof(struct device *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<struct device>(-ENOMEM);
	struct device *hwdev = hwmon_device_register_with_groups(dev, name, drvdata, groups);
	if (IS_ERR(hwdev)) {
		devres_free(ptr);
		return hwdev;
	}
	*ptr = hwdev;
	devres_add(dev, ptr);
	return hwdev;
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_register_with_groups);

// Only the parent is given: the newest managed registration made under it
// is released (records are found newest first).
void devm_hwmon_device_unregister(struct device *dev)
{
	WARN_ON(devres_release(dev, devm_hwmon_release, nullptr, nullptr));
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_unregister);

} // extern "C"

namespace {

// One board (subsystem 1462:0031 on the 1002:436C bridge) leaves the
// generic I/O window of its sensor chip closed: open it at 0x295.
void __init hwmon_pci_quirks(void)
{
	struct pci_dev *sb = pci_get_device(0x1002, 0x436c, nullptr);
	if (!sb)
		return;
	if (sb->subsystem_vendor == 0x1462 && sb->subsystem_device == 0x0031) {
		u8 enable;
		u16 base;
		if (pci_read_config_byte(sb, 0x48, &enable) == 0 && pci_read_config_word(sb, 0x64, &base) == 0 &&
		    base == 0 && !(enable & (1 << 2))) {
			dev_info(&sb->dev, "Opening wide generic port at 0x295\n");
			pci_write_config_word(sb, 0x64, 0x295);
			pci_write_config_byte(sb, 0x48, static_cast<u8>(enable | (1 << 2)));
		}
	}
	pci_dev_put(sb);
}

} // namespace

static int __init hwmon_init(void)
{
	hwmon_pci_quirks();
	if (int err = class_register(&hwmon_class)) {
		pr_err("hwmon: couldn't register hwmon sysfs class\n");
		return err;
	}
	return 0;
}
subsys_initcall(hwmon_init);

// Built into the image, so it never runs; a loadable build would use it.
[[maybe_unused]] static void __exit hwmon_exit(void) { class_unregister(&hwmon_class); }
module_exit(hwmon_exit);
