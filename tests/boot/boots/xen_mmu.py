# The Xen guest over the stand-in hypervisor: page-table entries, pinning, TLB flushes, early page tables and the memory map.
