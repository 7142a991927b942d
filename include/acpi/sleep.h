// ACPI system sleep as the rest of the kernel calls it: start-up, the
// target state of a transition, the "acpi_sleep=" setters, NVS ranges,
// reset through the FADT and the wake-up devices.
#pragma once

#include <varno/types.h>

struct platform_suspend_ops;

extern "C" {
// Finds the supported S-states and installs the suspend, suspend-to-idle,
// hibernation and power-off callbacks (drivers/acpi/sleep.cpp).
void acpi_sleep_init(void);
// The S-state of the transition in progress, 0 when none.
u32 acpi_target_system_state(void);
// Whether the firmware defines the state's sleep type values (and, on a
// hardware-reduced platform, the FADT has the sleep registers).
bool acpi_sleep_state_supported(u8 sleep_state);
// Whether start-up found acpi_state supported.
bool acpi_sleep_state_offered(u32 acpi_state);
// The suspend callbacks installed (the old-ordering set when chosen).
const struct platform_suspend_ops *acpi_sleep_suspend_ops(void);
// Starts a suspend (S1, S3, S5) or hibernation (S4); -EINVAL otherwise.
int acpi_suspend(u32 acpi_state);
// Evaluates \_TTS with acpi_state.
void acpi_sleep_tts_switch(u32 acpi_state);
// "acpi_sleep=nonvs", "nonvs_s3", "old_ordering", "s4_nohwsig".
void acpi_nvs_nosave(void);
void acpi_nvs_nosave_s3(void);
void acpi_old_suspend_ordering(void);
void acpi_no_s4_hw_signature(void);
// Undoes acpi_nvs_nosave_s3 (in-kernel tests).
void acpi_nvs_nosave_s3_clear(void);
// Powers off through S5.
void acpi_power_off(void);
// Resets through the FADT's reset register when it may.
void acpi_reboot(void);

// NVS memory (drivers/acpi/nvs.cpp).
int acpi_nvs_register(u64 start, u64 size);
// Forgets the range registered with exactly these bounds (in-kernel
// tests); -ENOENT when there is none.
int acpi_nvs_unregister(u64 start, u64 size);
// Calls func(start, size, data) for each range, stopping at the first
// non-zero result, which it returns.
int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data);
int suspend_nvs_alloc(void);
void suspend_nvs_free(void);
int suspend_nvs_save(void);
void suspend_nvs_restore(void);
// Pieces recorded and copies allocated, for the in-kernel tests.
unsigned int suspend_nvs_piece_count(void);
unsigned int suspend_nvs_copy_count(void);

// Wake-up devices (drivers/acpi/wakeup.cpp).
void acpi_enable_wakeup_devices(u8 sleep_state);
void acpi_disable_wakeup_devices(u8 sleep_state);
int acpi_wakeup_device_init(void);
}
