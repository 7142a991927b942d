// The sysfs files of ACPI device objects, their modalias and uevent text.
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kobject.h>
#include <varno/nls.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "internal.h"

namespace {

// "acpi:" and every identifier of adev followed by ':', written to
// modalias (size bytes with its NUL): the length, -ENOMEM when it does not
// fit, -EINVAL when formatting fails.
int create_modalias(struct acpi_device *adev, char *modalias, int size)
{
	if (list_empty(&adev->pnp.ids))
		return 0;
	int len = snprintf(modalias, static_cast<size_t>(size), "acpi:");
	if (len < 0)
		return -EINVAL;
	if (len >= size)
		return -ENOMEM;
	size -= len;
	struct acpi_hardware_id *id;
	list_for_each_entry(id, &adev->pnp.ids, list) {
		const int count = snprintf(&modalias[len], static_cast<size_t>(size), "%s:", id->id);
		if (count < 0)
			return -EINVAL;
		if (count >= size)
			return -ENOMEM;
		len += count;
		size -= count;
	}
	modalias[len] = '\0';
	return len;
}

// The companion of dev that has identifiers, or null.
struct acpi_device *companion_with_ids(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	return adev && !list_empty(&adev->pnp.ids) ? adev : nullptr;
}

} // namespace

extern "C" int acpi_device_uevent_modalias_of(struct acpi_device *adev, struct kobj_uevent_env *env)
{
	if (list_empty(&adev->pnp.ids))
		return 0;
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// The text goes over the variable's NUL, ending in its own.
	const int len = create_modalias(adev, &env->buf[env->buflen - 1], UEVENT_BUFFER_SIZE - env->buflen);
	if (len < 0)
		return len;
	env->buflen += len;
	return 0;
}

extern "C" int acpi_device_modalias(struct device *dev, char *buf, int size)
{
	struct acpi_device *adev = companion_with_ids(dev);
	if (!adev)
		return -ENODEV;
	return create_modalias(adev, buf, size);
}
EXPORT_SYMBOL_GPL(acpi_device_modalias);

extern "C" int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
	struct acpi_device *adev = companion_with_ids(dev);
	if (!adev)
		return -ENODEV;
	return acpi_device_uevent_modalias_of(adev, env);
}
EXPORT_SYMBOL_GPL(acpi_device_uevent_modalias);

namespace {

constexpr int modalias_limit = 1024;

ssize_t acpi_device_modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	int len = create_modalias(to_acpi_device(dev), buf, modalias_limit);
	if (len <= 0)
		return len;
	buf[len++] = '\n';
	return len;
}
constinit DEVICE_ATTR(modalias, 0444, acpi_device_modalias_show, nullptr);

ssize_t acpi_device_path_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	char path[256];
	struct acpi_buffer path_buf = {sizeof(path), path};
	if (!acpi_device_handle_valid(adev) || ACPI_FAILURE(acpi_get_name(adev->handle, ACPI_FULL_PATHNAME, &path_buf)))
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%s\n", path);
}
constinit DEVICE_ATTR(path, 0444, acpi_device_path_show, nullptr);

ssize_t acpi_device_hid_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", acpi_device_hid(to_acpi_device(dev)));
}
constinit DEVICE_ATTR(hid, 0444, acpi_device_hid_show, nullptr);

ssize_t acpi_device_uid_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", to_acpi_device(dev)->pnp.unique_id);
}
constinit DEVICE_ATTR(uid, 0444, acpi_device_uid_show, nullptr);

ssize_t acpi_device_adr_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%08x\n", static_cast<unsigned int>(to_acpi_device(dev)->pnp.bus_address));
}
constinit DEVICE_ATTR(adr, 0444, acpi_device_adr_show, nullptr);

ssize_t description_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	const union acpi_object *str_obj = adev->pnp.str_obj;
	if (!str_obj || str_obj->type != ACPI_TYPE_BUFFER)
		return snprintf(buf, PAGE_SIZE, "\n");
	// UTF-16 little-endian to UTF-8, within one page less the newline.
	int result = utf16s_to_utf8s(reinterpret_cast<const wchar_t16 *>(str_obj->buffer.pointer),
				     static_cast<int>(str_obj->buffer.length / 2), UTF16_LITTLE_ENDIAN,
				     reinterpret_cast<u8 *>(buf), static_cast<int>(PAGE_SIZE) - 1);
	if (result < 0)
		result = 0;
	buf[result++] = '\n';
	return result;
}
constinit DEVICE_ATTR(description, 0444, description_show, nullptr);

