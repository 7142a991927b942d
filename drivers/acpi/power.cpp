// ACPI power resources: shared power planes and clocks declared in the
// namespace with "_STA", "_ON" and "_OFF". Each is an ACPI device object of
// its own that counts the device states and wake-up set-ups needing it:
// it goes on with the first user and off with the last. A device's power
// state is derived from which of its "_PR0".."_PR3" lists are all on, and
// its lists are switched whole, in declared resource order.
//
// Lock order: acpi_device_lock (wake-up preparation) before a resource's
// resource_lock; power_resource_list_lock before resource_lock (resume).
// Each resource's count and methods are guarded by its own lock only; the
// devices' lists are walked without a lock (they change only while their
// device is made or removed).
#include "power_rules.h"

#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

struct acpi_power_resource {
	struct acpi_device device; // first: the record is freed through it
	struct list_head list_node; // in acpi_power_resource_list; power_resource_list_lock
	char *name;		    // the device's bus id
	u32 system_level;	    // deepest sleep state it must stay on in for wake-up
	u32 order;		    // declared resource order
	unsigned int ref_count;	    // resource_lock
	bool wakeup_enabled;	    // holds a reference for wake-up; resource_lock
	struct mutex resource_lock; // also around every "_ON" and "_OFF"
};

struct acpi_power_resource_entry {
	struct list_head node;
	struct acpi_power_resource *resource;
};

constinit DEFINE_MUTEX(power_resource_list_lock);
// Every resource, newest first; power_resource_list_lock.
constinit LIST_HEAD(acpi_power_resource_list);

struct acpi_power_resource *to_power_resource(struct acpi_device *device)
{
	return container_of(device, struct acpi_power_resource, device);
}

struct acpi_power_resource *acpi_power_get_context(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device || device->device_type != ACPI_BUS_TYPE_POWER)
		return nullptr;
	return to_power_resource(device);
}

int acpi_power_resources_list_add(acpi_handle handle, struct list_head *list)
{
	struct acpi_power_resource *resource = acpi_power_get_context(handle);
	if (!resource)
		return -EINVAL;
	auto *entry = static_cast<struct acpi_power_resource_entry *>(
		kzalloc(sizeof(struct acpi_power_resource_entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->resource = resource;
	// Sorted by order; equal orders keep the order of the package.
	struct list_head *before = list;
	struct acpi_power_resource_entry *e;
	list_for_each_entry(e, list, node) {
		if (acpi_power_rules::goes_before(resource->order, e->resource->order)) {
			before = &e->node;
			break;
		}
	}
	list_add_tail(&entry->node, before);
	return 0;
}

// Bit 0 of "_STA": on.
int acpi_power_get_state(acpi_handle handle, bool *on)
{
	unsigned long long sta = 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)))
		return -ENODEV;
	*on = sta & 1;
	return 0;
}

// Whether every resource of the list is on; stops at the first one off.
int acpi_power_get_list_state(struct list_head *list, bool *all_on)
{
	bool on = true;
	struct acpi_power_resource_entry *entry;
	list_for_each_entry(entry, list, node) {
		struct acpi_power_resource *resource = entry->resource;
		MutexGuard guard(resource->resource_lock);
		if (int result = acpi_power_get_state(resource->device.handle, &on))
			return result;
		if (!on)
			break;
	}
	*all_on = on;
	return 0;
}

// One reference more or less; the caller holds resource_lock.
int __acpi_power_on(struct acpi_power_resource *resource)
{
	if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_ON", nullptr, nullptr)))
		return -ENODEV;
	dev_dbg(&resource->device.dev, "Power resource [%s] turned on\n", resource->name);
	return 0;
}

int acpi_power_on_unlocked(struct acpi_power_resource *resource)
{
	lockdep_assert_held(&resource->resource_lock);
	if (resource->ref_count++ == 0) {
		if (int result = __acpi_power_on(resource)) {
			resource->ref_count--;
			return result;
		}
	}
	return 0;
}

int __acpi_power_off(struct acpi_power_resource *resource)
{
	if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_OFF", nullptr, nullptr)))
		return -ENODEV;
	dev_dbg(&resource->device.dev, "Power resource [%s] turned off\n", resource->name);
	return 0;
}

int acpi_power_off_unlocked(struct acpi_power_resource *resource)
{
	lockdep_assert_held(&resource->resource_lock);
	if (resource->ref_count == 0)
		return 0;
	if (--resource->ref_count == 0) {
		if (int result = __acpi_power_off(resource)) {
			resource->ref_count++;
			return result;
		}
	}
	return 0;
}

int resource_on(struct acpi_power_resource *resource)
{
	MutexGuard guard(resource->resource_lock);
	return acpi_power_on_unlocked(resource);
}

