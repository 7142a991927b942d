// The EFI facilities the kernel uses: bits of one flags word, asked
// through efi_enabled.
#pragma once

extern "C" bool efi_enabled(int facility);

// The boot loader entered the kernel through EFI (it signed the boot
// block's EFI information "EL32" or "EL64").
inline constexpr int EFI_BOOT = 0;
// The firmware's run-time services are in use.
inline constexpr int EFI_RUNTIME_SERVICES = 3;
