// The device object of an ACPI node: attached to the node as data under
// the tag acpi_scan_drop_device when the scan registers the object, or
// under acpi_bus_data_handler by code that builds an object and its node
// itself (the in-kernel tests' hand-built nodes), whose object is not
// deleted with the node.
#include <acpi/acpi_bus.h>
#include <varno/errno.h>
#include <varno/export.h>

extern "C" void acpi_bus_data_handler(acpi_handle, void *)
{
	// The tag only: such an object's life is its maker's.
}
EXPORT_SYMBOL_GPL(acpi_bus_data_handler);

extern "C" int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
	if (!device)
		return -EINVAL;
	*device = nullptr;
	if (!handle || handle == ACPI_INVALID_HANDLE)
		return -ENODEV;
	void *data = nullptr;
	if ((ACPI_FAILURE(acpi_get_data(handle, acpi_scan_drop_device, &data)) || !data) &&
	    (ACPI_FAILURE(acpi_get_data(handle, acpi_bus_data_handler, &data)) || !data))
		return -ENODEV;
	*device = static_cast<struct acpi_device *>(data);
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_bus_get_device);
