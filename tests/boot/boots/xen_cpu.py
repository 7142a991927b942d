# The Xen guest over the stand-in hypervisor: paravirtual CPU and interrupt-flag operations, the system-call and return paths.

# The paravirtual CPU operations on tables of the tests' own, the
# interrupt-flag routines on borrowed vcpu_info records, call-site patching
# and the return paths through the stand-in's iret.
ktest_boot('ktest_xen_cpu', 'xen_standin ktest=xen_cpu,xen_irq,xen_entry')

# Converting an interrupt table of 257 gates into a trap table is a fatal
# stop, reported at the conversion's check.
boot('xen_cpu_interrupt_table_of_257_gates_stops',
    append=CONSOLE + ' ktest=xen_cpu_fatal.interrupt_table_of_257_gates_stops',
    expect=[
        LOG_STAMP + 'kernel BUG at [^\\n]*arch/x86/xen/cpu_ops\\.cpp:[0-9]+!\\n',
        'Kernel panic - not syncing: Attempted to kill init!',
    ],
    expect_not=['ktest: PASS', 'ktest: [0-9]+ passed'],
    stop_on=PANIC_END,
    timeout=60,
)
