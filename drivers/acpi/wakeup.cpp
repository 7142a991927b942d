// Wake-up devices across system sleep: every object of the wake-up list
// with a valid "_PRW" that may wake the system, or has wake-up armed for
// run time, gets its GPE into the wake mask (and, when it may wake the
// system, its wake-up power) for the sleep state, and loses both after.
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/sleep.h>
#include <varno/device.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>

namespace {

bool may_wake_system(struct acpi_device *dev)
{
	return dev->dev.power.can_wakeup && device_may_wakeup(&dev->dev);
}

// The objects a transition to sleep_state arms or disarms.
bool selected(struct acpi_device *dev, u8 sleep_state)
{
	return dev->wakeup.flags.valid && sleep_state <= dev->wakeup.sleep_state &&
	       (may_wake_system(dev) || dev->wakeup.prepare_count);
}

} // namespace

extern "C" void acpi_enable_wakeup_devices(u8 sleep_state)
{
	struct acpi_device *dev, *next;
	list_for_each_entry_safe(dev, next, &acpi_wakeup_device_list, wakeup_list) {
		if (!selected(dev, sleep_state))
			continue;
		if (may_wake_system(dev))
			acpi_enable_wakeup_device_power(dev, sleep_state);
		acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, static_cast<u32>(dev->wakeup.gpe_number),
				       ACPI_GPE_ENABLE);
	}
}

extern "C" void acpi_disable_wakeup_devices(u8 sleep_state)
{
	struct acpi_device *dev, *next;
	list_for_each_entry_safe(dev, next, &acpi_wakeup_device_list, wakeup_list) {
		if (!selected(dev, sleep_state))
			continue;
		acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, static_cast<u32>(dev->wakeup.gpe_number),
				       ACPI_GPE_DISABLE);
		if (may_wake_system(dev))
			acpi_disable_wakeup_device_power(dev);
	}
}

extern "C" int __init acpi_wakeup_device_init(void)
{
	MutexGuard guard(acpi_device_lock);
	struct acpi_device *dev, *next;
	list_for_each_entry_safe(dev, next, &acpi_wakeup_device_list, wakeup_list) {
		// The buttons are the objects able to wake the system from the
		// start; their GPEs stay enabled.
		if (!dev->dev.power.can_wakeup)
			continue;
		acpi_enable_gpe(dev->wakeup.gpe_device, static_cast<u32>(dev->wakeup.gpe_number));
		device_set_wakeup_enable(&dev->dev, true);
	}
	return 0;
}
