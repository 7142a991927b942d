# Booted by EFI firmware (OVMF): the firmware's memory map and system
# table taken over at boot, its runtime services in virtual mode, its
# variables and the /sys/firmware/efi tree.

# EFI boot set-up, the memory map, the early console and the boot graphics


# EFI runtime services, virtual mode, variables and the sysfs tree
# The variable layer over a store of the test's own, the configuration
# table scan and the runtime-map directory over made-up tables (a boot
# without EFI: the firmware's own cases skip).
ktest_boot('efi_runtime_without_firmware', 'ktest=efivars,efi_tables,efi_runtime')
