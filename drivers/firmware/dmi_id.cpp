// The identification view of the SMBIOS data: /sys/class/dmi/id, one file
// per identification string the scan kept, and the module alias that lets
// user space load drivers by machine.
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/dmi_rules.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/sysfs.h>

namespace {

struct dmi_device_attribute {
	struct device_attribute dev_attr;
	int field;
};

ssize_t sys_dmi_field_show(struct device *, struct device_attribute *attr, char *page)
{
	int field = container_of(attr, struct dmi_device_attribute, dev_attr)->field;
	const char *s = dmi_get_system_info(field);
	return static_cast<ssize_t>(dmi_rules::dmi_field_text(page, PAGE_SIZE, s ? s : ""));
}

ssize_t sys_dmi_modalias_show(struct device *, struct device_attribute *, char *page)
{
	// A page less one byte of room, so the newline always fits.
	auto alias = dmi_rules::dmi_modalias(dmi_ident, page, PAGE_SIZE - 1);
	page[alias.len] = '\n';
	page[alias.len + 1] = '\0';
	return static_cast<ssize_t>(alias.len + 1);
}

constexpr dmi_device_attribute field_attr(const char *name, umode_t mode, enum dmi_field slot)
{
	return {{{name, mode}, sys_dmi_field_show, nullptr}, slot};
}

// In slot order; the serials and the UUID are for the administrator only.
constinit dmi_device_attribute sys_dmi_field_attrs[] = {
	field_attr("bios_vendor", 0444, DMI_BIOS_VENDOR),
	field_attr("bios_version", 0444, DMI_BIOS_VERSION),
	field_attr("bios_date", 0444, DMI_BIOS_DATE),
	field_attr("sys_vendor", 0444, DMI_SYS_VENDOR),
	field_attr("product_name", 0444, DMI_PRODUCT_NAME),
	field_attr("product_version", 0444, DMI_PRODUCT_VERSION),
	field_attr("product_serial", 0400, DMI_PRODUCT_SERIAL),
	field_attr("product_uuid", 0400, DMI_PRODUCT_UUID),
	field_attr("board_vendor", 0444, DMI_BOARD_VENDOR),
	field_attr("board_name", 0444, DMI_BOARD_NAME),
	field_attr("board_version", 0444, DMI_BOARD_VERSION),
	field_attr("board_serial", 0400, DMI_BOARD_SERIAL),
	field_attr("board_asset_tag", 0444, DMI_BOARD_ASSET_TAG),
	field_attr("chassis_vendor", 0444, DMI_CHASSIS_VENDOR),
	field_attr("chassis_type", 0444, DMI_CHASSIS_TYPE),
	field_attr("chassis_version", 0444, DMI_CHASSIS_VERSION),
	field_attr("chassis_serial", 0400, DMI_CHASSIS_SERIAL),
	field_attr("chassis_asset_tag", 0444, DMI_CHASSIS_ASSET_TAG),
};
constexpr size_t field_count = sizeof(sys_dmi_field_attrs) / sizeof(sys_dmi_field_attrs[0]);
static_assert(field_count == DMI_STRING_MAX - 1);

constinit struct device_attribute sys_dmi_modalias_attr = {{"modalias", 0444}, sys_dmi_modalias_show, nullptr};

// Filled at init: the field files, then "modalias", then the end marker.
constinit struct attribute *sys_dmi_attributes[field_count + 2];

// A field file exists only for a slot that holds a string.
u16 sys_dmi_field_visible(struct kobject *, struct attribute *attr, int index)
{
	if (static_cast<size_t>(index) >= field_count)
		return attr->mode;
	return dmi_get_system_info(sys_dmi_field_attrs[index].field) ? attr->mode : 0;
}

constinit struct attribute_group sys_dmi_attribute_group = {
	.name = nullptr, .is_visible = sys_dmi_field_visible, .attrs = sys_dmi_attributes, .bin_attrs = nullptr};
constinit const struct attribute_group *sys_dmi_attribute_groups[] = {&sys_dmi_attribute_group, nullptr};

int dmi_dev_uevent(struct device *, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// The alias is written over the terminator of the variable just
	// added, into the rest of the buffer.
	char *at = &env->buf[env->buflen - 1];
	size_t room = sizeof(env->buf) - static_cast<size_t>(env->buflen) + 1;
	auto alias = dmi_rules::dmi_modalias(dmi_ident, at, room);
	if (alias.truncated)
		return -ENOMEM;
	env->buflen += static_cast<int>(alias.len);
	return 0;
}

void dmi_dev_release(struct device *dev)
{
	kfree(dev);
}

constinit struct class_ dmi_class = {
	.name = "dmi",
	.dev_uevent = dmi_dev_uevent,
	.dev_release = dmi_dev_release,
};

constinit struct device *dmi_dev;

} // namespace

extern "C" int __init dmi_id_init(void)
{
	if (!dmi_available)
		return -ENODEV;
	for (size_t i = 0; i < field_count; i++)
		sys_dmi_attributes[i] = &sys_dmi_field_attrs[i].dev_attr.attr;
	sys_dmi_attributes[field_count] = &sys_dmi_modalias_attr.attr;
	sys_dmi_attributes[field_count + 1] = nullptr;

	if (int ret = class_register(&dmi_class))
		return ret;
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev) {
		class_unregister(&dmi_class);
		return -ENOMEM;
	}
	dev->class_ = &dmi_class;
	dev->groups = sys_dmi_attribute_groups;
	dev_set_name(dev, "id");
	if (int ret = device_register(dev)) {
		// The reference drops the device through the class's release.
		put_device(dev);
		class_unregister(&dmi_class);
		return ret;
	}
	dmi_dev = dev;
	return 0;
}
arch_initcall(dmi_id_init);
