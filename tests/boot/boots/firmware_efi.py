# Booted by EFI firmware (OVMF): the firmware's memory map and system
# table taken over at boot, its runtime services in virtual mode, its
# variables and the /sys/firmware/efi tree.

# EFI boot set-up, the memory map, the early console and the boot graphics

# The boot shim's EFI form (varno.efi), started by OVMF, leaves boot
# services and hands over the system table and the firmware's memory map:
# the kernel reports the firmware and every descriptor, and its EFI suite
# passes. On q35 too.
EFI_FIRMWARE = "efi: EFI v[0-9]+[.][0-9]+ by EDK II"
EFI_MEMMAP = "efi: mem00: type=[0-9]+, attr=0x[0-9a-f]+, range=.0x[0-9a-f]{16}-0x[0-9a-f]{16}. .[0-9]+MB."
ktest_boot('efi_boot_memory_map_pc', 'ktest=efi', efi=True, memory='256M',
           expect=[EFI_FIRMWARE, EFI_MEMMAP, ALL_PASSED], timeout=120)
ktest_boot('efi_boot_memory_map_q35', 'ktest=efi', efi=True, machine='q35', memory='256M',
           expect=[EFI_FIRMWARE, EFI_MEMMAP, ALL_PASSED], timeout=120)
# The user-test archive's programs, read from QEMU's configuration device
# by the EFI shim; the second serial line looped back at its far end for
# tty_signals, as in the archive's PVH boots.
user_test_boot('efi_user_tests', 'efi_files=expect', efi=True, serial2_echo=True, memory='384M', timeout=600)
# "noefi": no runtime services, no memory map kept; the boot goes on.
ktest_boot('efi_noefi', 'noefi ktest=efi', efi=True, memory='256M',
           expect=[EFI_FIRMWARE, ALL_PASSED], expect_not=['efi: mem00: '], timeout=120)
# The early console draws into the framebuffer the firmware left; kept
# after boot it maps the whole framebuffer once.
ktest_boot('efi_early_console', 'earlyprintk=efi,keep ktest=efi', efi=True, memory='256M',
           expect=['console .earlyefi0. enabled', ALL_PASSED], timeout=120)
# A broken system table or memory map, handed over by the shim's test
# option, is refused with its message and the boot goes on without it.
boot('efi_bad_system_table_refused', **to_the_end(
    efi=True, memory='256M', append=CONSOLE,
    qemu_arg=['-fw_cfg', 'name=opt/varno/efi_test,string=bad_systab'],
    expect=['efi: System table signature incorrect!'], expect_not=[EFI_FIRMWARE, 'efi: mem00: '],
    timeout=120))
boot('efi_bad_memory_map_refused', **to_the_end(
    efi=True, memory='256M', append=CONSOLE,
    qemu_arg=['-fw_cfg', 'name=opt/varno/efi_test,string=bad_memmap'],
    expect=['efi: Memory map of [0-9]+ bytes in descriptors of 8 bytes is malformed', EFI_FIRMWARE,
            'efi: Could not map the memory map!'],
    expect_not=['efi: mem00: ', 'Oops'], timeout=120))


# EFI runtime services, virtual mode, variables and the sysfs tree
# The variable layer over a store of the test's own, the configuration
# table scan and the runtime-map directory over made-up tables (a boot
# without EFI: the firmware's own cases skip).
ktest_boot('efi_runtime_without_firmware', 'ktest=efivars,efi_tables,efi_runtime',
           expect=['efivars: duplicate variable: Alpha-5661726e-6f00-4b54-817e-516573740001\n'])
# Under OVMF on both machines: virtual mode entered, the clock and a
# variable of our own through the firmware's real store (each boot its own
# copy of the store), the /sys/firmware/efi files and the runtime map, and
# the ACPI root pointer from the configuration tables.
# In 128 MiB OVMF's own memory leaves no free 2 MiB-aligned room below
# 4 GiB for the image, so the EFI boots have 256 MiB.
for machine in ('pc', 'q35'):
    ktest_boot('efi_runtime_under_ovmf_' + machine, 'ktest=efi_runtime,efi_tables', efi=True, machine=machine,
               memory='256M', timeout=120)
# The old mapping scheme: the regions in the kernel's own mappings, the one
# physical-mode call, and no runtime map.
ktest_boot('efi_runtime_under_ovmf_old_map', 'efi=old_map ktest=efi_runtime', efi=True, memory='256M',
           timeout=120)
# "noefi": /sys/firmware/efi and the variable operations stay, but no
# virtual mode, no runtime map and no "efivars" device.
ktest_boot('efi_runtime_under_ovmf_noefi', 'noefi ktest=efi_runtime', efi=True, memory='256M', timeout=120)
# A user program reads /sys/firmware/efi under OVMF.
user_test_boot('efi_files_under_ovmf', 'only=efi_files efi_files=expect', efi=True, timeout=240)
