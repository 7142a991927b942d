# System sleep and hibernation: suspend to idle and to RAM with the
# machine woken through QEMU's monitor, the snapshot image, its writer and
# reader on swap, and hibernation with the resume at the next boot.

# Suspend to idle and to RAM, the /sys/power files and the processor state


# The snapshot image and the image on swap


# Hibernation: control, the snapshot device and the resume at boot

