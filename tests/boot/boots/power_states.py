# System sleep and hibernation: suspend to idle and to RAM with the
# machine woken through QEMU's monitor, the snapshot image, its writer and
# reader on swap, and hibernation with the resume at the next boot.

# Suspend to idle and to RAM, the /sys/power files and the processor state
# The suspend sequence with a platform of the tests' own: each test level
# stops it at its point (five seconds' wait each), suspend_again enters
# again, suspend to idle waits for its wake-up event, and refusals are
# counted with their error; on two processors.
ktest_boot('suspend_levels_idle_and_refusals', smp=2,
    words='ktest=suspend.each_test_level_stops_at_its_point,suspend.suspend_again_enters_again,'
          'suspend.suspend_to_idle_waits_for_a_wake_up_event,suspend.refusals_are_counted_with_their_error',
    expect=['ktest: [0-9]+ passed, 0 failed'],
    expect_not=['WARNING: ', 'BUG'], timeout=180)
# /sys/power through a sysfs mount, the busy refusal and the console
# switch.
ktest_boot('sys_power_files_and_console_switch', words='ktest=sys_power,pm_console',
    expect=['ktest: [0-9]+ passed, 0 failed'], expect_not=['WARNING: ', 'BUG'], timeout=120)
# The machine's own suspend to RAM, through "mem" written to the state
# file: once QEMU reports the suspended state the runner wakes it, the
# firmware starts the real-mode wake-up code at the waking vector, and the
# kernel comes back with its timers, serial port, a new task and the
# statistics counting the success; on both machines, with two processors.
# QEMU's wake-up is a machine reset, which writes the boot image's ELF
# segments back where -kernel loaded them (and clears their tails): the
# kernel is placed above them and their range is kept from use.
for machine in ('pc', 'q35'):
    ktest_boot(f'suspend_to_ram_and_wake_{machine}', machine=machine, smp=2, load_addr='0x2000000',
        words='memmap=20M$1M ktest=suspend_mem.the_machine_sleeps_in_s3_and_comes_back',
        monitor_after_status=[('ktest: entering suspend to RAM', 'paused (suspended)', 'system_wakeup')],
        expect=['ACPI: Preparing to enter system sleep state S3', 'ACPI: Low-level resume complete',
                'ktest: back from suspend to RAM', 'ktest: PASS suspend_mem.the_machine_sleeps_in_s3_and_comes_back',
                'ktest: 1 passed, 0 failed'],
        expect_not=['WARNING: ', 'BUG'], timeout=120)


# The snapshot image and the image on swap


# Hibernation: control, the snapshot device and the resume at boot

