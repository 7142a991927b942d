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
# kernel is placed above them and their range is kept from use, with
# room for the image to grow (it reaches past 21 MiB now).
for machine in ('pc', 'q35'):
    ktest_boot(f'suspend_to_ram_and_wake_{machine}', machine=machine, smp=2, load_addr='0x2000000',
        words='memmap=24M$1M ktest=suspend_mem.the_machine_sleeps_in_s3_and_comes_back',
        monitor_after_status=[('ktest: entering suspend to RAM', 'paused (suspended)', 'system_wakeup')],
        expect=['ACPI: Preparing to enter system sleep state S3', 'ACPI: Low-level resume complete',
                'ktest: back from suspend to RAM', 'ktest: PASS suspend_mem.the_machine_sleeps_in_s3_and_comes_back',
                'ktest: 1 passed, 0 failed'],
        expect_not=['WARNING: ', 'BUG'], timeout=120)


# The snapshot image and the image on swap
# The whole-system cases keep the image three times over (its copies, the
# test's own copy and the swap disk in RAM): they run on a machine with
# room for that, two processors so that the copy stops the other one.
ktest_boot('snapshot_image_and_swap_image', smp=2, memory='768M', words='ktest=snapshot',
           expect=['ktest: [0-9]+ passed, 0 failed, 0 skipped'], timeout=400)

# Hibernation: control, the snapshot device and the resume at boot
# The image header record and the no-save data, the platform callbacks
# choosing the power-down mode and a busy snapshot machinery, in every
# boot's tests; the snapshot sequence with a platform of the test's own,
# on two processors, stopped at each test level before any image is made.
ktest_boot('ktest_hibernate_control',
    words='ktest=hibernate_arch,hibernate_control',
    expect=['ktest: [0-9]+ passed, 0 failed'],
    expect_not=['WARNING: ', 'BUG'], timeout=120)
ktest_boot('ktest_hibernate_sequence', smp=2,
    words='ktest=hibernate_sequence.the_test_levels_stop_before_the_image',
    expect=['hibernation debug: Waiting for 5 seconds.\n', 'ktest: [0-9]+ passed, 0 failed'],
    expect_not=['WARNING: ', 'BUG'], timeout=240)

# Booted with hibernation switched off, by each of its options: nothing
# hibernates, no image is looked for.
for option in ('nohibernate', 'kaslr', 'hibernate=no'):
    ktest_boot('ktest_hibernate_disabled_by_' + option.replace('=', '_'),
        words=option + ' ktest=hibernate_disabled.nothing_hibernates_or_resumes',
        expect=['ktest: [0-9]+ passed, 0 failed'],
        expect_not=['WARNING: ', 'BUG'], timeout=120)

# The snapshot device and the /sys/power files of hibernation from user
# space.
user_test_boot('snapshot_device_requests', 'only=snapshot_device', timeout=180)


# Hibernation to swap on the RAM block device, on memory the boot options
# set aside, and the resume at the next boot in the same machine: the
# "reboot" mode resets it, RAM survives the reset, and the kernel that
# boots next finds the image through resume=, loads it and jumps into it;
# the program that hibernated goes on and finds what it wrote before. The
# first boot finds no image on the fresh area and goes on normally.
HIBERNATE_SWAP = '0x10000000'
user_test_boot('hibernate_and_resume_across_a_reset',
    memory='768M',
    words='memmap=256M$' + HIBERNATE_SWAP + ' tblk_phys_addr=' + HIBERNATE_SWAP
          + ' tblk_size_kb=262144 tblk_phys_keep=1 resume=/dev/tblk0 only=hibernate_resume',
    qemu_arg=['-action', 'reboot=reset'],
    expect=[
        'PM: Wrote [0-9]+ kbytes in',
        BANNER,
        'PM: Read [0-9]+ kbytes in',
        'PM: restore of devices complete',
        'Restarting tasks ... done.',
        'user-test: PASS hibernate_resume',
        'user-test: 1 passed, 0 failed',
    ],
    expect_not=['BUG', 'Oops'],
    expect_exit=0,
    timeout=300,
)

# Images the boot must refuse, one per reset of the same machine: a
# truncated image and one of garbage announced on the swap area. Each time
# the kernel that boots next fails to load it, puts the swap signature
# back and boots on to the program, which tries the next case.
BAD_IMAGE_SWAP = '0x8000000'
user_test_boot('hibernate_refuses_bad_images',
    memory='512M',
    words='memmap=16M$' + BAD_IMAGE_SWAP + ' tblk_phys_addr=' + BAD_IMAGE_SWAP
          + ' tblk_size_kb=16384 tblk_phys_keep=1 resume=/dev/tblk0 resumewait resumedelay=1'
          + ' only=hibernate_bad_images',
    qemu_arg=['-action', 'reboot=reset'],
    expect=[
        BANNER,
        'Waiting 1sec before reading resume device...',
        'PM: Failed to load hibernation image, recovering.',
        BANNER,
        'PM: Failed to load hibernation image, recovering.',
        'user-test: PASS hibernate_bad_images',
        'user-test: 1 passed, 0 failed',
    ],
    expect_not=['BUG', 'Oops'],
    expect_exit=0,
    timeout=300,
)
