// Device power states and wake-up of ACPI device objects: reading and
// changing a state through power resources and the "_PS0".."_PS3" and
// "_PSC" methods, the low-power state allowed for a system sleep state or
// for run-time idle ("_SxD", "_SxW"), wake-up through the wake GPE and the
// wake-up power, run-time wake notifications, and the power domain that
// physical devices with a companion can join.
//
// State changes of one object are serialised by its caller (the device
// model's callbacks for one device never run concurrently); power
// resources have their own locks.
#include "device_pm_rules.h"

#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>

namespace rules = acpi_device_pm_rules;

namespace {

constinit DEFINE_MUTEX(acpi_pm_notifier_lock); // guards notifier_present and the handler's installation

struct acpi_device *device_of(acpi_handle handle)
{
	struct acpi_device *adev = nullptr;
	return acpi_bus_get_device(handle, &adev) ? nullptr : adev;
}

// The companion of a physical device, when it has a usable node.
struct acpi_device *companion_of(struct device *dev)
{
	struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
	if (!adev || !adev->handle) {
		pr_debug("ACPI handle without context in %s!\n", dev ? dev_name(dev) : "(null)");
		return nullptr;
	}
	return adev;
}

// Bit n set when Dn is valid for the object. D0 and D3cold are valid for
// every object whose power is managed (the scan marks them so; objects
// made by other code may not carry the marks).
unsigned int valid_mask(const struct acpi_device *adev)
{
	unsigned int mask = (1u << ACPI_STATE_D0) | (1u << ACPI_STATE_D3_COLD);
	for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_COLD; i++)
		if (adev->power.states[i].flags.valid)
			mask |= 1u << i;
	return mask;
}

// The state's "_PS0".."_PS3" (D3cold has none: "_PS3" turns it off).
acpi_status evaluate_ps_method(struct acpi_device *adev, int state)
{
	char method[] = "_PS0";
	method[3] = static_cast<char>('0' + (state > ACPI_STATE_D3_HOT ? ACPI_STATE_D3_HOT : state));
	return acpi_evaluate_object(adev->handle, method, nullptr, nullptr);
}

// Whether the state has its "_PS0".."_PS3": the scan's mark, or the
// method itself for an object not made by the scan.
bool has_ps_method(struct acpi_device *adev, int state)
{
	if (adev->power.states[state].flags.explicit_set)
		return true;
	char method[] = "_PS0";
	method[3] = static_cast<char>('0' + (state > ACPI_STATE_D3_HOT ? ACPI_STATE_D3_HOT : state));
	return acpi_has_method(adev->handle, method);
}

rules::MethodRead read_integer(acpi_handle handle, const char *name, unsigned long long *value)
{
	const acpi_status status = acpi_evaluate_integer(handle, name, nullptr, value);
	if (status == AE_NOT_FOUND)
		return rules::MethodRead::missing;
	return ACPI_FAILURE(status) ? rules::MethodRead::failed : rules::MethodRead::value;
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

int acpi_device_get_power(struct acpi_device *device, int *state)
{
	if (!device || !state)
		return -EINVAL;
	if (!device->flags.power_manageable) {
		*state = device->parent ? device->parent->power.state : ACPI_STATE_D0;
		return 0;
	}
	int result = ACPI_STATE_UNKNOWN;
	if (device->power.flags.power_resources)
		if (int error = acpi_power_get_inferred_state(device, &result))
			return error;
	bool has_psc = false;
	unsigned long long psc = 0;
	// "_PSC" when the object has one (the scan's mark, or the method
	// itself for an object not made by the scan).
	if (device->power.flags.explicit_get || acpi_has_method(device->handle, "_PSC")) {
		if (ACPI_FAILURE(acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc)))
			return -ENODEV;
		has_psc = true;
	}
	result = rules::combine_power_state(result, has_psc, psc);
	// A parent of unknown state holding a device that is on is on too.
	if (!device->power.flags.ignore_parent && device->parent && result == ACPI_STATE_D0 &&
	    device->parent->power.state == ACPI_STATE_UNKNOWN)
		device->parent->power.state = ACPI_STATE_D0;
	*state = result;
	return 0;
}
EXPORT_SYMBOL(acpi_device_get_power);

