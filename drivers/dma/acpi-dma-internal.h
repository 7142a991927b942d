// The ACPI DMA lookup's copy of the CSRT, shared with its in-kernel tests.
#pragma once

#include <acpi/actbl.h>

inline constexpr char ACPI_SIG_CSRT[] = "CSRT";

// The table as start-up found it: none, with the table manager's status
// (AE_NOT_FOUND when the firmware has no CSRT).
struct acpi_dma_csrt {
	const struct acpi_table_header *table;
	acpi_status status;
};

extern "C" {
extern struct acpi_dma_csrt acpi_dma_csrt;
// Puts another table (or none, with a status) in the copy's place under
// the lookup's lock, and returns the one it held: for the tests, which
// build tables of their own.
const struct acpi_table_header *acpi_dma_swap_csrt(const struct acpi_table_header *table, acpi_status status,
						   acpi_status *old_status);
}
