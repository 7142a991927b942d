// ACPI device objects and the namespace scan: an object for every
// present device, processor, thermal zone and power resource of the
// namespace (and for the fixed buttons), registered on the bus "acpi";
// the scan handlers that claim objects by identifier, their hot-plug
// profiles, ACPI drivers, bus and device checks, and the eject that takes
// an object's physical devices offline, detaches its handler and has the
// firmware remove it. Objects of deleted nodes are deleted on
// "kacpi_hotplug".
//
// Lock order: the device-hotplug lock, acpi_scan_lock, an object's
// physical_node_lock; acpi_hp_context_lock is taken alone, briefly.
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include "internal.h"
#include "scan_rules.h"

extern "C" {
// Eject even when physical devices refuse to go offline.
bool acpi_force_hot_remove;
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
}

namespace {

// Serialises scanning, trimming, hot-plug and the profiles' switches.
DEFINE_MUTEX(acpi_scan_lock);
// Registered handlers in order of registration, under acpi_scan_lock.
LIST_HEAD(acpi_scan_handlers_list);

bool acpi_scan_handler_matching(struct acpi_scan_handler *handler, const char *idstr,
				const struct acpi_device_id **matchid)
{
	if (handler->match)
		return handler->match(idstr, matchid);
	for (const struct acpi_device_id *devid = handler->ids; devid->id[0]; devid++)
		if (!strcmp(devid->id, idstr)) {
			if (matchid)
				*matchid = devid;
			return true;
		}
	return false;
}

} // namespace

extern "C" int acpi_scan_add_handler(struct acpi_scan_handler *handler)
{
	if (!handler)
		return -EINVAL;
	MutexGuard guard(acpi_scan_lock);
	list_add_tail(&handler->list_node, &acpi_scan_handlers_list);
	return 0;
}

extern "C" int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name)
{
	if (int error = acpi_scan_add_handler(handler))
		return error;
	acpi_sysfs_add_hotplug_profile(&handler->hotplug, hotplug_profile_name);
	return 0;
}

namespace {

struct acpi_scan_handler *acpi_scan_match_handler_locked(const char *idstr, const struct acpi_device_id **matchid)
{
	lockdep_assert_held(&acpi_scan_lock);
	struct acpi_scan_handler *handler;
	list_for_each_entry(handler, &acpi_scan_handlers_list, list_node)
		if (acpi_scan_handler_matching(handler, idstr, matchid))
			return handler;
	return nullptr;
}

} // namespace

extern "C" struct acpi_scan_handler *acpi_scan_match_handler(const char *idstr,
							      const struct acpi_device_id **matchid)
{
	MutexGuard guard(acpi_scan_lock);
	return acpi_scan_match_handler_locked(idstr, matchid);
}

extern "C" void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val)
{
	MutexGuard guard(acpi_scan_lock);
	if (hotplug->enabled != val)
		hotplug->enabled = val;
}

extern "C" {
// Guards every object's `hp` pointer.
constinit DEFINE_MUTEX(acpi_hp_context_lock);
}

extern "C" void acpi_scan_lock_acquire(void)
{
	// Returns holding acpi_scan_lock for acpi_scan_lock_release: the
	// exported pair behind AcpiScanLockGuard, which callers use.
	mutex_lock(&acpi_scan_lock);
}
EXPORT_SYMBOL_GPL(acpi_scan_lock_acquire);

extern "C" void acpi_scan_lock_release(void) { mutex_unlock(&acpi_scan_lock); }
EXPORT_SYMBOL_GPL(acpi_scan_lock_release);

extern "C" void acpi_lock_hp_context(void)
{
	// An exported pair for modules: returns holding acpi_hp_context_lock
	// for acpi_unlock_hp_context; the tree's own code takes it through
	// MutexGuard.
	mutex_lock(&acpi_hp_context_lock);
}
EXPORT_SYMBOL_GPL(acpi_lock_hp_context);

extern "C" void acpi_unlock_hp_context(void) { mutex_unlock(&acpi_hp_context_lock); }
EXPORT_SYMBOL_GPL(acpi_unlock_hp_context);

extern "C" void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
					   int (*notify)(struct acpi_device *, u32),
					   void (*uevent)(struct acpi_device *, u32))
{
	MutexGuard guard(acpi_hp_context_lock);
	hp->self = adev;
	hp->notify = notify;
	hp->uevent = uevent;
	hp->fixup = nullptr;
	adev->hp = hp;
}
EXPORT_SYMBOL_GPL(acpi_initialize_hp_context);


// ---------------------------------------------------------------------
// Device objects: creation, registration, deletion and ACPI drivers.
// ---------------------------------------------------------------------

extern "C" {
char acpi_invalid_handle_mark;
// The object of the namespace root.
struct acpi_device *acpi_root;
// Every object with a valid "_PRW", under acpi_device_lock.
constinit LIST_HEAD(acpi_wakeup_device_list);
// Guards the child lists, the wake-up list and the bus-id list.
constinit DEFINE_MUTEX(acpi_device_lock);
}

namespace {

// One record per distinct first identifier, under acpi_device_lock.
constinit LIST_HEAD(acpi_bus_id_list);
// Objects whose nodes were deleted, waiting for the deletion work.
constinit LIST_HEAD(acpi_device_del_list);
constinit DEFINE_MUTEX(acpi_device_del_lock);

// FADT feature flags read here.
constexpr u32 fadt_power_button = 1u << 4;  // the power button is a control method device
constexpr u32 fadt_sleep_button = 1u << 5;  // the sleep button is a control method device
constexpr u32 fadt_hw_reduced = 1u << 20;   // no fixed hardware at all

void acpi_add_id(struct acpi_device_pnp *pnp, const char *dev_id)
{
	auto *id = static_cast<struct acpi_hardware_id *>(kmalloc(sizeof(struct acpi_hardware_id), GFP_KERNEL));
	if (!id)
		return;
	id->id = kstrdup(dev_id, GFP_KERNEL);
	if (!id->id) {
		kfree(id);
		return;
	}
	list_add_tail(&id->list, &pnp->ids);
	pnp->type.hardware_id = 1;
}

// Whether handle or its parent is an ATA bay: it has "_EJ0" and one of
// the ATA methods.
bool acpi_ata_methods(acpi_handle handle)
{
	return acpi_has_method(handle, "_GTF") || acpi_has_method(handle, "_GTM") ||
	       acpi_has_method(handle, "_STM") || acpi_has_method(handle, "_SDD");
}

} // namespace

