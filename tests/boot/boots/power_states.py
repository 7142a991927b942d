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