int acpi_device_set_power(struct acpi_device *device, int state)
{
	if (!device || !device->flags.power_manageable || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (state == device->power.state)
		return 0;
	const bool check_parent = !device->power.flags.ignore_parent && device->parent;
	const rules::SetPowerPlan plan =
		rules::plan_set_power(device->power.state, state, valid_mask(device),
				      device->power.states[ACPI_STATE_D3_COLD].flags.os_accessible, check_parent,
				      check_parent ? device->parent->power.state : ACPI_STATE_D0);
	switch (plan.refusal) {
	case rules::Refusal::none:
		break;
	case rules::Refusal::not_supported:
		dev_warn(&device->dev, "Power state %s not supported\n", acpi_power_state_string(state));
		return -ENODEV;
	case rules::Refusal::parent:
		dev_warn(&device->dev, "Cannot transition to power state %s for parent in %s\n",
			 acpi_power_state_string(state), acpi_power_state_string(device->parent->power.state));
		return -ENODEV;
	case rules::Refusal::from_d3:
		dev_warn(&device->dev, "Cannot transition to non-D0 state from D3\n");
		return -ENODEV;
	}

	// Resources first, then the method; power is cut last.
	const int target = plan.first_target;
	int result = 0;
	if (device->power.flags.power_resources)
		result = acpi_power_transition(device, target);
	if (!result && has_ps_method(device, target) && ACPI_FAILURE(evaluate_ps_method(device, target)))
		result = -ENODEV;
	if (!result && plan.cut_power) {
		device->power.state = target;
		result = acpi_power_transition(device, ACPI_STATE_D3_COLD);
	}
	if (result) {
		dev_warn(&device->dev, "Failed to change power state to %s\n", acpi_power_state_string(state));
		return result;
	}
	device->power.state = state;
	return 0;
}
EXPORT_SYMBOL(acpi_device_set_power);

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
	if (state <= ACPI_STATE_D3_HOT && device->power.flags.power_resources) {
		if (int result = acpi_power_on_resources(device, state))
			return result;
		if (has_ps_method(device, state) && ACPI_FAILURE(evaluate_ps_method(device, state)))
			return -ENODEV;
	} else if (state == ACPI_STATE_UNKNOWN) {
		// Nothing says otherwise: the device is taken to be on, without
		// running "_PS0".
		state = ACPI_STATE_D0;
	}
	device->power.state = state;
	return 0;
}
EXPORT_SYMBOL(acpi_bus_init_power);

void acpi_device_fix_up_power(struct acpi_device *device)
{
	if (!device)
		return;
	if (device->power.state == ACPI_STATE_D0 && !device->power.flags.power_resources &&
	    !device->power.flags.explicit_get && has_ps_method(device, ACPI_STATE_D0))
		evaluate_ps_method(device, ACPI_STATE_D0);
}
EXPORT_SYMBOL_GPL(acpi_device_fix_up_power);

int acpi_device_update_power(struct acpi_device *device, int *state_p)
{
	if (!device)
		return -EINVAL;
	if (device->power.state == ACPI_STATE_UNKNOWN) {
		const int result = acpi_bus_init_power(device);
		if (!result && state_p)
			*state_p = device->power.state;
		return result;
	}
	int state = ACPI_STATE_UNKNOWN;
	if (int result = acpi_device_get_power(device, &state))
		return result;
	if (state == ACPI_STATE_UNKNOWN) {
		state = ACPI_STATE_D0;
		if (int result = acpi_device_set_power(device, state))
			return result;
	} else {
		if (device->power.flags.power_resources)
			if (int result = acpi_power_transition(device, state))
				return result;
		device->power.state = state;
	}
	if (state_p)
		*state_p = state;
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_device_update_power);

int acpi_bus_update_power(acpi_handle handle, int *state_p)
{
	struct acpi_device *device = device_of(handle);
	return device ? acpi_device_update_power(device, state_p) : -ENODEV;
}
EXPORT_SYMBOL_GPL(acpi_bus_update_power);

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

} // extern "C"

