# The Xen guest over the stand-in hypervisor: event channels bound to interrupts, the two-level and FIFO interfaces.