extern "C" bool acpi_bay_match(acpi_handle handle)
{
	if (!handle || !acpi_has_method(handle, "_EJ0"))
		return false;
	if (acpi_ata_methods(handle))
		return true;
	acpi_handle parent;
	if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
		return false;
	return acpi_ata_methods(parent);
}

extern "C" bool acpi_dock_match(acpi_handle handle) { return handle && acpi_has_method(handle, "_DCK"); }

namespace {

bool acpi_ibm_smbus_match(acpi_handle handle)
{
	if (!dmi_name_in_vendors("IBM"))
		return false;
	char name[ACPI_NAME_SIZE + 1] = {};
	struct acpi_buffer path = {sizeof(name), name};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &path)) || strcmp("SMBS", name))
		return false;
	return acpi_has_method(handle, "SBI") && acpi_has_method(handle, "SBR") && acpi_has_method(handle, "SBW");
}

bool acpi_is_system_bus(acpi_handle handle)
{
	acpi_handle tmp;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB", &tmp)) && tmp == handle)
		return true;
	return ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_TZ", &tmp)) && tmp == handle;
}

void acpi_set_pnp_ids(acpi_handle handle, struct acpi_device_pnp *pnp, int device_type)
{
	switch (device_type) {
	case ACPI_BUS_TYPE_DEVICE: {
		if (handle == ACPI_ROOT_OBJECT) {
			acpi_add_id(pnp, "VRNSYSTM");
			break;
		}
		struct acpi_device_info *info = nullptr;
		if (ACPI_FAILURE(acpi_get_object_info(handle, &info)) || !info) {
			printk(KERN_ERR "ACPI: %s: Error reading device info\n", "acpi_set_pnp_ids");
			return;
		}
		if (info->valid & ACPI_VALID_HID) {
			acpi_add_id(pnp, info->hardware_id.string);
			pnp->type.platform_id = 1;
		}
		if (info->valid & ACPI_VALID_CID)
			for (u32 i = 0; i < info->compatible_id_list.count; i++)
				acpi_add_id(pnp, info->compatible_id_list.ids[i].string);
		if (info->valid & ACPI_VALID_ADR) {
			pnp->bus_address = info->address;
			pnp->type.bus_address = 1;
		}
		if (info->valid & ACPI_VALID_UID)
			pnp->unique_id = kstrdup(info->unique_id.string, GFP_KERNEL);
		kfree(info);
		// At most one id of this system's own, the first that applies.
		if (acpi_is_video_device(handle))
			acpi_add_id(pnp, "VRNVIDEO");
		else if (acpi_bay_match(handle))
			acpi_add_id(pnp, "VRNIOBAY");
		else if (acpi_dock_match(handle))
			acpi_add_id(pnp, "VRNDOCK");
		else if (acpi_ibm_smbus_match(handle))
			acpi_add_id(pnp, "SMBUSIBM");
		else if (list_empty(&pnp->ids) && acpi_is_system_bus(handle)) {
			acpi_add_id(pnp, "VRNSYBUS");
			strlcpy(pnp->device_name, "System Bus", sizeof(pnp->device_name));
			strlcpy(pnp->device_class, "system_bus", sizeof(pnp->device_class));
		}
		break;
	}
	case ACPI_BUS_TYPE_POWER:
		acpi_add_id(pnp, "VRNPOWER");
		break;
	case ACPI_BUS_TYPE_PROCESSOR:
		acpi_add_id(pnp, "VRNCPU");
		break;
	case ACPI_BUS_TYPE_THERMAL:
		acpi_add_id(pnp, "VRNTHERM");
		break;
	case ACPI_BUS_TYPE_POWER_BUTTON:
		acpi_add_id(pnp, "VRNPWRBN");
		break;
	case ACPI_BUS_TYPE_SLEEP_BUTTON:
		acpi_add_id(pnp, "VRNSLPBN");
		break;
	default:
		break;
	}
}

// The nearest ancestor of handle with a device object; the root object
// for a failed walk; none above the root.
struct acpi_device *acpi_bus_get_parent(acpi_handle handle)
{
	if (!handle)
		return acpi_root;
	acpi_handle cur = handle;
	for (;;) {
		acpi_handle parent;
		const acpi_status status = acpi_get_parent(cur, &parent);
		if (status == AE_NULL_ENTRY)
			return nullptr;
		if (ACPI_FAILURE(status))
			return acpi_root;
		struct acpi_device *device = nullptr;
		if (!acpi_bus_get_device(parent, &device) && device)
			return device;
		cur = parent;
	}
}

} // namespace

extern "C" void acpi_free_pnp_ids(struct acpi_device_pnp *pnp)
{
	struct acpi_hardware_id *id, *tmp;
	list_for_each_entry_safe(id, tmp, &pnp->ids, list) {
		kfree(id->id);
		kfree(id);
	}
	kfree(pnp->unique_id);
	pnp->unique_id = nullptr;
}
EXPORT_SYMBOL_GPL(acpi_free_pnp_ids);

extern "C" void acpi_init_device_object(struct acpi_device *device, acpi_handle handle, int type,
					unsigned long long sta)
{
	INIT_LIST_HEAD(&device->pnp.ids);
	INIT_LIST_HEAD(&device->children);
	INIT_LIST_HEAD(&device->node);
	INIT_LIST_HEAD(&device->wakeup_list);
	INIT_LIST_HEAD(&device->del_list);
	INIT_LIST_HEAD(&device->wakeup.resources);
	for (auto &state : device->power.states)
		INIT_LIST_HEAD(&state.resources);
	INIT_LIST_HEAD(&device->physical_node_list);
	mutex_init(&device->physical_node_lock);
	device->device_type = type;
	device->handle = handle;
	device->parent = acpi_bus_get_parent(handle);
	const u32 bits = static_cast<u32>(sta);
	memcpy(&device->status, &bits, sizeof(bits));
	// The bus id: "ACPI" for the root, the fixed buttons' own, else the
	// node's name less its trailing '_'.
	if (!device->parent) {
		strlcpy(device->pnp.bus_id, "ACPI", sizeof(device->pnp.bus_id));
	} else if (type == ACPI_BUS_TYPE_POWER_BUTTON) {
		strlcpy(device->pnp.bus_id, "PWRF", sizeof(device->pnp.bus_id));
	} else if (type == ACPI_BUS_TYPE_SLEEP_BUTTON) {
		strlcpy(device->pnp.bus_id, "SLPF", sizeof(device->pnp.bus_id));
	} else if (handle) {
		char name[ACPI_NAME_SIZE + 1] = {};
		struct acpi_buffer buffer = {sizeof(name), name};
		if (ACPI_SUCCESS(acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer)))
			acpi_scan_rules::bus_id_from_name(name, device->pnp.bus_id);
	}
	acpi_set_pnp_ids(handle, &device->pnp, type);
	if (handle) {
		device->flags.dynamic_status = acpi_has_method(handle, "_STA");
		device->flags.removable = acpi_has_method(handle, "_RMV");
		device->flags.ejectable = acpi_has_method(handle, "_EJD") || acpi_has_method(handle, "_EJ0");
	}
	device->flags.match_driver = false;
	device->flags.initialized = true;
	device->flags.visited = false;
	device_initialize(&device->dev);
	// Held back until the object is complete (acpi_device_add_finalize).
	device->dev.kobj.uevent_suppress = 1;
}
EXPORT_SYMBOL_GPL(acpi_init_device_object);