ssize_t acpi_device_sun_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	unsigned long long sun;
	if (!acpi_device_handle_valid(adev) || ACPI_FAILURE(acpi_evaluate_integer(adev->handle, "_SUN", nullptr, &sun)))
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%llu\n", sun);
}
constinit DEVICE_ATTR(sun, 0444, acpi_device_sun_show, nullptr);

ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_device *adev = to_acpi_device(dev);
	unsigned long long sta;
	if (!acpi_device_handle_valid(adev) || ACPI_FAILURE(acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta)))
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%llu\n", sta);
}
constinit DEVICE_ATTR(status, 0444, status_show, nullptr);

ssize_t acpi_eject_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	struct acpi_device *acpi_device = to_acpi_device(d);
	if (!count || buf[0] != '1')
		return -EINVAL;
	const bool may_eject = (acpi_device->handler && acpi_device->handler->hotplug.enabled) || acpi_device->driver;
	acpi_object_type not_used;
	if (!may_eject || !acpi_device_handle_valid(acpi_device) ||
	    ACPI_FAILURE(acpi_get_type(acpi_device->handle, &not_used)) || !acpi_device->flags.ejectable)
		return -ENODEV;
	get_device(&acpi_device->dev);
	const acpi_status status = acpi_hotplug_schedule(acpi_device, ACPI_OST_EC_OSPM_EJECT);
	if (ACPI_SUCCESS(status))
		return static_cast<ssize_t>(count);
	put_device(&acpi_device->dev);
	acpi_evaluate_ost(acpi_device->handle, ACPI_OST_EC_OSPM_EJECT, ACPI_OST_SC_NON_SPECIFIC_FAILURE, nullptr);
	return status == AE_NO_MEMORY ? -ENOMEM : -EAGAIN;
}
constinit DEVICE_ATTR(eject, 0200, nullptr, acpi_eject_store);

ssize_t power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", acpi_power_state_string(to_acpi_device(dev)->power.state));
}
constinit DEVICE_ATTR(power_state, 0444, power_state_show, nullptr);

ssize_t real_power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	int state;
	if (const int ret = acpi_device_get_power(to_acpi_device(dev), &state))
		return ret;
	return snprintf(buf, PAGE_SIZE, "%s\n", acpi_power_state_string(state));
}
constinit DEVICE_ATTR(real_power_state, 0444, real_power_state_show, nullptr);

// The files an object shows, each with the test of whether it has it.
struct acpi_device_file {
	const struct device_attribute *attr;
	bool (*wanted)(struct acpi_device *dev);
};

bool has_handle(struct acpi_device *dev) { return dev->handle != nullptr; }
bool has_ids(struct acpi_device *dev) { return !list_empty(&dev->pnp.ids); }
bool has_str(struct acpi_device *dev) { return dev->handle && acpi_has_method(dev->handle, "_STR"); }
bool has_adr(struct acpi_device *dev) { return dev->pnp.type.bus_address; }
bool has_uid(struct acpi_device *dev) { return dev->pnp.unique_id != nullptr; }
bool has_sun(struct acpi_device *dev) { return dev->handle && acpi_has_method(dev->handle, "_SUN"); }
bool has_sta(struct acpi_device *dev) { return dev->handle && acpi_has_method(dev->handle, "_STA"); }
bool has_ej0(struct acpi_device *dev) { return dev->handle && acpi_has_method(dev->handle, "_EJ0"); }
bool power_managed(struct acpi_device *dev) { return dev->flags.power_manageable; }
bool power_resources(struct acpi_device *dev)
{
	return dev->flags.power_manageable && dev->power.flags.power_resources;
}

constinit const acpi_device_file acpi_device_files[] = {
	{&dev_attr_path, has_handle},
	{&dev_attr_hid, has_ids},
	{&dev_attr_modalias, has_ids},
	{&dev_attr_description, has_str},
	{&dev_attr_adr, has_adr},
	{&dev_attr_uid, has_uid},
	{&dev_attr_sun, has_sun},
	{&dev_attr_status, has_sta},
	{&dev_attr_eject, has_ej0},
	{&dev_attr_power_state, power_managed},
	{&dev_attr_real_power_state, power_resources},
};

} // namespace

extern "C" int acpi_device_setup_files(struct acpi_device *dev)
{
	// "_STR" is evaluated once and kept for "description".
	if (has_str(dev)) {
		struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
		if (ACPI_SUCCESS(acpi_evaluate_object(dev->handle, "_STR", nullptr, &buffer)))
			dev->pnp.str_obj = static_cast<union acpi_object *>(buffer.pointer);
	}
	for (const acpi_device_file &file : acpi_device_files) {
		if (!file.wanted(dev))
			continue;
		if (const int result = device_create_file(&dev->dev, file.attr))
			return result;
	}
	return 0;
}

extern "C" void acpi_device_remove_files(struct acpi_device *dev)
{
	// Files that were never made are not found: removing them is harmless.
	for (const acpi_device_file &file : acpi_device_files)
		device_remove_file(&dev->dev, file.attr);
	kfree(dev->pnp.str_obj);
	dev->pnp.str_obj = nullptr;
}
