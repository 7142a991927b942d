// Docking stations: whether a device object is a station or depends on
// one.
//
// Present form: the dock driver's records (stations and their dependent
// devices) come with the namespace scan, which registers the stations it
// finds. Until then a station is an object whose maker marked it as one,
// and no station has dependent devices.
#include <acpi/acpi_bus.h>
#include <varno/export.h>

extern "C" bool is_dock_device(struct acpi_device *adev)
{
	return adev && adev->flags.is_dock_station;
}
EXPORT_SYMBOL_GPL(is_dock_device);