namespace {

// A package result of a method of handle, kit-allocated (kfree), or null.
union acpi_object *evaluate_package(acpi_handle handle, const char *method)
{
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_evaluate_object(handle, method, nullptr, &buffer)))
		return nullptr;
	auto *obj = static_cast<union acpi_object *>(buffer.pointer);
	if (obj && obj->type != ACPI_TYPE_PACKAGE) {
		kfree(obj);
		return nullptr;
	}
	return obj;
}

void acpi_bus_get_power_flags(struct acpi_device *device)
{
	static constexpr const char *pr_names[] = {"_PR0", "_PR1", "_PR2", "_PR3"};
	static constexpr const char *ps_names[] = {"_PS0", "_PS1", "_PS2", "_PS3"};
	acpi_handle handle = device->handle;
	if (!acpi_has_method(handle, "_PS0") && !acpi_has_method(handle, "_PR0"))
		return;
	device->flags.power_manageable = 1;
	device->power.flags.explicit_get = acpi_has_method(handle, "_PSC");
	device->power.flags.inrush_current = acpi_has_method(handle, "_IRC");
	device->power.flags.dsw_present = acpi_has_method(handle, "_DSW");
	for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++) {
		struct acpi_device_power_state *ps = &device->power.states[i];
		if (union acpi_object *package = evaluate_package(handle, pr_names[i])) {
			if (package->package.count &&
			    !acpi_extract_power_resources(package, 0, &ps->resources) && !list_empty(&ps->resources))
				device->power.flags.power_resources = 1;
			kfree(package);
		}
		if (acpi_has_method(handle, ps_names[i]))
			ps->flags.explicit_set = 1;
		// D3hot needs "_PR3": a "_PS3" alone leads to D3cold.
		if (!list_empty(&ps->resources) || (ps->flags.explicit_set && i < ACPI_STATE_D3_HOT)) {
			ps->flags.valid = 1;
			ps->flags.os_accessible = 1;
		}
		ps->power = -1;
		ps->latency = -1;
	}
	device->power.states[ACPI_STATE_D0].flags.valid = 1;
	device->power.states[ACPI_STATE_D0].power = 100;
	struct acpi_device_power_state *d3cold = &device->power.states[ACPI_STATE_D3_COLD];
	d3cold->flags.valid = 1;
	d3cold->power = 0;
	if (device->power.states[ACPI_STATE_D3_HOT].flags.explicit_set)
		d3cold->flags.explicit_set = 1;
	if (device->power.states[ACPI_STATE_D3_HOT].flags.explicit_set || device->power.flags.power_resources)
		d3cold->flags.os_accessible = 1;
	if (acpi_bus_init_power(device))
		device->flags.power_manageable = 0;
}

// Reads "_PRW" into device->wakeup: 0, or -ENODATA for a malformed
// package (and the error of the power resources').
int acpi_bus_extract_wakeup_device_power_package(struct acpi_device *device)
{
	struct acpi_device_wakeup *wakeup = &device->wakeup;
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	const acpi_status status = acpi_evaluate_object(device->handle, "_PRW", nullptr, &buffer);
	if (ACPI_FAILURE(status)) {
		printk(KERN_ERR "ACPI Exception: %s, %s\n", acpi_format_exception(status), "Evaluating _PRW");
		return -ENODEV;
	}
	auto *package = static_cast<union acpi_object *>(buffer.pointer);
	int err = -ENODATA;
	do {
		if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 2)
			break;
		union acpi_object *element = &package->package.elements[0];
		if (element->type == ACPI_TYPE_PACKAGE) {
			if (element->package.count < 2)
				break;
			union acpi_object *ref = &element->package.elements[0];
			union acpi_object *gpe = &element->package.elements[1];
			if (ref->type != ACPI_TYPE_LOCAL_REFERENCE || gpe->type != ACPI_TYPE_INTEGER)
				break;
			wakeup->gpe_device = ref->reference.handle;
			wakeup->gpe_number = gpe->integer.value;
		} else if (element->type == ACPI_TYPE_INTEGER) {
			wakeup->gpe_device = nullptr;
			wakeup->gpe_number = element->integer.value;
		} else {
			break;
		}
		element = &package->package.elements[1];
		if (element->type != ACPI_TYPE_INTEGER)
			break;
		wakeup->sleep_state = element->integer.value;
		err = acpi_extract_power_resources(package, 2, &wakeup->resources);
		if (err)
			break;
		if (!list_empty(&wakeup->resources)) {
			int sleep_state;
			err = acpi_power_wakeup_list_init(&wakeup->resources, &sleep_state);
			if (err) {
				acpi_handle_printk(KERN_WARNING, device->handle,
						   "Retrieving current states of wakeup power resources failed\n");
				acpi_power_resources_list_free(&wakeup->resources);
				break;
			}
			if (sleep_state < static_cast<int>(wakeup->sleep_state)) {
				acpi_handle_printk(KERN_WARNING, device->handle,
						   "Overriding _PRW sleep state (S%d) by S%d from power resources\n",
						   static_cast<int>(wakeup->sleep_state), sleep_state);
				wakeup->sleep_state = static_cast<u64>(sleep_state);
			}
		}
	} while (false);
	kfree(package);
	return err;
}

void acpi_wakeup_gpe_init(struct acpi_device *device)
{
	static constexpr struct acpi_device_id button_device_ids[] = {
		{"PNP0C0C", 0}, // the power button
		{"PNP0C0D", 0}, // the lid
		{"PNP0C0E", 0}, // the sleep button
		{"", 0},
	};
	struct acpi_device_wakeup *wakeup = &device->wakeup;
	wakeup->flags.notifier_present = 0;
	const struct acpi_device_id *id = __acpi_match_device(device, button_device_ids);
	if (id) {
		wakeup->flags.run_wake = 1;
		// The lid and the sleep button cannot wake from soft-off.
		if (id != &button_device_ids[0] && wakeup->sleep_state == 5)
			wakeup->sleep_state = 4;
		acpi_mark_gpe_for_wake(wakeup->gpe_device, static_cast<u32>(wakeup->gpe_number));
		device_set_wakeup_capable(&device->dev, true);
		return;
	}
	acpi_setup_gpe_for_wake(device->handle, wakeup->gpe_device, static_cast<u32>(wakeup->gpe_number));
	acpi_event_status event_status;
	if (ACPI_SUCCESS(acpi_get_gpe_status(wakeup->gpe_device, static_cast<u32>(wakeup->gpe_number), &event_status)) &&
	    (event_status & ACPI_EVENT_FLAG_HAS_HANDLER))
		wakeup->flags.run_wake = 1;
}

