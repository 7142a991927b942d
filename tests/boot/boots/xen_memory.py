# The Xen guest over the stand-in hypervisor: the physical-to-machine map, memory exchange, foreign mappings, the balloon and DMA bounce buffers.

# The memory services over the stand-in hypervisor on two processors (the
# physical-to-machine stores race across them): the conversions and a
# tree of the tests' own, exchanges and the HVM hooks, the balloon lending
# and taking back pages and its files, and the DMA bounce layer on a
# device of the tests' own.
ktest_boot('xen_memory', words='xen_standin ktest=xen_p2m,xen_memory,xen_balloon,xen_swiotlb',
    smp=2,
    expect=['xen:balloon: Initialising balloon driver', 'xen_balloon: Initialising balloon driver',
            'ktest: [0-9]+ passed, 0 failed'],
    timeout=240)

# The same suites outside Xen: the conversions are the identity, a
# paravirtual guest of the test mode keeps its frames, trees of the tests'
# own work, and the rest skips cleanly.
ktest_boot('xen_memory_outside_xen', words='ktest=xen_p2m,xen_memory,xen_balloon,xen_swiotlb',
    expect=['ktest: [0-9]+ passed, 0 failed'],
    timeout=240)
