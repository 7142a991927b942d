# The Xen guest over the stand-in hypervisor: the hypercall page, multicalls, features, the hypervisor files and the trace events.

# The kernel over the stand-in hypervisor: Xen's CPUID leaves, the page
# filled on the register write, the dispatcher and the core's hypercalls.
ktest_boot('xen_core_hypercalls', words='xen_standin ktest=xen_hypercall,xen_multicall,xen_trace,sys_hypervisor,xen_features',
    expect=['xen_standin: the stand-in hypervisor answers for Xen', 'ktest: [0-9]+ passed, 0 failed'],
    timeout=120)
