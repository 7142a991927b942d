// The ACPI power-management timer, as other clocks use it to calibrate.
#pragma once

#include <varno/types.h>

extern "C" {
// I/O port of the counter; 0 when the machine has none (or it failed its
// check).
extern u32 pmtmr_ioport;
// A read that tolerates unlatched counters: three reads in order agree.
u32 acpi_pm_read_verified(void);
}
