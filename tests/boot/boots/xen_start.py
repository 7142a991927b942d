# The Xen guest over the stand-in hypervisor: guest start, the initial domain's console, emulated-device unplug, the platform PCI device and the sleep hooks.