void acpi_bus_get_wakeup_device_flags(struct acpi_device *device)
{
	if (!acpi_has_method(device->handle, "_PRW"))
		return;
	if (const int err = acpi_bus_extract_wakeup_device_power_package(device)) {
		acpi_handle_printk(KERN_ERR, device->handle, "_PRW evaluation error: %d\n", err);
		return;
	}
	device->wakeup.flags.valid = 1;
	device->wakeup.prepare_count = 0;
	acpi_wakeup_gpe_init(device);
	// Devices and GPEs start in step: wake-up off in the firmware.
	acpi_device_sleep_wake(device, 0, 0, 0);
}

void acpi_device_release(struct device *dev)
{
	struct acpi_device *device = to_acpi_device(dev);
	acpi_free_pnp_ids(&device->pnp);
	if (device->wakeup.flags.valid)
		acpi_power_resources_list_free(&device->wakeup.resources);
	if (device->power.flags.power_resources)
		for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++)
			acpi_power_resources_list_free(&device->power.states[i].resources);
	kfree(device);
}

} // namespace

extern "C" void acpi_device_add_finalize(struct acpi_device *device)
{
	device->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&device->dev.kobj, KOBJ_ADD);
}
EXPORT_SYMBOL_GPL(acpi_device_add_finalize);

extern "C" int acpi_device_add(struct acpi_device *device, void (*release)(struct device *))
{
	if (!acpi_device_bus.p)
		return -ENODEV; // the bus "acpi" is not registered (ACPI is off)
	if (device->handle) {
		if (ACPI_FAILURE(acpi_attach_data(device->handle, acpi_scan_drop_device, device))) {
			acpi_handle_printk(KERN_ERR, device->handle, "Unable to attach device data\n");
			return -ENODEV;
		}
	}
	INIT_LIST_HEAD(&device->children);
	INIT_LIST_HEAD(&device->node);
	INIT_LIST_HEAD(&device->wakeup_list);
	INIT_LIST_HEAD(&device->physical_node_list);
	INIT_LIST_HEAD(&device->del_list);
	mutex_init(&device->physical_node_lock);
	auto *new_bus_id = static_cast<struct acpi_device_bus_id *>(kzalloc(sizeof(struct acpi_device_bus_id), GFP_KERNEL));
	if (!new_bus_id) {
		printk(KERN_ERR "ACPI: Memory allocation error\n");
		if (device->handle)
			acpi_detach_data(device->handle, acpi_scan_drop_device);
		return -ENOMEM;
	}
	{
		MutexGuard guard(acpi_device_lock);
		// A record keeps as much of the identifier as it holds: a longer
		// one is counted by that shortened form, so that two objects never
		// get the same name.
		char hid[sizeof(new_bus_id->bus_id)];
		strlcpy(hid, acpi_device_hid(device), sizeof(hid));
		struct acpi_device_bus_id *found = nullptr, *acpi_device_bus_id;
		list_for_each_entry(acpi_device_bus_id, &acpi_bus_id_list, node)
			if (!strcmp(acpi_device_bus_id->bus_id, hid)) {
				acpi_device_bus_id->instance_no++;
				found = acpi_device_bus_id;
				break;
			}
		if (found) {
			kfree(new_bus_id);
		} else {
			found = new_bus_id;
			strlcpy(found->bus_id, hid, sizeof(found->bus_id));
			found->instance_no = 0;
			list_add_tail(&found->node, &acpi_bus_id_list);
		}
		(void)dev_set_name(&device->dev, "%s:%02x", found->bus_id, found->instance_no);
		if (device->parent)
			list_add_tail(&device->node, &device->parent->children);
		if (device->wakeup.flags.valid)
			list_add_tail(&device->wakeup_list, &acpi_wakeup_device_list);
	}
	device->dev.parent = device->parent ? &device->parent->dev : nullptr;
	device->dev.bus = &acpi_device_bus;
	device->dev.release = release;
	if (const int result = device_add(&device->dev)) {
		dev_err(&device->dev, "Error registering device\n");
		{
			MutexGuard guard(acpi_device_lock);
			if (device->parent)
				list_del(&device->node);
			list_del(&device->wakeup_list);
		}
		if (device->handle)
			acpi_detach_data(device->handle, acpi_scan_drop_device);
		return result;
	}
	if (acpi_device_setup_files(device))
		printk(KERN_ERR "ACPI: Error creating sysfs interface for device %s\n", dev_name(&device->dev));
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_device_add);

extern "C" int acpi_add_single_object(struct acpi_device **child, acpi_handle handle, int type,
				      unsigned long long sta)
{
	auto *device = static_cast<struct acpi_device *>(kzalloc(sizeof(struct acpi_device), GFP_KERNEL));
	if (!device) {
		printk(KERN_ERR "ACPI: Memory allocation error\n");
		return -ENOMEM;
	}
	acpi_init_device_object(device, handle, type, sta);
	if (handle) {
		acpi_bus_get_power_flags(device);
		acpi_bus_get_wakeup_device_flags(device);
	}
	if (const int result = acpi_device_add(device, acpi_device_release)) {
		// The release frees what the object holds.
		put_device(&device->dev);
		return result;
	}
	acpi_power_add_remove_device(device, true);
	acpi_device_add_finalize(device);
	*child = device;
	return 0;
}

extern "C" void acpi_device_del(struct acpi_device *device)
{
	{
		MutexGuard guard(acpi_device_lock);
		if (device->parent)
			list_del_init(&device->node);
		list_del_init(&device->wakeup_list);
	}
	acpi_power_add_remove_device(device, false);
	acpi_device_remove_files(device);
	if (device->remove)
		device->remove(device);
	device_del(&device->dev);
}
EXPORT_SYMBOL_GPL(acpi_device_del);

