// Docking stations and ATA and battery bays: a station carries dependent
// devices that appear when the machine is docked and are removed, last
// added first, before it is undocked. Each station is a platform device
// "dock" with its sysfs files; its notifications come from the hot-plug
// work, and its uevents tell user space of docks and undocks.
//
// Dock notifications, the "undock" file and the namespace scan that adds
// stations and dependents all run under acpi_scan_lock, which orders the
// dock and undock sequences and guards the station list. A dependent's
// hot-plug context is read under acpi_hp_context_lock, released before
// its operation runs.
#include "dock_rules.h"

#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/moduleparam.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

namespace rules = acpi_dock_rules;

namespace {

// An eject request undocks at once rather than only telling user space.
bool immediate_undock = true;
module_param(immediate_undock, bool, 0644);

struct dock_station {
	acpi_handle handle;
	unsigned long last_dock_time; // jiffies of the last completed dock attempt
	u32 flags;		      // rules::DOCK_*
	struct list_head dependent_devices; // of dock_dependent_device, in order added
	struct list_head sibling;	    // in dock_stations
	struct platform_device *dock_device;
};

struct dock_dependent_device {
	struct list_head list;
	struct acpi_device *adev;
};

// Newest first; acpi_scan_lock.
LIST_HEAD(dock_stations);
int dock_station_count; // acpi_scan_lock

enum class HotplugOp { notify, uevent, fixup };

// Calls one operation of a dependent device's hot-plug context, read under
// the context lock and called after letting go.
void dock_hotplug_event(struct dock_dependent_device *dd, u32 event, HotplugOp op)
{
	struct acpi_device *adev = dd->adev;
	int (*notify)(struct acpi_device *, u32) = nullptr;
	void (*uevent)(struct acpi_device *, u32) = nullptr;
	void (*fixup)(struct acpi_device *) = nullptr;
	{
		MutexGuard guard(acpi_hp_context_lock);
		if (adev->hp) {
			notify = adev->hp->notify;
			uevent = adev->hp->uevent;
			fixup = adev->hp->fixup;
		}
	}
	switch (op) {
	case HotplugOp::fixup:
		if (fixup)
			fixup(adev);
		break;
	case HotplugOp::uevent:
		if (uevent)
			uevent(adev, event);
		break;
	case HotplugOp::notify:
		if (notify)
			notify(adev, event);
		break;
	}
}

struct dock_station *find_dock_station(acpi_handle handle)
{
	struct dock_station *ds;
	list_for_each_entry(ds, &dock_stations, sibling)
		if (ds->handle == handle)
			return ds;
	return nullptr;
}

struct dock_dependent_device *find_dock_dependent_device(struct dock_station *ds, struct acpi_device *adev)
{
	struct dock_dependent_device *dd;
	list_for_each_entry(dd, &ds->dependent_devices, list)
		if (dd->adev == adev)
			return dd;
	return nullptr;
}

int add_dock_dependent_device(struct dock_station *ds, struct acpi_device *adev)
{
	auto *dd = static_cast<struct dock_dependent_device *>(kzalloc(sizeof(struct dock_dependent_device), GFP_KERNEL));
	if (!dd)
		return -ENOMEM;
	dd->adev = adev;
	INIT_LIST_HEAD(&dd->list);
	list_add_tail(&dd->list, &ds->dependent_devices);
	return 0;
}

struct acpi_device *station_device(struct dock_station *ds)
{
	struct acpi_device *adev = nullptr;
	acpi_bus_get_device(ds->handle, &adev);
	return adev;
}

bool dock_present(struct dock_station *ds)
{
	unsigned long long sta = 0;
	return ACPI_SUCCESS(acpi_evaluate_integer(ds->handle, "_STA", nullptr, &sta)) && sta;
}

bool dock_in_progress(struct dock_station *ds)
{
	return rules::in_progress(ds->flags, jiffies, ds->last_dock_time, HZ);
}

void complete_dock(struct dock_station *ds)
{
	ds->flags &= ~rules::DOCK_DOCKING;
	ds->last_dock_time = jiffies;
}

// "_DCK" with 1 (dock) or 0 (undock).
void handle_dock(struct dock_station *ds, bool dock)
{
	acpi_handle_info(ds->handle, "%s\n", dock ? "docking" : "undocking");
	const acpi_status status = acpi_execute_simple_method(ds->handle, "_DCK", dock ? 1 : 0);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		acpi_handle_err(ds->handle, "Failed to execute _DCK (0x%x)\n", status);
}

// The dock's uevent ("change" with EVENT=dock or EVENT=undock) and the
// dependents' uevent operations: a dock announces itself first, an undock
// last.
void dock_event(struct dock_station *ds, u32 event, bool dock)
{
	struct device *dev = &ds->dock_device->dev;
	char event_string[16];
	snprintf(event_string, sizeof(event_string), "EVENT=%s", dock ? "dock" : "undock");
	char *envp[] = {event_string, nullptr};
	if (dock)
		kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
	struct dock_dependent_device *dd;
	list_for_each_entry(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, event, HotplugOp::uevent);
	if (!dock)
		kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
}

// Called with acpi_scan_lock held.
int handle_eject_request(struct dock_station *ds, u32 event)
{
	if (dock_in_progress(ds))
		return -EBUSY;
	// The undock is announced while the devices still exist.
	dock_event(ds, event, false);
	struct dock_dependent_device *dd;
	list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, ACPI_NOTIFY_EJECT_REQUEST, HotplugOp::notify);
	list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
		acpi_bus_trim(dd->adev);
	handle_dock(ds, false);
	acpi_evaluate_lck(ds->handle, 0);
	acpi_evaluate_ej0(ds->handle);
	if (dock_present(ds)) {
		acpi_handle_err(ds->handle, "Unable to undock!\n");
		return -EBUSY;
	}
	ds->flags &= ~rules::DOCK_UNDOCKING;
	return 0;
}

