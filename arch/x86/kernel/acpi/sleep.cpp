// The x86 side of ACPI suspend to RAM. No real-mode wake-up trampoline is
// installed, so there is no low-level entry and no waking vector: the
// ACPI sleep code refuses S3 through them.
#include <asm/acpi_sleep.h>

extern "C" {
int (*acpi_suspend_lowlevel)(void) = nullptr;
constinit unsigned long wakeup_start = 0;
}