namespace {

void acpi_device_del_work_fn(struct work_struct *)
{
	// Objects whose nodes went, one at a time.
	for (;;) {
		struct acpi_device *adev;
		{
			MutexGuard guard(acpi_device_del_lock);
			if (list_empty(&acpi_device_del_list))
				break;
			adev = list_first_entry(&acpi_device_del_list, struct acpi_device, del_list);
			list_del(&adev->del_list);
		}
		acpi_device_del(adev);
		// The power resources it still holds are let go.
		acpi_power_transition(adev, ACPI_STATE_D3_COLD);
		// The reference held for the node.
		put_device(&adev->dev);
	}
}

constinit DECLARE_WORK(acpi_device_del_work, acpi_device_del_work_fn);

} // namespace

extern "C" void acpi_scan_drop_device(acpi_handle, void *context)
{
	auto *adev = static_cast<struct acpi_device *>(context);
	MutexGuard guard(acpi_device_del_lock);
	// The deletion runs on "kacpi_hotplug", after any hot-plug work
	// queued before it and never beside one.
	if (list_empty(&acpi_device_del_list))
		acpi_queue_hotplug_work(&acpi_device_del_work);
	list_add_tail(&adev->del_list, &acpi_device_del_list);
	adev->handle = ACPI_INVALID_HANDLE;
}

namespace {

void get_acpi_device(void *dev)
{
	if (dev)
		get_device(&static_cast<struct acpi_device *>(dev)->dev);
}

} // namespace

extern "C" struct acpi_device *acpi_bus_get_acpi_device(acpi_handle handle)
{
	void *data = nullptr;
	if (!handle || handle == ACPI_INVALID_HANDLE)
		return nullptr;
	if (ACPI_SUCCESS(acpi_get_data_full(handle, acpi_scan_drop_device, &data, get_acpi_device)) && data)
		return static_cast<struct acpi_device *>(data);
	// Objects the in-kernel tests attach by hand.
	struct acpi_device *adev = nullptr;
	if (!acpi_bus_get_device(handle, &adev) && adev) {
		get_device(&adev->dev);
		return adev;
	}
	return nullptr;
}

extern "C" void acpi_bus_put_acpi_device(struct acpi_device *adev) { put_device(&adev->dev); }

extern "C" const struct acpi_device_id *__acpi_match_device(struct acpi_device *device,
							     const struct acpi_device_id *ids)
{
	if (!device || !ids || !device->status.present)
		return nullptr;
	for (const struct acpi_device_id *id = ids; id->id[0]; id++) {
		struct acpi_hardware_id *hwid;
		list_for_each_entry(hwid, &device->pnp.ids, list)
			if (!strcmp(id->id, hwid->id))
				return id;
	}
	return nullptr;
}

extern "C" int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids)
{
	return __acpi_match_device(device, ids) ? 0 : -ENOENT;
}
EXPORT_SYMBOL(acpi_match_device_ids);

extern "C" const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev)
{
	return __acpi_match_device(ACPI_COMPANION(const_cast<struct device *>(dev)), ids);
}
EXPORT_SYMBOL_GPL(acpi_match_device);

// ACPI drivers on the bus "acpi".
namespace {

int acpi_bus_match(struct device *dev, struct device_driver *drv)
{
	struct acpi_device *acpi_dev = to_acpi_device(dev);
	struct acpi_driver *acpi_drv = to_acpi_driver(drv);
	return acpi_dev->flags.match_driver && !acpi_match_device_ids(acpi_dev, acpi_drv->ids);
}

int acpi_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct acpi_device *adev = to_acpi_device(dev);
	if (list_empty(&adev->pnp.ids))
		return 0;
	return acpi_device_uevent_modalias_of(adev, env);
}

void acpi_device_notify(acpi_handle, u32 event, void *data)
{
	auto *device = static_cast<struct acpi_device *>(data);
	device->driver->ops.notify(device, event);
}

void acpi_device_notify_fixed_deferred(void *data)
{
	acpi_device_notify(nullptr, ACPI_FIXED_HARDWARE_EVENT, data);
}

u32 acpi_device_fixed_event(void *data)
{
	// Not in interrupt context: the driver runs on "kacpi_notify".
	acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_device_notify_fixed_deferred, data);
	return ACPI_INTERRUPT_HANDLED;
}

int acpi_device_install_notify_handler(struct acpi_device *device)
{
	acpi_status status;
	if (device->device_type == ACPI_BUS_TYPE_POWER_BUTTON)
		status = acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, acpi_device_fixed_event, device);
	else if (device->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
		status = acpi_install_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, acpi_device_fixed_event, device);
	else
		status = acpi_install_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_device_notify, device);
	return ACPI_FAILURE(status) ? -EINVAL : 0;
}

void acpi_device_remove_notify_handler(struct acpi_device *device)
{
	if (device->device_type == ACPI_BUS_TYPE_POWER_BUTTON)
		acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, acpi_device_fixed_event);
	else if (device->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
		acpi_remove_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, acpi_device_fixed_event);
	else
		acpi_remove_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_device_notify);
}

int acpi_device_probe(struct device *dev)
{
	struct acpi_device *acpi_dev = to_acpi_device(dev);
	struct acpi_driver *acpi_drv = to_acpi_driver(dev->driver);
	if (acpi_dev->handler && !acpi_is_pnp_device(acpi_dev))
		return -EINVAL;
	if (!acpi_drv->ops.add)
		return -ENOSYS;
	if (const int ret = acpi_drv->ops.add(acpi_dev))
		return ret;
	acpi_dev->driver = acpi_drv;
	if (acpi_drv->ops.notify && acpi_device_install_notify_handler(acpi_dev)) {
		if (acpi_drv->ops.remove)
			acpi_drv->ops.remove(acpi_dev);
		acpi_dev->driver = nullptr;
		acpi_dev->driver_data = nullptr;
		return -EINVAL;
	}
	get_device(dev);
	return 0;
}

int acpi_device_remove(struct device *dev)
{
	struct acpi_device *acpi_dev = to_acpi_device(dev);
	struct acpi_driver *acpi_drv = acpi_dev->driver;
	if (acpi_drv) {
		if (acpi_drv->ops.notify)
			acpi_device_remove_notify_handler(acpi_dev);
		if (acpi_drv->ops.remove)
			acpi_drv->ops.remove(acpi_dev);
	}
	acpi_dev->driver = nullptr;
	acpi_dev->driver_data = nullptr;
	put_device(dev);
	return 0;
}

} // namespace

extern "C" {
constinit struct bus_type acpi_device_bus = {
	.name = "acpi",
	.match = acpi_bus_match,
	.uevent = acpi_device_uevent,
	.probe = acpi_device_probe,
	.remove = acpi_device_remove,
};
}

