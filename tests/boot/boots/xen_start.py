# The Xen guest over the stand-in hypervisor: guest start, the initial domain's console, emulated-device unplug, the platform PCI device and the sleep hooks.

# The kernel over the stand-in hypervisor boots as a hardware-virtual Xen
# guest: the detection finds Xen, the version line, the hypercall page and
# the shared-info page; the start's in-kernel cases, on two processors so
# that the second one registers its own information record.
ktest_boot('xen_start_hvm_guest', smp=2, words='xen_standin loglevel=8 ktest=xen_start,xen_platform_pci',
    expect=['xen_standin: the stand-in hypervisor answers for Xen', 'Hypervisor detected: Xen HVM',
            'Xen version 4.4.', 'Xen Platform PCI: unrecognised magic value', ALL_PASSED],
    expect_not=['BUG', 'WARNING: .*enlighten'], timeout=180)
# "unnecessary" records the unplug value even without the platform device:
# paravirtual and emulated disks then both run.
ktest_boot('xen_start_unplug_unnecessary',
    words='xen_standin xen_emul_unplug=unnecessary,nics,bogus '
          'ktest=xen_start.absent_platform_device_unplugs_nothing',
    expect=["unrecognised option 'bogus' in parameter 'xen_emul_unplug'",
            'Xen Platform PCI: unrecognised magic value', 'ktest: 1 passed, 0 failed'],
    timeout=120)

# The guest reaches its first program, which powers the machine off.
user_test_boot('xen_start_hvm_guest_reaches_init', 'xen_standin only=pipes',
    expect=['Hypervisor detected: Xen HVM', 'Xen version 4.4.', 'user-test: PASS pipes'],
    expect_exit=0, timeout=180)
# reboot -f and poweroff -f end the machine. A hardware-virtual guest keeps
# the machine's own restart and power-off, as on the PC it boots as.
for name, words, line in (('reboot', 'reboot -f', 'reboot: Restarting system'),
                          ('poweroff', 'poweroff -f', 'reboot: Power down')):
    boot(f'xen_start_hvm_guest_{name}_f',
        initrd=USER_TESTS_CPIO,
        append=CONSOLE + f' xen_standin rdinit=/bin/busybox -- {words}',
        expect=['Hypervisor detected: Xen HVM', line],
        expect_exit=0, timeout=180)
# The Xen machine operations end the machine through the hypervisor: a
# shutdown request for a restart resets it (QEMU leaves on the reset), one
# for a power-off ends QEMU through its debug-exit device (status 177).
boot('xen_start_restart_through_the_hypervisor',
    append=CONSOLE + ' xen_standin ktest=xen_start.restart_ends_the_machine_through_the_hypervisor',
    expect=['xen_standin: the domain restarts'], expect_not=['the restart returned'],
    expect_exit=0, timeout=120)
boot('xen_start_power_off_through_the_hypervisor',
    append=CONSOLE + ' xen_standin ktest=xen_start.power_off_ends_the_machine_through_the_hypervisor',
    expect=['xen_standin: the domain powers off .reason 0.'], expect_not=['the power-off returned'],
    expect_exit=177, timeout=120)
# A panic ends the guest through the hypervisor as a crash.
boot('xen_start_panic_is_a_crash_shutdown', append=CONSOLE + ' xen_standin',
    expect=[NO_INIT, 'xen_standin: the domain powers off .reason 3.'],
    expect_exit=177, timeout=120)
