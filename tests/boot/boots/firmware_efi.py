# Booted by EFI firmware (OVMF): the firmware's memory map and system
# table taken over at boot, its runtime services in virtual mode, its
# variables and the /sys/firmware/efi tree.

# EFI boot set-up, the memory map, the early console and the boot graphics


# EFI runtime services, virtual mode, variables and the sysfs tree
# The variable layer over a store of the test's own, the configuration
# table scan and the runtime-map directory over made-up tables (a boot
# without EFI: the firmware's own cases skip).
ktest_boot('efi_runtime_without_firmware', 'ktest=efivars,efi_tables,efi_runtime')
# Under OVMF on both machines: virtual mode entered, the clock and a
# variable of our own through the firmware's real store (each boot its own
# copy of the store), the /sys/firmware/efi files and the runtime map, and
# the ACPI root pointer from the configuration tables.
for machine in ('pc', 'q35'):
    ktest_boot('efi_runtime_under_ovmf_' + machine, 'ktest=efi_runtime,efi_tables', efi=True, machine=machine,
               timeout=120)
# The old mapping scheme: the regions in the kernel's own mappings, the one
# physical-mode call, and no runtime map.
ktest_boot('efi_runtime_under_ovmf_old_map', 'efi=old_map ktest=efi_runtime', efi=True, timeout=120)
# "noefi": /sys/firmware/efi and the variable operations stay, but no
# virtual mode, no runtime map and no "efivars" device.
ktest_boot('efi_runtime_under_ovmf_noefi', 'noefi ktest=efi_runtime', efi=True, timeout=120)
# A user program reads /sys/firmware/efi under OVMF.
user_test_boot('efi_files_under_ovmf', 'only=efi_files efi_files=expect', efi=True, timeout=240)
