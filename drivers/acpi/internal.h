// What the ACPI device-object files share among themselves.
#pragma once

#include <acpi/acpi_bus.h>

extern "C" {
// "MODALIAS=" with the object's modalias text; nothing without ids.
int acpi_device_uevent_modalias_of(struct acpi_device *adev, struct kobj_uevent_env *env);
// Whether handle is a dock ("_DCK") or an ejectable ATA bay.
bool acpi_dock_match(acpi_handle handle);
bool acpi_bay_match(acpi_handle handle);
}
