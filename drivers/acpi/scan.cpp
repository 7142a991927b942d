// Scan handlers and hot-plug of ACPI device objects: the handler list
// that claims devices by identifier, their hot-plug profiles, trimming an
// object, and the eject that takes its physical devices offline, detaches
// its handler and has the firmware remove it.
//
// Present form: no interpreter builds the namespace, so no device object
// is made from it; the handlers register at start-up, and a scan attaches
// the objects their makers attached to nodes. The eject path runs for
// such objects, and objects without a scan handler reach their hot-plug
// context (ACPI PCI hot-plug). Bus and device checks of objects that a
// scan handler claims, which rescan the namespace, come with the scan.
//
// Lock order: the device-hotplug lock, acpi_scan_lock, an object's
// physical_node_lock; acpi_hp_context_lock is taken alone, briefly.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Eject even when physical devices refuse to go offline.
bool acpi_force_hot_remove;
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
}

namespace {

// "acpi:" and every identifier of adev followed by ':', written to
// modalias (size bytes with its NUL): the length, -ENOMEM when it does not
// fit, -EINVAL when formatting fails.
int create_modalias(struct acpi_device *adev, char *modalias, int size)
{
	int len = snprintf(modalias, static_cast<size_t>(size), "acpi:");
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

namespace {

// Whether D0 is a valid state of the object: its power is managed at all
// (it has "_PS0" or "_PR0").
bool acpi_power_d0_valid(const struct acpi_device *adev)
{
	return acpi_has_method(adev->handle, "_PS0") || acpi_has_method(adev->handle, "_PR0");
}

// Attaches device and, when it is present, its children: an object met
// for the first time is initialised and its power state read; one no
// handler holds yet is offered to the scan handlers id by id. No ACPI
// drivers or platform devices are made for the rest: the tree has none to
// bind.
void acpi_bus_attach_locked(struct acpi_device *device)
{
	lockdep_assert_held(&acpi_scan_lock);
	// A failed "_STA" leaves the status last read.
	acpi_bus_get_status(device);
	if (!acpi_device_is_present(device)) {
		device->flags.visited = false;
		device->flags.power_manageable = false;
		return;
	}
	if (!device->handler) {
		if (!device->flags.initialized) {
			device->flags.power_manageable = acpi_power_d0_valid(device);
			if (acpi_bus_init_power(device))
				device->flags.power_manageable = false;
			device->flags.initialized = true;
		}
		device->flags.visited = false;
		struct acpi_hardware_id *hwid;
		list_for_each_entry(hwid, &device->pnp.ids, list) {
			const struct acpi_device_id *id = nullptr;
			struct acpi_scan_handler *handler = acpi_scan_match_handler_locked(hwid->id, &id);
			if (!handler || !handler->attach)
				continue;
			device->handler = handler;
			const int ret = handler->attach(device, id);
			if (ret > 0)
				break;
			device->handler = nullptr;
			if (ret < 0)
				return;
		}
		device->flags.match_driver = true;
		device->flags.visited = true;
	}
	struct acpi_device *child;
	list_for_each_entry(child, &device->children, node)
		acpi_bus_attach_locked(child);
	if (device->handler && device->handler->hotplug.notify_online)
		device->handler->hotplug.notify_online(device);
}

} // namespace

extern "C" int acpi_bus_scan(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device)
		return -ENODEV;
	acpi_bus_attach_locked(device);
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
	}
	// The device is most likely going away: off with it.
	acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
	adev->flags.initialized = false;
	adev->flags.visited = false;
}
EXPORT_SYMBOL_GPL(acpi_bus_trim);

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

extern "C" void acpi_device_hotplug(struct acpi_device *adev, u32 src)
{
	int error = -ENODEV;
	bool report = true;
	// The device-hotplug lock has no guard type; it is held across the
	// whole event and let go before the caller's reference.
	lock_device_hotplug();
	{
		MutexGuard guard(acpi_scan_lock);
		if (!adev->handle) {
			error = -ENODEV;
		} else if (!adev->flags.hotplug_notify) {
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
		} else if (src == ACPI_NOTIFY_EJECT_REQUEST || src == ACPI_OST_EC_OSPM_EJECT) {
			if (hotplug_disabled(adev)) {
				acpi_handle_printk(KERN_INFO, adev->handle, "Eject disabled\n");
				error = -EPERM;
			} else {
				acpi_evaluate_ost(adev->handle, ACPI_NOTIFY_EJECT_REQUEST,
						  ACPI_OST_SC_EJECT_IN_PROGRESS, nullptr);
				error = acpi_scan_hot_remove(adev);
			}
		} else {
			// Bus and device checks rescan the namespace.
			error = -EINVAL;
		}
		if (report) {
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

extern "C" const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(const_cast<struct device *>(dev));
	if (!ids || !adev || !adev->status.present)
		return nullptr;
	for (const struct acpi_device_id *id = ids; id->id[0]; id++) {
		struct acpi_hardware_id *hwid;
		list_for_each_entry(hwid, &adev->pnp.ids, list)
			if (!strcmp(id->id, hwid->id))
				return id;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(acpi_match_device);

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
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// The text goes over the variable's NUL, ending in its own.
	const int len = create_modalias(adev, &env->buf[env->buflen - 1], UEVENT_BUFFER_SIZE - env->buflen);
	if (len < 0)
		return len;
	env->buflen += len;
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_device_uevent_modalias);

extern "C" void __init acpi_scan_init(void)
{
	// Before the PnP id list, which lists the clock's ids too.
	acpi_cmos_rtc_init();
	acpi_pnp_init();
	acpi_memory_hotplug_init();
}
