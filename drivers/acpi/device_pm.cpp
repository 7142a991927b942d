// Device power states and wake-up of ACPI device objects, in their
// smallest form: the state is read from the node's "_PSC", moved with
// its "_PS0".."_PS3" methods and recorded in the object, the low-power
// state for the working state comes from "_S0W", and wake-up is armed as
// far as the object's "_PRW" information allows. Power resources and wake GPEs come with the
// rest of the ACPI core; until then arming only checks what the object
// offers.
#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/pm_qos.h>
#include <varno/printk.h>

namespace {

constinit DEFINE_MUTEX(acpi_pm_notifier_lock); // guards notifier_present and the handler's installation

struct acpi_device *device_of(acpi_handle handle)
{
	struct acpi_device *adev = nullptr;
	return acpi_bus_get_device(handle, &adev) ? nullptr : adev;
}

// The companion of a physical device, when it has a node.
struct acpi_device *companion_of(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev || !adev->handle) {
		pr_debug("ACPI handle without context in %s!\n", "acpi_pm_device");
		return nullptr;
	}
	return adev;
}

} // namespace

extern "C" {

const char *acpi_power_state_string(int state)
{
	switch (state) {
	case ACPI_STATE_D0:
		return "D0";
	case ACPI_STATE_D1:
		return "D1";
	case ACPI_STATE_D2:
		return "D2";
	case ACPI_STATE_D3_HOT:
		return "D3hot";
	case ACPI_STATE_D3_COLD:
		return "D3cold";
	default:
		return "(unknown)";
	}
}

int acpi_device_set_power(struct acpi_device *device, int state)
{
	if (!device || !device->flags.power_manageable || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (state == device->power.state)
		return 0;
	if (device->power.state >= ACPI_STATE_D3_HOT && device->power.state <= ACPI_STATE_D3_COLD &&
	    state != ACPI_STATE_D0) {
		acpi_handle_printk(KERN_WARNING, device->handle, "Cannot transition to non-D0 state from D3\n");
		return -ENODEV;
	}
	// D3cold has no method of its own: "_PS3" turns the device off.
	char method[] = "_PS0";
	method[3] = static_cast<char>('0' + (state > ACPI_STATE_D3_HOT ? ACPI_STATE_D3_HOT : state));
	if (acpi_has_method(device->handle, method) &&
	    ACPI_FAILURE(acpi_evaluate_object(device->handle, method, nullptr, nullptr))) {
		acpi_handle_printk(KERN_WARNING, device->handle, "Failed to change power state to %s\n",
				   acpi_power_state_string(state));
		return -ENODEV;
	}
	device->power.state = state;
	return 0;
}
EXPORT_SYMBOL(acpi_device_set_power);

// Power resources ("_PR0".."_PR3") come with the power-resource code: no
// object has any yet, so a state is read from "_PSC" alone.
int acpi_device_get_power(struct acpi_device *device, int *state)
{
	if (!device || !state)
		return -EINVAL;
	if (!device->flags.power_manageable) {
		*state = device->parent ? device->parent->power.state : ACPI_STATE_D0;
		return 0;
	}
	int result = ACPI_STATE_UNKNOWN;
	unsigned long long psc = 0;
	const acpi_status status = acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc);
	if (status != AE_NOT_FOUND) {
		if (ACPI_FAILURE(status))
			return -ENODEV;
		result = psc <= ACPI_STATE_D2 ? static_cast<int>(psc) : ACPI_STATE_D3_COLD;
	}
	// A parent of unknown state holding a device that is on is on too.
	if (!device->power.flags.ignore_parent && device->parent && result == ACPI_STATE_D0 &&
	    device->parent->power.state == ACPI_STATE_UNKNOWN)
		device->parent->power.state = ACPI_STATE_D0;
	*state = result;
	return 0;
}
EXPORT_SYMBOL(acpi_device_get_power);

int acpi_bus_init_power(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	device->power.state = ACPI_STATE_UNKNOWN;
	if (!acpi_device_is_present(device))
		return -ENXIO;
	int state = ACPI_STATE_UNKNOWN;
	if (int result = acpi_device_get_power(device, &state))
		return result;
	// Nothing says otherwise: the device is taken to be on, without
	// running "_PS0".
	device->power.state = state == ACPI_STATE_UNKNOWN ? ACPI_STATE_D0 : state;
	return 0;
}
EXPORT_SYMBOL(acpi_bus_init_power);

// A device joins the power domain of its companion: with power_on the
// object is moved to D0 (when its power is managed at all). A device
// without a companion has no ACPI power domain.
int acpi_dev_pm_attach(struct device *dev, bool power_on)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return -ENODEV;
	if (power_on && adev->flags.power_manageable)
		acpi_device_set_power(adev, ACPI_STATE_D0);
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_dev_pm_attach);