extern "C" int acpi_bus_register_driver(struct acpi_driver *driver)
{
	if (acpi_disabled || !acpi_device_bus.p)
		return -ENODEV;
	driver->drv.name = driver->name;
	driver->drv.bus = &acpi_device_bus;
	driver->drv.owner = driver->owner;
	return driver_register(&driver->drv);
}
EXPORT_SYMBOL(acpi_bus_register_driver);

extern "C" void acpi_bus_unregister_driver(struct acpi_driver *driver) { driver_unregister(&driver->drv); }
EXPORT_SYMBOL(acpi_bus_unregister_driver);

namespace {

// Whether an id of device is claimed by a scan handler.
bool acpi_scan_handler_claims(struct acpi_device *device)
{
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &device->pnp.ids, list)
		if (acpi_scan_match_handler_locked(hwid->id, nullptr))
			return true;
	return false;
}

void acpi_scan_init_hotplug(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;
	if (acpi_dock_match(adev->handle) || (acpi_has_method(adev->handle, "_EJ0") &&
					      (acpi_bay_match(adev->handle) || [&] {
						      list_for_each_entry(hwid, &adev->pnp.ids, list)
							      if (!strcmp(hwid->id, "PNP0C0A"))
								      return true;
						      return false;
					      }()))) {
		acpi_dock_add(adev);
		return;
	}
	if (acpi_scan_handler_claims(adev))
		adev->flags.hotplug_notify = true;
}

// The per-node step of the namespace walk: the object of a node that
// has none yet, by the node's type.
acpi_status acpi_bus_check_add(acpi_handle handle, u32, void *, void **return_value)
{
	struct acpi_device *device = nullptr;
	if (!acpi_bus_get_device(handle, &device) && device)
		goto out;
	{
		acpi_object_type acpi_type;
		if (ACPI_FAILURE(acpi_get_type(handle, &acpi_type)))
			return AE_OK;
		int type;
		unsigned long long sta = 0;
		switch (acpi_type) {
		case ACPI_TYPE_ANY: // only the root
		case ACPI_TYPE_DEVICE:
			type = ACPI_BUS_TYPE_DEVICE;
			if (ACPI_FAILURE(acpi_bus_get_status_handle(handle, &sta)))
				return AE_OK;
			break;
		case ACPI_TYPE_PROCESSOR:
			type = ACPI_BUS_TYPE_PROCESSOR;
			if (ACPI_FAILURE(acpi_bus_get_status_handle(handle, &sta)))
				return AE_OK;
			break;
		case ACPI_TYPE_THERMAL:
			type = ACPI_BUS_TYPE_THERMAL;
			sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
			      ACPI_STA_DEVICE_FUNCTIONING;
			break;
		case ACPI_TYPE_POWER:
			acpi_add_power_resource(handle);
			return AE_OK;
		default:
			return AE_OK;
		}
		if (acpi_add_single_object(&device, handle, type, sta))
			return AE_CTRL_DEPTH;
		acpi_scan_init_hotplug(device);
	}
out:
	if (return_value && !*return_value)
		*return_value = device;
	return AE_OK;
}

// Serial-bus kind of a UART connection.
constexpr u8 serial_type_uart = 3;

// Whether the object has a serial-bus resource other than a UART's (an
// I2C or SPI slave, which its controller enumerates).

int acpi_check_serial_bus_slave(struct acpi_resource *ares, void *data)
{
	if (ares->type == ACPI_RESOURCE_TYPE_SERIAL_BUS &&
	    ares->data.spi_serial_bus.type != serial_type_uart)
		*static_cast<bool *>(data) = true;
	return 1; // nothing goes on the list
}

bool acpi_is_serial_bus_slave(struct acpi_device *device)
{
	LIST_HEAD(resource_list);
	bool is_serial_bus_slave = false;
	acpi_dev_get_resources(device, &resource_list, acpi_check_serial_bus_slave, &is_serial_bus_slave);
	acpi_dev_free_resource_list(&resource_list);
	return is_serial_bus_slave;
}

void acpi_default_enumeration(struct acpi_device *device)
{
	if (!acpi_is_serial_bus_slave(device))
		acpi_create_platform_device(device);
}

// Offers device to the scan handlers id by id: > 0 attached, 0 none, < 0
// an error that ends the attach.
int acpi_scan_attach_handler(struct acpi_device *device)
{
	int ret = 0;
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &device->pnp.ids, list) {
		const struct acpi_device_id *devid = nullptr;
		struct acpi_scan_handler *handler = acpi_scan_match_handler_locked(hwid->id, &devid);
		if (!handler)
			continue;
		if (!handler->attach) {
			// Only keeps the default enumeration off.
			device->pnp.type.platform_id = 0;
			continue;
		}
		device->handler = handler;
		ret = handler->attach(device, devid);
		if (ret > 0)
			break;
		device->handler = nullptr;
		if (ret < 0)
			break;
	}
	return ret;
}

// Whether D0 is a valid state of the object: its power is managed at all
// (it has "_PS0" or "_PR0").
bool acpi_power_d0_valid(const struct acpi_device *adev)
{
	return adev->power.states[ACPI_STATE_D0].flags.valid ||
	       (adev->handle && (acpi_has_method(adev->handle, "_PS0") || acpi_has_method(adev->handle, "_PR0")));
}

// Attaches device and, when it is present, its children.
void acpi_bus_attach(struct acpi_device *device)
{
	lockdep_assert_held(&acpi_scan_lock);
	acpi_handle ejd;
	if (device->handle && ACPI_SUCCESS(acpi_bus_get_ejd(device->handle, &ejd)))
		register_dock_dependent_device(device, ejd);
	// A failed "_STA" leaves the status last read.
	acpi_bus_get_status(device);
	if (!acpi_device_is_present(device)) {
		device->flags.visited = false;
		device->flags.power_manageable = false;
		return;
	}
	if (!device->handler) {
		if (!device->flags.initialized) {
			// An object made by hand with its node (the in-kernel
			// tests') has had no power states read yet.
			if (!device->power.states[ACPI_STATE_D0].flags.valid && acpi_power_d0_valid(device)) {
				for (auto &state : device->power.states)
					if (!state.resources.next)
						INIT_LIST_HEAD(&state.resources);
				acpi_bus_get_power_flags(device);
			}
			device->flags.power_manageable = acpi_power_d0_valid(device);
			if (acpi_bus_init_power(device))
				device->flags.power_manageable = false;
			device->flags.initialized = true;
		}
		device->flags.visited = false;
		const int ret = acpi_scan_attach_handler(device);
		if (ret < 0)
			return;
		if (!ret && device->pnp.type.platform_id && !device->handler)
			acpi_default_enumeration(device);
		device->flags.match_driver = true;
		if (!ret && !device->handler) {
			if (device_attach(&device->dev) < 0)
				return;
		}
		device->flags.visited = true;
	}
	struct acpi_device *child;
	list_for_each_entry(child, &device->children, node)
		acpi_bus_attach(child);
	if (device->handler && device->handler->hotplug.notify_online)
		device->handler->hotplug.notify_online(device);
}

} // namespace

