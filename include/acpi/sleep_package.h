// The sleep-state objects of the firmware's definition blocks, read
// without an AML interpreter: "Name (_Sx_, Package () { typ_a, typ_b, ... })"
// is found by its bytes and its first two integers decoded.
#pragma once

#include <varno/types.h>

struct acpi_sleep_type {
	u8 typ_a; // SLP_TYP for the PM1a control block
	u8 typ_b; // and for PM1b
};

extern "C" {
// Looks for the named package (four characters, e.g. "_S5_") in an AML
// byte stream of len bytes (a table body, after its 36-byte header) and
// decodes its first two elements. 0, -ENOENT when there is no such
// package, -EINVAL when its encoding cannot be read within the bytes.
int acpi_find_sleep_package(const u8 *aml, size_t len, const char name[4], struct acpi_sleep_type *out);

// Reads the soft-off state (S5) from the DSDT or an SSDT during start-up
// and, when the FADT has a PM1a control block in I/O space, installs the
// ACPI power-off as pm_power_off.
void acpi_sleep_init(void);
// Enters S5 through the PM1 control blocks.
void acpi_power_off(void);
}
