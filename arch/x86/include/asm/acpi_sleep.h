// What the x86 set-up offers the ACPI sleep code: the low-level S3 entry
// and the real-mode wake-up entry (the firmware waking vector).
#pragma once


extern "C" {
// Saves the processor state, enters S3 through the kit and returns after
// resume with 0, -EINVAL when the wake-up code is not in place, or -EPERM
// when the wake would overwrite the kernel (acpi_wakeup_keeps_kernel).
extern int (*acpi_suspend_lowlevel)(void);
int x86_acpi_suspend_lowlevel(void);
// False, with the reason printed, when the kernel came from QEMU's -kernel
// image and lies inside it, or RAM does, where the wake-up reset writes
// that image back.
bool acpi_wakeup_keeps_kernel(void);
// Physical address of the wake-up code (the S3 firmware waking vector);
// 0 when the trampoline is not set up.
extern unsigned long wakeup_start;
// What the wake-up code does first: bit 0 calls the video BIOS, bit 1
// sets the boot video mode, bit 2 beeps ("acpi_sleep=").
extern unsigned long acpi_realmode_flags;
}
