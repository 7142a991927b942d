// What the x86 set-up offers the ACPI sleep code: the low-level S3 entry
// and the real-mode wake-up entry. Neither is set up on this system yet:
// the routine is absent and the entry's address 0, so suspend to RAM
// cannot be entered.
#pragma once

extern "C" {
// Saves the processor state, enters S3 through the kit and returns after
// resume with 0 or an error; null when S3 cannot be supported.
extern int (*acpi_suspend_lowlevel)(void);
// Physical address of the wake-up code (the S3 firmware waking vector);
// 0 when the trampoline is not set up.
extern unsigned long wakeup_start;
}