extern "C" int acpi_bus_scan(acpi_handle handle)
{
	void *device = nullptr;
	if (ACPI_SUCCESS(acpi_bus_check_add(handle, 0, nullptr, &device)))
		acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_check_add, nullptr, nullptr,
				    &device);
	if (!device)
		return -ENODEV;
	acpi_bus_attach(static_cast<struct acpi_device *>(device));
	return 0;
}
EXPORT_SYMBOL(acpi_bus_scan);

extern "C" void acpi_bus_trim(struct acpi_device *adev)
{
	struct acpi_device *child;
	list_for_each_entry_reverse(child, &adev->children, node)
		acpi_bus_trim(child);
	adev->flags.match_driver = false;
	if (struct acpi_scan_handler *handler = adev->handler) {
		if (handler->detach)
			handler->detach(adev);
		adev->handler = nullptr;
	} else if (adev->dev.p) {
		device_release_driver(&adev->dev);
	}
	// The device is most likely going away: off with it.
	acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
	adev->flags.initialized = false;
	adev->flags.visited = false;
}
EXPORT_SYMBOL_GPL(acpi_bus_trim);

extern "C" acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd)
{
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(handle, "_EJD", nullptr, &buffer);
	if (ACPI_FAILURE(status))
		return status;
	auto *obj = static_cast<union acpi_object *>(buffer.pointer);
	if (!obj || obj->type != ACPI_TYPE_STRING)
		status = AE_TYPE;
	else
		status = acpi_get_handle(ACPI_ROOT_OBJECT, obj->string.pointer, ejd);
	kfree(obj);
	return status;
}
EXPORT_SYMBOL_GPL(acpi_bus_get_ejd);

namespace {

bool hotplug_disabled(const struct acpi_device *adev)
{
	return adev->handler && !adev->handler->hotplug.enabled;
}

} // namespace

// Whether every physical device of adev that can go offline is offline;
// with uevent, the first one still online is told to change.
extern "C" bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent)
{
	MutexGuard guard(adev->physical_node_lock);
	struct acpi_device_physical_node *pn;
	list_for_each_entry(pn, &adev->physical_node_list, node)
		if (device_supports_offline(pn->dev) && !pn->dev->offline) {
			if (uevent)
				kobject_uevent(&pn->dev->kobj, KOBJ_CHANGE);
			return false;
		}
	return true;
}
EXPORT_SYMBOL_GPL(acpi_scan_is_offline);

namespace {

// Takes adev's physical devices offline; the second pass retries only
// those the first left online. Returns the last error.
int acpi_bus_offline(struct acpi_device *adev, bool second_pass)
{
	MutexGuard guard(adev->physical_node_lock);
	int error = 0;
	struct acpi_device_physical_node *pn;
	list_for_each_entry(pn, &adev->physical_node_list, node) {
		if (second_pass && pn->put_online)
			continue;
		pn->put_online = false;
		const int ret = device_offline(pn->dev);
		if (ret >= 0)
			pn->put_online = !ret;
		else
			error = ret;
	}
	return error;
}

// Brings back the devices acpi_bus_offline took offline.
void acpi_bus_online(struct acpi_device *adev)
{
	MutexGuard guard(adev->physical_node_lock);
	struct acpi_device_physical_node *pn;
	list_for_each_entry(pn, &adev->physical_node_list, node) {
		if (pn->put_online) {
			device_online(pn->dev);
			pn->put_online = false;
		}
	}
}

// Children before parents, the object itself last: -EPERM when an object
// on the way refuses hot-plug, else the last offline error.
int acpi_bus_offline_tree(struct acpi_device *adev, bool second_pass)
{
	int error = 0;
	struct acpi_device *child;
	list_for_each_entry(child, &adev->children, node) {
		if (int ret = acpi_bus_offline_tree(child, second_pass); ret == -EPERM)
			return ret;
		else if (ret)
			error = ret;
	}
	if (hotplug_disabled(adev)) {
		acpi_handle_printk(KERN_WARNING, adev->handle, "Offline disabled.\n");
		return -EPERM;
	}
	if (int ret = acpi_bus_offline(adev, second_pass))
		error = ret;
	return error;
}

// The object first, then its subtree, top-down.
void acpi_bus_online_tree(struct acpi_device *adev)
{
	acpi_bus_online(adev);
	struct acpi_device *child;
	list_for_each_entry(child, &adev->children, node)
		acpi_bus_online_tree(child);
}

int acpi_scan_try_to_offline(struct acpi_device *adev)
{
	int error = acpi_bus_offline_tree(adev, false);
	if (error == -EPERM) {
		acpi_bus_online_tree(adev);
		return -EPERM;
	}
	if (!error)
		return 0;
	// Some device may have depended on one that went offline later.
	error = acpi_bus_offline_tree(adev, true);
	if (error == -EPERM) {
		acpi_bus_online_tree(adev);
		return -EPERM;
	}
	if (error && !acpi_force_hot_remove) {
		acpi_handle_printk(KERN_WARNING, adev->handle, "Offline failed.\n");
		acpi_bus_online_tree(adev);
		return -EBUSY;
	}
	return 0;
}

int acpi_scan_hot_remove(struct acpi_device *adev)
{
	acpi_handle handle = adev->handle;
	if (adev->handler && adev->handler->hotplug.demand_offline && !acpi_force_hot_remove) {
		if (!acpi_scan_is_offline(adev, true))
			return -EBUSY;
	} else if (int error = acpi_scan_try_to_offline(adev)) {
		return error;
	}
	acpi_bus_trim(adev);
	acpi_evaluate_lck(handle, 0);
	const acpi_status status = acpi_evaluate_ej0(handle);
	if (status == AE_NOT_FOUND)
		return -ENODEV;
	if (ACPI_FAILURE(status))
		return -EIO;
	unsigned long long sta;
	const acpi_status sta_status = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
	if (ACPI_FAILURE(sta_status))
		acpi_handle_printk(KERN_WARNING, handle, "Status check after eject failed (0x%x)\n", sta_status);
	else if (sta & ACPI_STA_DEVICE_ENABLED)
		acpi_handle_printk(KERN_WARNING, handle, "Eject incomplete - status 0x%llx\n", sta);
	return 0;
}

} // namespace