int resource_off(struct acpi_power_resource *resource)
{
	MutexGuard guard(resource->resource_lock);
	return acpi_power_off_unlocked(resource);
}

// Off in reverse order; a failure turns back on those already turned off
// and ends the walk.
int acpi_power_off_list(struct list_head *list)
{
	struct acpi_power_resource_entry *entry;
	list_for_each_entry_reverse(entry, list, node) {
		if (int result = resource_off(entry->resource)) {
			list_for_each_entry_continue(entry, list, node)
				resource_on(entry->resource);
			return result;
		}
	}
	return 0;
}

// On in order; a failure turns back off those already turned on.
int acpi_power_on_list(struct list_head *list)
{
	struct acpi_power_resource_entry *entry;
	list_for_each_entry(entry, list, node) {
		if (int result = resource_on(entry->resource)) {
			list_for_each_entry_continue_reverse(entry, list, node)
				resource_off(entry->resource);
			return result;
		}
	}
	return 0;
}

// The sysfs groups of devices with power resources: one directory per
// non-empty list, holding a link to each resource.
constexpr const char *power_group_names[] = {
	"power_resources_D0",
	"power_resources_D1",
	"power_resources_D2",
	"power_resources_D3hot",
};
constexpr const char *wakeup_group_name = "power_resources_wakeup";

struct attribute *power_group_attrs[] = {nullptr};

void acpi_power_hide_list(struct acpi_device *adev, struct list_head *resources, const char *group_name)
{
	if (list_empty(resources))
		return;
	struct acpi_power_resource_entry *entry;
	list_for_each_entry_reverse(entry, resources, node)
		sysfs_remove_link_from_group(&adev->dev.kobj, group_name, dev_name(&entry->resource->device.dev));
	const struct attribute_group group = {group_name, nullptr, power_group_attrs, nullptr};
	sysfs_remove_group(&adev->dev.kobj, &group);
}

void acpi_power_expose_list(struct acpi_device *adev, struct list_head *resources, const char *group_name)
{
	if (list_empty(resources))
		return;
	// A named group's directory is made from a static description.
	const struct attribute_group group = {group_name, nullptr, power_group_attrs, nullptr};
	if (sysfs_create_group(&adev->dev.kobj, &group))
		return;
	struct acpi_power_resource_entry *entry;
	list_for_each_entry(entry, resources, node) {
		struct acpi_device *res_dev = &entry->resource->device;
		if (sysfs_add_link_to_group(&adev->dev.kobj, group_name, &res_dev->dev.kobj,
					    dev_name(&res_dev->dev))) {
			acpi_power_hide_list(adev, resources, group_name);
			return;
		}
	}
}

// "resource_in_use": 1 while anything holds a reference.
ssize_t resource_in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_power_resource *resource = to_power_resource(to_acpi_device(dev));
	return sprintf(buf, "%u\n", resource->ref_count ? 1u : 0u);
}
DEVICE_ATTR(resource_in_use, 0444, resource_in_use_show, nullptr);

void acpi_power_sysfs_remove(struct acpi_device *device)
{
	device_remove_file(&device->dev, &dev_attr_resource_in_use);
}

void acpi_release_power_resource(struct device *dev)
{
	struct acpi_device *device = to_acpi_device(dev);
	struct acpi_power_resource *resource = to_power_resource(device);
	{
		MutexGuard guard(power_resource_list_lock);
		list_del(&resource->list_node);
	}
	acpi_free_pnp_ids(&device->pnp);
	kfree(resource);
}

// The "_DSW" or "_PSW" evaluation, with the wake-up data invalidated on
// failure; the caller holds acpi_device_lock.
void invalidate_wakeup(struct acpi_device *dev) { dev->wakeup.flags.valid = 0; }

} // namespace

extern "C" {

void acpi_power_resources_list_free(struct list_head *list)
{
	struct acpi_power_resource_entry *entry, *e;
	list_for_each_entry_safe(entry, e, list, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}

int acpi_extract_power_resources(union acpi_object *package, unsigned int start, struct list_head *list)
{
	if (!package || !list || package->type != ACPI_TYPE_PACKAGE)
		return -EINVAL;
	int err = 0;
	for (unsigned int i = start; i < package->package.count; i++) {
		union acpi_object *element = &package->package.elements[i];
		if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
			err = -ENODATA;
			break;
		}
		acpi_handle rhandle = element->reference.handle;
		if (!rhandle) {
			err = -ENODEV;
			break;
		}
		err = acpi_add_power_resource(rhandle);
		if (err)
			break;
		err = acpi_power_resources_list_add(rhandle, list);
		if (err)
			break;
	}
	if (err)
		acpi_power_resources_list_free(list);
	return err;
}

int acpi_power_get_inferred_state(struct acpi_device *device, int *state)
{
	if (!device || !state)
		return -EINVAL;
	const acpi_power_rules::InferredState r = acpi_power_rules::inferred_state([device](int s) {
		struct list_head *list = &device->power.states[s].resources;
		if (list_empty(list))
			return acpi_power_rules::ListState{0, true, false};
		bool all_on = false;
		const int error = acpi_power_get_list_state(list, &all_on);
		return acpi_power_rules::ListState{error, false, all_on};
	});
	if (r.error)
		return r.error;
	*state = r.state;
	return 0;
}

int acpi_power_on_resources(struct acpi_device *device, int state)
{
	if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_HOT)
		return -EINVAL;
	return acpi_power_on_list(&device->power.states[state].resources);
}

