# System sleep and hibernation: suspend to idle and to RAM with the
# machine woken through QEMU's monitor, the snapshot image, its writer and
# reader on swap, and hibernation with the resume at the next boot.

# Suspend to idle and to RAM, the /sys/power files and the processor state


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

