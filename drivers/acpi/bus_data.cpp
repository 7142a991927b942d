// The device object of an ACPI node: attached to the node as data under
// the tag acpi_bus_data_handler when the object is made for it.
#include <acpi/acpi_bus.h>
#include <varno/errno.h>
#include <varno/export.h>

extern "C" void acpi_bus_data_handler(acpi_handle, void *)
{
	// The tag only: the device object's life is its own reference count.
}
EXPORT_SYMBOL_GPL(acpi_bus_data_handler);

extern "C" int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
	if (!device)
		return -EINVAL;
	void *data = nullptr;
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_bus_data_handler, &data)) || !data) {
		*device = nullptr;
		return -ENODEV;
	}
	*device = static_cast<struct acpi_device *>(data);
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_bus_get_device);
