// What the platform error interfaces share among their own files and
// their in-kernel tests.
#pragma once

#include <acpi/apei.h>
#include <acpi/ghes.h>

struct platform_device;
struct pstore_info;

extern "C" {
// HEST start-up over a table already found (acpi_hest_init finds it).
void hest_init_table(struct acpi_table_hest *table);
// The "GHES" devices made at start-up, so that a test can take them
// down again.
void hest_unregister_ghes_devices(void);
// The i-th device of the last start-up, or null.
struct platform_device *hest_ghes_device(unsigned int i);

// ERST start-up over a table already found: 0 or an error, erst_disable
// set on failure. erst_exit undoes a successful one (tests).
int erst_init_table(struct acpi_table_erst *table);
void erst_exit_table(void);
// The persistent-store back end (tests call its operations).
struct pstore_info *erst_pstore_info(void);

// GHES: the driver's start-up, and one source's processing (tests drive
// polled sources by hand).
int ghes_proc(struct ghes *ghes);
// Starts the driver whatever the boot found (tests; a started one stays).
int ghes_start(void);
extern struct platform_driver ghes_platform_driver;
extern bool ghes_started;
}