// The dock sequence: "_DCK", the dependents' fixups and notifications,
// a scan of those not yet enumerated, then the dock event and "_LCK".
void dock_station_dock(struct dock_station *ds, u32 event)
{
	ds->flags |= rules::DOCK_DOCKING;
	handle_dock(ds, true);
	if (!dock_present(ds)) {
		acpi_handle_err(ds->handle, "Unable to dock!\n");
		complete_dock(ds);
		return;
	}
	struct dock_dependent_device *dd;
	list_for_each_entry(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, event, HotplugOp::fixup);
	list_for_each_entry(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, event, HotplugOp::notify);
	list_for_each_entry(dd, &ds->dependent_devices, list) {
		if (acpi_device_enumerated(dd->adev))
			continue;
		if (int ret = acpi_bus_scan(dd->adev->handle))
			acpi_handle_debug(dd->adev->handle, "scan error %d\n", -ret);
	}
	complete_dock(ds);
	dock_event(ds, event, true);
	acpi_evaluate_lck(ds->handle, 1);
	acpi_update_all_gpes();
}

int dock_notify_station(struct dock_station *ds, u32 event)
{
	bool surprise_removal = false;
	// A device check on a dock is an eject request, not a surprise
	// removal.
	if ((ds->flags & rules::DOCK_IS_DOCK) && event == ACPI_NOTIFY_DEVICE_CHECK)
		event = ACPI_NOTIFY_EJECT_REQUEST;

	switch (event) {
	case ACPI_NOTIFY_BUS_CHECK:
	case ACPI_NOTIFY_DEVICE_CHECK:
		if (!dock_in_progress(ds) && !acpi_device_enumerated(station_device(ds))) {
			dock_station_dock(ds, event);
			break;
		}
		if (dock_present(ds) || dock_in_progress(ds))
			break;
		// Gone without an eject request.
		surprise_removal = true;
		event = ACPI_NOTIFY_EJECT_REQUEST;
		[[fallthrough]];
	case ACPI_NOTIFY_EJECT_REQUEST:
		ds->flags |= rules::DOCK_UNDOCKING;
		if (surprise_removal || (immediate_undock && !(ds->flags & rules::DOCK_IS_ATA)))
			handle_eject_request(ds, event);
		else
			dock_event(ds, event, false);
		break;
	default:
		break;
	}
	return 0;
}

struct dock_station *dock_of(struct device *dev)
{
	return static_cast<struct dock_station *>(dev_get_platdata(dev));
}

ssize_t docked_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", acpi_device_enumerated(station_device(dock_of(dev))) ? 1u : 0u);
}
DEVICE_ATTR(docked, 0444, docked_show, nullptr);

ssize_t flags_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", static_cast<int>(dock_of(dev)->flags));
}
DEVICE_ATTR(flags, 0444, flags_show, nullptr);

ssize_t undock_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	if (!count)
		return -EINVAL;
	struct dock_station *ds = dock_of(dev);
	AcpiScanLockGuard guard;
	ds->flags |= rules::DOCK_UNDOCKING;
	if (int ret = handle_eject_request(ds, ACPI_NOTIFY_EJECT_REQUEST))
		return ret;
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR(undock, 0200, nullptr, undock_store);

ssize_t uid_show(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned long long uid = 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(dock_of(dev)->handle, "_UID", nullptr, &uid)))
		return 0;
	return snprintf(buf, PAGE_SIZE, "%llx\n", uid);
}
DEVICE_ATTR(uid, 0444, uid_show, nullptr);

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", rules::type_name(dock_of(dev)->flags));
}
DEVICE_ATTR(type, 0444, type_show, nullptr);