namespace {

// d_min and d_max of a physical device's companion for the target state
// (0 working, 1..5 sleep); -ENODATA when the firmware's answer is no state.
int acpi_dev_pm_get_state(struct device *dev, struct acpi_device *adev, u32 target, int *d_min_p, int *d_max_p)
{
	const unsigned int valid = valid_mask(adev);
	int d_min = ACPI_STATE_D0;
	int d_max = ACPI_STATE_D3_COLD;
	bool wakeup = false;
	char method[] = "_S0D";
	if (target > 0 && target <= 5) {
		method[2] = static_cast<char>('0' + target);
		unsigned long long value = 0;
		const rules::StateResult r = rules::sleep_d_min(read_integer(adev->handle, method, &value), value, valid);
		if (!r.ok)
			return -ENODATA;
		d_min = r.state;
		wakeup = device_may_wakeup(dev) && adev->wakeup.flags.valid && adev->wakeup.sleep_state >= target;
	} else if (target == 0) {
		wakeup = dev_pm_qos_flags(dev, DEVQOS_FLAG_REMOTE_WAKEUP) != PM_QOS_FLAGS_NONE &&
			 adev->wakeup.flags.valid;
	}
	if (wakeup) {
		method[2] = static_cast<char>('0' + target);
		method[3] = 'W';
		unsigned long long value = 0;
		const rules::StateResult r =
			rules::wake_d_max(read_integer(adev->handle, method, &value), value, valid, d_min, target > 0);
		if (!r.ok)
			return -ENODATA;
		d_max = r.state;
	}
	if (d_min_p)
		*d_min_p = d_min;
	if (d_max_p)
		*d_max_p = d_max;
	return 0;
}

// The low-power state for the target: the deepest state d_max allows.
int acpi_dev_pm_low_power(struct device *dev, struct acpi_device *adev, u32 target)
{
	int state = ACPI_STATE_D3_COLD;
	if (int error = acpi_dev_pm_get_state(dev, adev, target, nullptr, &state))
		return error;
	return acpi_device_set_power(adev, state);
}

int acpi_dev_pm_full_power(struct acpi_device *adev)
{
	return adev->flags.power_manageable ? acpi_device_set_power(adev, ACPI_STATE_D0) : 0;
}

} // namespace

