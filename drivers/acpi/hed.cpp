// The hardware error device ("PNP0C33"): its notifications announce that
// the platform saw a hardware error. The error sources that read the
// platform's records subscribe through a blocking notifier chain, called
// in process context for every notification.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/notifier.h>

namespace {

constinit const struct acpi_device_id acpi_hed_ids[] = {
	{"PNP0C33", 0},
	{"", 0},
};

// The one HED's node; written by add and remove, which the bus serialises.
acpi_handle hed_handle;

BLOCKING_NOTIFIER_HEAD(acpi_hed_notify_list);

void acpi_hed_notify(struct acpi_device *, u32)
{
	blocking_notifier_call_chain(&acpi_hed_notify_list, 0, nullptr);
}

int acpi_hed_add(struct acpi_device *device)
{
	// Only one hardware error device per platform.
	if (hed_handle)
		return -EINVAL;
	hed_handle = device->handle;
	return 0;
}

int acpi_hed_remove(struct acpi_device *)
{
	hed_handle = nullptr;
	return 0;
}

constinit struct acpi_driver acpi_hed_driver = {
	.name = "hardware_error_device",
	.class_ = "hardware_error",
	.ids = acpi_hed_ids,
	.ops = {.add = acpi_hed_add, .remove = acpi_hed_remove, .notify = acpi_hed_notify},
};


} // namespace

extern "C" {

int register_acpi_hed_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_acpi_hed_notifier);

void unregister_acpi_hed_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_acpi_hed_notifier);

int __init acpi_hed_driver_init(void)
{
	if (acpi_disabled)
		return -ENODEV;
	return acpi_bus_register_driver(&acpi_hed_driver);
}

void acpi_hed_driver_exit(void)
{
	acpi_bus_unregister_driver(&acpi_hed_driver);
}

} // extern "C"

module_init(acpi_hed_driver_init);
module_exit(acpi_hed_driver_exit);
