# The Xen guest over the stand-in hypervisor: paravirtual CPU and interrupt-flag operations, the system-call and return paths.
