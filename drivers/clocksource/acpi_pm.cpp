// The ACPI power-management timer. Present form: only its port, found in
// the FADT at start-up; the clock source comes with the clock subsystem.
#include <varno/types.h>

extern "C" {
// I/O port of the 24- or 32-bit counter; 0 when the machine has none.
u32 pmtmr_ioport;
}