int acpi_power_transition(struct acpi_device *device, int state)
{
	if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (device->power.state == state || !device->flags.power_manageable)
		return 0;
	if (device->power.state < ACPI_STATE_D0 || device->power.state > ACPI_STATE_D3_COLD)
		return -ENODEV;
	// The new state's resources are referenced before the old state's
	// are released, so that a shared one never drops in between.
	if (state < ACPI_STATE_D3_COLD) {
		if (int result = acpi_power_on_list(&device->power.states[state].resources)) {
			device->power.state = ACPI_STATE_UNKNOWN;
			return result;
		}
	}
	if (device->power.state < ACPI_STATE_D3_COLD)
		acpi_power_off_list(&device->power.states[device->power.state].resources);
	device->power.state = state;
	return 0;
}

int acpi_power_wakeup_list_init(struct list_head *list, int *system_level_p)
{
	int system_level = 5;
	struct acpi_power_resource_entry *entry;
	list_for_each_entry(entry, list, node) {
		struct acpi_power_resource *resource = entry->resource;
		MutexGuard guard(resource->resource_lock);
		bool on = false;
		if (int result = acpi_power_get_state(resource->device.handle, &on))
			return result;
		// Already on: it counts as used for wake-up.
		if (on) {
			resource->ref_count++;
			resource->wakeup_enabled = true;
		}
		if (system_level > static_cast<int>(resource->system_level))
			system_level = static_cast<int>(resource->system_level);
	}
	if (system_level_p)
		*system_level_p = system_level;
	return 0;
}

int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state)
{
	union acpi_object in_arg[3];
	in_arg[0].integer = {ACPI_TYPE_INTEGER, static_cast<u64>(enable)};
	in_arg[1].integer = {ACPI_TYPE_INTEGER, static_cast<u64>(sleep_state)};
	in_arg[2].integer = {ACPI_TYPE_INTEGER, static_cast<u64>(dev_state)};
	struct acpi_object_list arg_list = {3, in_arg};

	acpi_status status = acpi_evaluate_object(dev->handle, "_DSW", &arg_list, nullptr);
	if (ACPI_SUCCESS(status))
		return 0;
	if (status != AE_NOT_FOUND) {
		pr_err("ACPI: _DSW execution failed\n");
		invalidate_wakeup(dev);
		return -ENODEV;
	}
	arg_list.count = 1;
	status = acpi_evaluate_object(dev->handle, "_PSW", &arg_list, nullptr);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
		pr_err("ACPI: _PSW execution failed\n");
		invalidate_wakeup(dev);
		return -ENODEV;
	}
	return 0;
}

int acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state)
{
	if (!dev)
		return -EINVAL;
	MutexGuard guard(acpi_device_lock);
	if (!dev->wakeup.flags.valid)
		return -EINVAL;
	if (dev->wakeup.prepare_count++)
		return 0;
	struct acpi_power_resource_entry *entry;
	list_for_each_entry(entry, &dev->wakeup.resources, node) {
		struct acpi_power_resource *resource = entry->resource;
		MutexGuard res_guard(resource->resource_lock);
		if (resource->wakeup_enabled)
			continue;
		if (int err = acpi_power_on_unlocked(resource)) {
			dev_err(&dev->dev, "Cannot turn wakeup power resources on\n");
			invalidate_wakeup(dev);
			return err;
		}
		resource->wakeup_enabled = true;
	}
	// The device may go to any state afterwards.
	const int err = acpi_device_sleep_wake(dev, 1, sleep_state, ACPI_STATE_D3_HOT);
	if (err)
		dev->wakeup.prepare_count = 0;
	return err;
}

