# Booted by EFI firmware (OVMF): the firmware's memory map and system
# table taken over at boot, its runtime services in virtual mode, its
# variables and the /sys/firmware/efi tree.

# EFI boot set-up, the memory map, the early console and the boot graphics


# EFI runtime services, virtual mode, variables and the sysfs tree

