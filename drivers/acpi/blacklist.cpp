// Firmware on which ACPI must not be used. Present form: the deny list is
// matched against the DMI tables, which this platform does not read yet,
// so nothing is on it.
#include <varno/acpi.h>
#include <varno/init.h>

extern "C" int __init acpi_blacklisted(void)
{
	return 0;
}
