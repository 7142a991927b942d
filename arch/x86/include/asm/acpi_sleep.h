// What the x86 set-up offers the ACPI sleep code: the low-level S3 entry
// and the real-mode wake-up entry (the firmware waking vector).
#pragma once


extern "C" {
// Saves the processor state, enters S3 through the kit and returns after
// resume with 0, or -EINVAL when the wake-up code is not in place.
extern int (*acpi_suspend_lowlevel)(void);
int x86_acpi_suspend_lowlevel(void);
// Physical address of the wake-up code (the S3 firmware waking vector);
// 0 when the trampoline is not set up.
extern unsigned long wakeup_start;
// What the wake-up code does first: bit 0 calls the video BIOS, bit 1
// sets the boot video mode, bit 2 beeps ("acpi_sleep=").
extern unsigned long acpi_realmode_flags;
}