namespace {

// An object found absent: trimmed when it had been enumerated.
int acpi_scan_device_not_present(struct acpi_device *adev)
{
	if (!acpi_device_enumerated(adev)) {
		acpi_handle_printk(KERN_WARNING, adev->handle, "Still not present\n");
		return -EALREADY;
	}
	acpi_bus_trim(adev);
	return 0;
}

int acpi_scan_device_check(struct acpi_device *adev)
{
	acpi_bus_get_status(adev);
	if (!acpi_device_is_present(adev))
		return acpi_scan_device_not_present(adev);
	if (adev->handler) {
		acpi_handle_printk(KERN_WARNING, adev->handle, "Already enumerated\n");
		return -EALREADY;
	}
	if (acpi_bus_scan(adev->handle))
		acpi_handle_printk(KERN_WARNING, adev->handle, "Namespace scan failure\n");
	if (!adev->handler) {
		acpi_handle_printk(KERN_WARNING, adev->handle, "Enumeration failure\n");
		return -ENODEV;
	}
	return 0;
}

int acpi_scan_bus_check(struct acpi_device *adev)
{
	acpi_bus_get_status(adev);
	if (!acpi_device_is_present(adev)) {
		acpi_scan_device_not_present(adev);
		return 0;
	}
	if (adev->handler && adev->handler->hotplug.scan_dependent)
		return adev->handler->hotplug.scan_dependent(adev);
	if (acpi_bus_scan(adev->handle))
		acpi_handle_printk(KERN_WARNING, adev->handle, "Namespace scan failure\n");
	struct acpi_device *child;
	list_for_each_entry(child, &adev->children, node)
		if (const int error = acpi_scan_bus_check(child))
			return error;
	return 0;
}

int acpi_generic_hotplug_event(struct acpi_device *adev, u32 type)
{
	switch (type) {
	case ACPI_NOTIFY_BUS_CHECK:
		return acpi_scan_bus_check(adev);
	case ACPI_NOTIFY_DEVICE_CHECK:
		return acpi_scan_device_check(adev);
	case ACPI_NOTIFY_EJECT_REQUEST:
	case ACPI_OST_EC_OSPM_EJECT:
		if (hotplug_disabled(adev)) {
			acpi_handle_printk(KERN_INFO, adev->handle, "Eject disabled\n");
			return -EPERM;
		}
		acpi_evaluate_ost(adev->handle, ACPI_NOTIFY_EJECT_REQUEST, ACPI_OST_SC_EJECT_IN_PROGRESS, nullptr);
		return acpi_scan_hot_remove(adev);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" void acpi_device_hotplug(struct acpi_device *adev, u32 src)
{
	int error = -ENODEV;
	bool report = true;
	// The device-hotplug lock has no guard type; it is held across the
	// whole event and let go before the caller's reference.
	lock_device_hotplug();
	{
		MutexGuard guard(acpi_scan_lock);
		if (!acpi_device_handle_valid(adev)) {
			error = -ENODEV;
		} else if (adev->flags.is_dock_station) {
			error = dock_notify(adev, src);
		} else if (adev->flags.hotplug_notify) {
			error = acpi_generic_hotplug_event(adev, src);
		} else {
			// Objects no scan handler claims go to their hot-plug
			// context; without one nothing is reported at all.
			int (*notify)(struct acpi_device *, u32) = nullptr;
			{
				MutexGuard hp_guard(acpi_hp_context_lock);
				if (adev->hp)
					notify = adev->hp->notify;
			}
			if (notify)
				error = notify(adev, src);
			else
				report = false;
		}
		if (report && acpi_device_handle_valid(adev)) {
			u32 ost_code = ACPI_OST_SC_NON_SPECIFIC_FAILURE;
			if (!error)
				ost_code = ACPI_OST_SC_SUCCESS;
			else if (error == -EPERM)
				ost_code = ACPI_OST_SC_EJECT_NOT_SUPPORTED;
			acpi_evaluate_ost(adev->handle, src, ost_code, nullptr);
		}
	}
	unlock_device_hotplug();
	put_device(&adev->dev);
}

extern "C" const char *acpi_device_hid(struct acpi_device *device)
{
	if (list_empty(&device->pnp.ids))
		return "device";
	return list_first_entry(&device->pnp.ids, struct acpi_hardware_id, list)->id;
}
EXPORT_SYMBOL(acpi_device_hid);

extern "C" bool acpi_device_is_present(struct acpi_device *adev)
{
	if (adev->status.present || adev->status.functional)
		return true;
	adev->flags.initialized = false;
	return false;
}

extern "C" int __init acpi_scan_init(void)
{
	if (bus_register(&acpi_device_bus))
		printk(KERN_ERR "ACPI: Could not register bus type\n");
	acpi_pci_root_init();
	acpi_pci_link_init();
	acpi_processor_init();
	acpi_lpss_init();
	acpi_cmos_rtc_init();
	acpi_container_init();
	acpi_memory_hotplug_init();
	acpi_pnp_init();

	AcpiScanLockGuard guard;
	if (const int result = acpi_bus_scan(ACPI_ROOT_OBJECT))
		return result;
	if (const int result = acpi_bus_get_device(ACPI_ROOT_OBJECT, &acpi_root))
		return result;
	// The fixed buttons, unless the platform is hardware-reduced.
	if (!(acpi_gbl_FADT.flags & fadt_hw_reduced)) {
		const unsigned long long sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
					       ACPI_STA_DEVICE_FUNCTIONING;
		int result = 0;
		struct acpi_device *device = nullptr;
		if (!(acpi_gbl_FADT.flags & fadt_power_button)) {
			result = acpi_add_single_object(&device, nullptr, ACPI_BUS_TYPE_POWER_BUTTON, sta);
			if (!result) {
				device->flags.match_driver = true;
				result = device_attach(&device->dev);
				if (result >= 0)
					device_init_wakeup(&device->dev, true);
			}
		}
		if (result >= 0 && !(acpi_gbl_FADT.flags & fadt_sleep_button)) {
			result = acpi_add_single_object(&device, nullptr, ACPI_BUS_TYPE_SLEEP_BUTTON, sta);
			if (!result) {
				device->flags.match_driver = true;
				result = device_attach(&device->dev);
			}
		}
		if (result < 0) {
			acpi_detach_data(acpi_root->handle, acpi_scan_drop_device);
			acpi_device_del(acpi_root);
			put_device(&acpi_root->dev);
			acpi_root = nullptr;
			return result;
		}
	}
	acpi_update_all_gpes();
	return 0;
}