// The device leaves its companion's power domain; with power_off the
// object is turned off (D3cold).
void acpi_dev_pm_detach(struct device *dev, bool power_off)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (adev && power_off && adev->flags.power_manageable)
		acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
}
EXPORT_SYMBOL_GPL(acpi_dev_pm_detach);

int acpi_bus_set_power(acpi_handle handle, int state)
{
	struct acpi_device *device = device_of(handle);
	return device ? acpi_device_set_power(device, state) : -ENODEV;
}
EXPORT_SYMBOL(acpi_bus_set_power);

bool acpi_bus_power_manageable(acpi_handle handle)
{
	struct acpi_device *device = device_of(handle);
	return device && device->flags.power_manageable;
}
EXPORT_SYMBOL(acpi_bus_power_manageable);

bool acpi_bus_can_wakeup(acpi_handle handle)
{
	struct acpi_device *device = device_of(handle);
	return device && device->wakeup.flags.valid;
}
EXPORT_SYMBOL(acpi_bus_can_wakeup);

// The working state is the only target here (no system sleep code picks
// another yet): d_min is D0 and d_max comes from "_S0W" when wake-up is
// wanted.
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in)
{
	if (d_max_in < ACPI_STATE_D0 || d_max_in > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (d_max_in > ACPI_STATE_D3_HOT && dev_pm_qos_flags(dev, DEVQOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
		d_max_in = ACPI_STATE_D3_HOT;
	struct acpi_device *adev = companion_of(dev);
	if (!adev)
		return -ENODEV;
	const int d_min = ACPI_STATE_D0;
	int d_max = ACPI_STATE_D3_COLD;
	const bool wakeup = dev_pm_qos_flags(dev, DEVQOS_FLAG_REMOTE_WAKEUP) != PM_QOS_FLAGS_NONE &&
			    adev->wakeup.flags.valid;
	if (wakeup) {
		unsigned long long ret = 0;
		const acpi_status status = acpi_evaluate_integer(adev->handle, "_S0W", nullptr, &ret);
		if (status == AE_OK) {
			if (ret > ACPI_STATE_D3_COLD)
				return -ENODATA;
			d_max = static_cast<int>(ret) > d_min ? static_cast<int>(ret) : d_min;
		} else if (status != AE_NOT_FOUND) {
			return -ENODATA;
		}
	}
	if (d_max_in < d_min)
		return -EINVAL;
	if (d_max > d_max_in)
		d_max = d_max_in;
	if (d_min_p)
		*d_min_p = d_min;
	return d_max;
}
EXPORT_SYMBOL(acpi_pm_device_sleep_state);

int acpi_pm_device_run_wake(struct device *dev, bool enable)
{
	(void)enable;
	if (!dev || !dev->power.run_wake)
		return -EINVAL;
	return companion_of(dev) ? 0 : -ENODEV;
}
EXPORT_SYMBOL(acpi_pm_device_run_wake);

int acpi_pm_device_sleep_wake(struct device *dev, bool enable)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	struct acpi_device *adev = companion_of(dev);
	if (!adev)
		return -ENODEV;
	if (!adev->wakeup.flags.valid)
		return -ENODEV;
	dev_info(dev, "System wakeup %s by ACPI\n", enable ? "enabled" : "disabled");
	return 0;
}
EXPORT_SYMBOL(acpi_pm_device_sleep_wake);

acpi_status acpi_add_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler, void *context)
{
	MutexGuard guard(acpi_pm_notifier_lock);
	if (adev->wakeup.flags.notifier_present)
		return AE_ALREADY_EXISTS;
	const acpi_status status = acpi_install_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY, handler, context);
	if (ACPI_SUCCESS(status))
		adev->wakeup.flags.notifier_present = 1;
	return status;
}

acpi_status acpi_remove_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler)
{
	MutexGuard guard(acpi_pm_notifier_lock);
	if (!adev->wakeup.flags.notifier_present)
		return AE_BAD_PARAMETER;
	const acpi_status status = acpi_remove_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY, handler);
	if (ACPI_SUCCESS(status))
		adev->wakeup.flags.notifier_present = 0;
	return status;
}

} // extern "C"
