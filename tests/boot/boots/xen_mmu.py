# The Xen guest over the stand-in hypervisor: page-table entries, pinning, TLB flushes, early page tables and the memory map.

# The paravirtual MMU's entry writes, pins, flushes and roots, called on
# page-table pages of the tests' own, with the stand-in's page-table calls
# and memory maps; once a guest of its own, once the initial domain.
ktest_boot('xen_mmu_operations', words='xen_standin ktest=xen_mmu',
    expect=['ktest: [0-9]+ passed, 0 failed'], timeout=120)
ktest_boot('xen_mmu_initial_domain', words='xen_standin=initial ktest=xen_mmu.memory_maps_and_assists_of_the_stand_in',
    expect=['ktest: [0-9]+ passed, 0 failed'], timeout=120)