extern "C" {

int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in)
{
	if (d_max_in < ACPI_STATE_D0 || d_max_in > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (d_max_in > ACPI_STATE_D3_HOT && dev_pm_qos_flags(dev, DEVQOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
		d_max_in = ACPI_STATE_D3_HOT;
	struct acpi_device *adev = companion_of(dev);
	if (!adev)
		return -ENODEV;
	int d_min = ACPI_STATE_D0, d_max = ACPI_STATE_D3_COLD;
	if (int error = acpi_dev_pm_get_state(dev, adev, acpi_target_system_state(), &d_min, &d_max))
		return error;
	if (d_max_in < d_min)
		return -EINVAL;
	if (d_min_p)
		*d_min_p = d_min;
	return rules::choose_sleep_state(d_min, d_max, d_max_in, valid_mask(adev));
}
EXPORT_SYMBOL(acpi_pm_device_sleep_state);

int __acpi_device_run_wake(struct acpi_device *adev, bool enable)
{
	struct acpi_device_wakeup *wakeup = &adev->wakeup;
	if (enable) {
		if (int error = acpi_enable_wakeup_device_power(adev, 0))
			return error;
		if (ACPI_FAILURE(acpi_enable_gpe(wakeup->gpe_device, static_cast<u32>(wakeup->gpe_number)))) {
			acpi_disable_wakeup_device_power(adev);
			return -EIO;
		}
	} else {
		// Without a "_PRW" there is no wake GPE of this device: the GPE
		// left at zero may be another device's.
		if (wakeup->flags.valid)
			acpi_disable_gpe(wakeup->gpe_device, static_cast<u32>(wakeup->gpe_number));
		acpi_disable_wakeup_device_power(adev);
	}
	return 0;
}

int acpi_pm_device_run_wake(struct device *dev, bool enable)
{
	if (!dev || !dev->power.run_wake)
		return -EINVAL;
	struct acpi_device *adev = companion_of(dev);
	if (!adev)
		return -ENODEV;
	return __acpi_device_run_wake(adev, enable);
}
EXPORT_SYMBOL(acpi_pm_device_run_wake);

int __acpi_device_sleep_wake(struct acpi_device *adev, u32 target, bool enable)
{
	return enable ? acpi_enable_wakeup_device_power(adev, static_cast<int>(target))
		      : acpi_disable_wakeup_device_power(adev);
}

int acpi_pm_device_sleep_wake(struct device *dev, bool enable)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	struct acpi_device *adev = companion_of(dev);
	if (!adev)
		return -ENODEV;
	const int error = __acpi_device_sleep_wake(adev, acpi_target_system_state(), enable);
	if (!error)
		dev_info(dev, "System wakeup %s by ACPI\n", enable ? "enabled" : "disabled");
	return error;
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

// The ACPI steps of the domain's callbacks, exported for domains that wrap
// them around steps of their own (the LPSS domain saves its registers
// between them).

// The companion's low-power state for the system's target, with wake-up
// armed when the device may wake the system.
int acpi_dev_suspend_late(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return 0;
	const u32 target = acpi_target_system_state();
	const bool wakeup = device_may_wakeup(dev) && adev->wakeup.flags.valid;
	if (wakeup)
		if (int error = __acpi_device_sleep_wake(adev, target, true))
			return error;
	const int error = acpi_dev_pm_low_power(dev, adev, target);
	if (error && wakeup)
		__acpi_device_sleep_wake(adev, target, false);
	return error;
}

int acpi_dev_resume_early(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return 0;
	const int error = acpi_dev_pm_full_power(adev);
	__acpi_device_sleep_wake(adev, ACPI_STATE_UNKNOWN, false);
	return error;
}

// The companion's low-power state at run time, with remote wake-up armed
// when the device's quality-of-service flags ask for it.
int acpi_dev_runtime_suspend(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return 0;
	const bool remote_wakeup = dev_pm_qos_flags(dev, DEVQOS_FLAG_REMOTE_WAKEUP) > PM_QOS_FLAGS_NONE;
	if (remote_wakeup && __acpi_device_run_wake(adev, true))
		return -EAGAIN;
	const int error = acpi_dev_pm_low_power(dev, adev, 0);
	if (error && remote_wakeup)
		__acpi_device_run_wake(adev, false);
	return error;
}

// The companion back in D0 at run time, with run-time wake-up disarmed.
int acpi_dev_runtime_resume(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	int error = 0;
	if (adev) {
		error = acpi_dev_pm_full_power(adev);
		__acpi_device_run_wake(adev, false);
	}
	return error;
}

} // extern "C"

// The power domain of physical devices with a companion.
namespace {

// A device-wake notification on the companion of a device in the domain:
// a wake-up event for the device, which resumes at run time.
void acpi_wakeup_device(acpi_handle, u32 event, void *context)
{
	auto *dev = static_cast<struct device *>(context);
	if (event != ACPI_NOTIFY_DEVICE_WAKE || !dev)
		return;
	pm_wakeup_event(dev, 0);
	pm_runtime_resume(dev);
}

int acpi_subsys_runtime_suspend(struct device *dev)
{
	if (int ret = pm_generic_runtime_suspend(dev))
		return ret;
	return acpi_dev_runtime_suspend(dev);
}

int acpi_subsys_runtime_resume(struct device *dev)
{
	const int error = acpi_dev_runtime_resume(dev);
	return error ? error : pm_generic_runtime_resume(dev);
}

int acpi_subsys_prepare(struct device *dev)
{
	const int ret = pm_generic_prepare(dev);
	if (ret < 0)
		return ret;
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev || !pm_runtime_suspended(dev) || device_may_wakeup(dev) != !!adev->wakeup.prepare_count)
		return 0;
	const u32 target = acpi_target_system_state();
	if (target == 0)
		return 1;
	if (adev->power.flags.dsw_present)
		return 0;
	int state = ACPI_STATE_D3_COLD;
	if (acpi_dev_pm_get_state(dev, adev, target, nullptr, &state))
		return 0;
	return state == adev->power.state ? 1 : 0;
}

void acpi_subsys_complete(struct device *dev)
{
	pm_generic_complete(dev);
	// A device left suspended through the transition is woken now.
	if (dev->power.direct_complete)
		pm_request_resume(dev);
}

int acpi_subsys_suspend(struct device *dev)
{
	pm_runtime_resume(dev);
	return pm_generic_suspend(dev);
}

int acpi_subsys_freeze(struct device *dev)
{
	pm_runtime_resume(dev);
	return pm_generic_freeze(dev);
}

int acpi_subsys_poweroff(struct device *dev)
{
	pm_runtime_resume(dev);
	return pm_generic_poweroff(dev);
}

int acpi_subsys_suspend_late(struct device *dev)
{
	const int ret = pm_generic_suspend_late(dev);
	return ret ? ret : acpi_dev_suspend_late(dev);
}

int acpi_subsys_poweroff_late(struct device *dev)
{
	const int ret = pm_generic_poweroff_late(dev);
	return ret ? ret : acpi_dev_suspend_late(dev);
}

int acpi_subsys_resume_early(struct device *dev)
{
	const int ret = acpi_dev_resume_early(dev);
	return ret ? ret : pm_generic_resume_early(dev);
}

int acpi_subsys_restore_early(struct device *dev)
{
	const int ret = acpi_dev_resume_early(dev);
	return ret ? ret : pm_generic_restore_early(dev);
}

// The device model's generic callbacks of the phases the domain leaves
// alone, so that a device in the domain keeps its driver's behaviour.
constinit struct dev_pm_domain acpi_general_pm_domain = {
	.ops = {
		.prepare = acpi_subsys_prepare,
		.complete = acpi_subsys_complete,
		.suspend = acpi_subsys_suspend,
		.resume = pm_generic_resume,
		.freeze = acpi_subsys_freeze,
		.thaw = pm_generic_thaw,
		.poweroff = acpi_subsys_poweroff,
		.restore = pm_generic_restore,
		.suspend_late = acpi_subsys_suspend_late,
		.resume_early = acpi_subsys_resume_early,
		.freeze_late = pm_generic_freeze_late,
		.thaw_early = pm_generic_thaw_early,
		.poweroff_late = acpi_subsys_poweroff_late,
		.restore_early = acpi_subsys_restore_early,
		.suspend_noirq = pm_generic_suspend_noirq,
		.resume_noirq = pm_generic_resume_noirq,
		.freeze_noirq = pm_generic_freeze_noirq,
		.thaw_noirq = pm_generic_thaw_noirq,
		.poweroff_noirq = pm_generic_poweroff_noirq,
		.restore_noirq = pm_generic_restore_noirq,
		.runtime_suspend = acpi_subsys_runtime_suspend,
		.runtime_resume = acpi_subsys_runtime_resume,
		.runtime_idle = nullptr,
	},
};

} // namespace

extern "C" {

int acpi_dev_pm_attach(struct device *dev, bool power_on)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return -ENODEV;
	if (dev->pm_domain)
		return -EEXIST;
	acpi_add_pm_notifier(adev, acpi_wakeup_device, dev);
	dev->pm_domain = &acpi_general_pm_domain;
	if (power_on) {
		acpi_dev_pm_full_power(adev);
		__acpi_device_run_wake(adev, false);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_dev_pm_attach);

void acpi_dev_pm_detach(struct device *dev, bool power_off)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev || dev->pm_domain != &acpi_general_pm_domain)
		return;
	dev->pm_domain = nullptr;
	acpi_remove_pm_notifier(adev, acpi_wakeup_device);
	if (power_off) {
		// The device is unused from here on: its limits go, and it is put
		// into its working-state low-power choice.
		dev_pm_qos_hide_latency_limit(dev);
		dev_pm_qos_hide_flags(dev);
		__acpi_device_run_wake(adev, false);
		if (adev->flags.power_manageable)
			acpi_dev_pm_low_power(dev, adev, 0);
	}
}
EXPORT_SYMBOL_GPL(acpi_dev_pm_detach);

} // extern "C"
