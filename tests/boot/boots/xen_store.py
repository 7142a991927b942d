# The Xen guest over the stand-in hypervisor: the store client, the xenbus device model and the store devices.
