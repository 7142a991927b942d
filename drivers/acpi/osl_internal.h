// What the files of the ACPI OS services layer share among themselves.
#pragma once

extern "C" {
// Destroys "kacpid", "kacpi_notify" and "kacpi_hotplug" (osl_work.cpp).
void acpi_os_destroy_queues(void);
// Whether acpi_os_initialize1 made the work queues (osl_work.cpp).
bool acpi_os_queues_ready(void);
// Whether the kit's SCI handler is installed (osl_io.cpp).
bool acpi_os_sci_installed(void);
// Installs the _OSI handler and applies the choices of "acpi_osi=" and the
// DMI quirks to the kit's interface list (osl_osi.cpp).
void acpi_osi_setup_late(void);
}
