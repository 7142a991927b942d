# The Xen guest over the stand-in hypervisor: the hypercall page, multicalls, features, the hypervisor files and the trace events.