struct attribute *dock_attributes[] = {
	&dev_attr_docked.attr, &dev_attr_flags.attr, &dev_attr_undock.attr,
	&dev_attr_uid.attr,    &dev_attr_type.attr,  nullptr,
};

const struct attribute_group dock_attribute_group = {nullptr, nullptr, dock_attributes, nullptr};

// The tests of what a node is: a dock has "_DCK"; a bay has "_EJ0" and
// is either an ATA bay (its node or parent has an ATA method) or a
// battery.
bool node_has_ata_method(acpi_handle handle)
{
	return acpi_has_method(handle, "_GTF") || acpi_has_method(handle, "_GTM") ||
	       acpi_has_method(handle, "_STM") || acpi_has_method(handle, "_SDD");
}

bool is_ata_bay(acpi_handle handle)
{
	if (!acpi_has_method(handle, "_EJ0"))
		return false;
	if (node_has_ata_method(handle))
		return true;
	acpi_handle parent = nullptr;
	return ACPI_SUCCESS(acpi_get_parent(handle, &parent)) && parent && node_has_ata_method(parent);
}

bool is_battery(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp("PNP0C0A", hwid->id))
			return true;
	return false;
}

bool is_battery_bay(struct acpi_device *adev)
{
	return acpi_has_method(adev->handle, "_EJ0") && is_battery(adev);
}

} // namespace

extern "C" {

bool is_dock_device(struct acpi_device *adev)
{
	if (!adev)
		return false;
	// A station's own object is marked when it is added.
	if (adev->flags.is_dock_station)
		return true;
	if (!dock_station_count)
		return false;
	if (acpi_has_method(adev->handle, "_DCK"))
		return true;
	struct dock_station *ds;
	list_for_each_entry(ds, &dock_stations, sibling)
		if (find_dock_dependent_device(ds, adev))
			return true;
	return false;
}
EXPORT_SYMBOL_GPL(is_dock_device);

void register_dock_dependent_device(struct acpi_device *adev, acpi_handle dshandle)
{
	struct dock_station *ds = find_dock_station(dshandle);
	if (ds && !find_dock_dependent_device(ds, adev))
		add_dock_dependent_device(ds, adev);
}

int dock_notify(struct acpi_device *adev, u32 event)
{
	struct dock_station *ds = adev ? find_dock_station(adev->handle) : nullptr;
	if (!ds)
		return -ENODEV;
	return dock_notify_station(ds, event);
}

void acpi_dock_add(struct acpi_device *adev)
{
	if (!adev)
		return;
	struct dock_station ds_template = {};
	struct platform_device_info pdevinfo = {};
	pdevinfo.name = "dock";
	pdevinfo.id = dock_station_count;
	pdevinfo.acpi_node = adev;
	pdevinfo.data = &ds_template;
	pdevinfo.size_data = sizeof(ds_template);
	struct platform_device *dd = platform_device_register_full(&pdevinfo);
	if (IS_ERR_OR_NULL(dd))
		return;

	// The platform data is the platform device's own copy.
	struct dock_station *dock_station = static_cast<struct dock_station *>(dd->dev.platform_data);
	dock_station->handle = adev->handle;
	dock_station->dock_device = dd;
	dock_station->last_dock_time = jiffies - HZ;
	INIT_LIST_HEAD(&dock_station->sibling);
	INIT_LIST_HEAD(&dock_station->dependent_devices);
	dd->dev.kobj.uevent_suppress = 0;

	if (acpi_has_method(adev->handle, "_DCK"))
		dock_station->flags |= rules::DOCK_IS_DOCK;
	if (is_ata_bay(adev->handle))
		dock_station->flags |= rules::DOCK_IS_ATA;
	if (is_battery_bay(adev))
		dock_station->flags |= rules::DOCK_IS_BAT;

	int ret = sysfs_create_group(&dd->dev.kobj, &dock_attribute_group);
	if (!ret) {
		// The station is its own first dependent device.
		ret = add_dock_dependent_device(dock_station, adev);
		if (ret)
			sysfs_remove_group(&dd->dev.kobj, &dock_attribute_group);
	}
	if (ret) {
		dev_err(&dd->dev, "%s encountered error %d\n", "acpi_dock_add", ret);
		platform_device_unregister(dd);
		return;
	}
	dock_station_count++;
	list_add(&dock_station->sibling, &dock_stations);
	adev->flags.is_dock_station = true;
	dev_info(&adev->dev, "ACPI dock station (docks/bays count: %d)\n", dock_station_count);
}

} // extern "C"