int acpi_disable_wakeup_device_power(struct acpi_device *dev)
{
	if (!dev)
		return -EINVAL;
	MutexGuard guard(acpi_device_lock);
	if (!dev->wakeup.flags.valid)
		return -EINVAL;
	// A call without a matching enable sets the count to 0 and goes on:
	// it also serves to put the device's wake-up into a known state.
	if (--dev->wakeup.prepare_count > 0)
		return 0;
	if (dev->wakeup.prepare_count < 0)
		dev->wakeup.prepare_count = 0;
	if (int err = acpi_device_sleep_wake(dev, 0, 0, 0))
		return err;
	struct acpi_power_resource_entry *entry;
	list_for_each_entry(entry, &dev->wakeup.resources, node) {
		struct acpi_power_resource *resource = entry->resource;
		MutexGuard res_guard(resource->resource_lock);
		if (!resource->wakeup_enabled)
			continue;
		if (int err = acpi_power_off_unlocked(resource)) {
			dev_err(&dev->dev, "Cannot turn wakeup power resources off\n");
			invalidate_wakeup(dev);
			return err;
		}
		resource->wakeup_enabled = false;
	}
	return 0;
}

void acpi_power_add_remove_device(struct acpi_device *adev, bool add)
{
	if (!adev || !adev->power.flags.power_resources)
		return;
	if (adev->wakeup.flags.valid) {
		if (add)
			acpi_power_expose_list(adev, &adev->wakeup.resources, wakeup_group_name);
		else
			acpi_power_hide_list(adev, &adev->wakeup.resources, wakeup_group_name);
	}
	for (int state = ACPI_STATE_D0; state <= ACPI_STATE_D3_HOT; state++) {
		struct list_head *resources = &adev->power.states[state].resources;
		if (add)
			acpi_power_expose_list(adev, resources, power_group_names[state]);
		else
			acpi_power_hide_list(adev, resources, power_group_names[state]);
	}
}

int acpi_add_power_resource(acpi_handle handle)
{
	struct acpi_device *existing = nullptr;
	acpi_bus_get_device(handle, &existing);
	if (existing)
		return 0;

	auto *resource = static_cast<struct acpi_power_resource *>(kzalloc(sizeof(struct acpi_power_resource), GFP_KERNEL));
	if (!resource)
		return -ENOMEM;
	struct acpi_device *device = &resource->device;
	acpi_init_device_object(device, handle, ACPI_BUS_TYPE_POWER,
				ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
					ACPI_STA_DEVICE_FUNCTIONING);
	mutex_init(&resource->resource_lock);
	INIT_LIST_HEAD(&resource->list_node);
	resource->name = device->pnp.bus_id;
	strcpy(acpi_device_name(device), "Power Resource");
	strcpy(acpi_device_class(device), "power_resource");
	device->power.state = ACPI_STATE_UNKNOWN;

	// Not yet in the device model: a failure frees by hand.
	auto fail = [&](int error) {
		acpi_free_pnp_ids(&device->pnp);
		kfree(resource);
		return error;
	};
	union acpi_object object;
	struct acpi_buffer buffer = {sizeof(object), &object};
	if (ACPI_FAILURE(acpi_evaluate_object(handle, nullptr, nullptr, &buffer)) || object.type != ACPI_TYPE_POWER)
		return fail(-ENODEV);
	resource->system_level = object.power_resource.system_level;
	resource->order = object.power_resource.resource_order;

	bool on = false;
	if (acpi_power_get_state(handle, &on))
		return fail(-ENODEV);
	pr_info("ACPI: %s [%s] (%s)\n", acpi_device_name(device), device->pnp.bus_id, on ? "on" : "off");

	device->flags.match_driver = true;
	if (int result = acpi_device_add(device, acpi_release_power_resource)) {
		// The release operation takes the record off the list, which
		// it is not on yet: an empty list head deletes safely.
		acpi_release_power_resource(&device->dev);
		return result;
	}
	if (!device_create_file(&device->dev, &dev_attr_resource_in_use))
		device->remove = acpi_power_sysfs_remove;
	{
		MutexGuard guard(power_resource_list_lock);
		list_add(&resource->list_node, &acpi_power_resource_list);
	}
	acpi_device_add_finalize(device);
	return 0;
}

void acpi_resume_power_resources(void)
{
	MutexGuard guard(power_resource_list_lock);
	struct acpi_power_resource *resource;
	list_for_each_entry(resource, &acpi_power_resource_list, list_node) {
		MutexGuard res_guard(resource->resource_lock);
		bool on = false;
		if (acpi_power_get_state(resource->device.handle, &on))
			continue;
		if (!on && resource->ref_count) {
			dev_info(&resource->device.dev, "Turning ON\n");
			__acpi_power_on(resource);
		} else if (on && !resource->ref_count) {
			dev_info(&resource->device.dev, "Turning OFF\n");
			__acpi_power_off(resource);
		}
	}
}

} // extern "C"
