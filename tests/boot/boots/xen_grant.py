# The Xen guest over the stand-in hypervisor: grant tables and the split drivers' rings.
