# The Xen guest over the stand-in hypervisor: event channels bound to interrupts, the two-level and FIFO interfaces.

# Each interface runs the whole suite on two processors: binding and
# unbinding, masking, signals through the callback vector, virtual
# interrupts, inter-processor events, moving ports, reference counts,
# nesting, delivery order (port order or priority) and the FIFO array.
# The two-level interface is reached both by the boot option and by a
# hypervisor that offers no FIFO interface.
for name, words, interface in (
        ('xen_events_fifo', 'xen_standin=fifo', 'Using FIFO-based ABI'),
        ('xen_events_two_level', 'xen_standin=fifo xen.fifo_events=0', 'Using 2-level ABI'),
        ('xen_events_two_level_without_fifo', 'xen_standin', 'Using 2-level ABI')):
    ktest_boot(name, words + ' ktest=xen_events', smp=2,
               expect=['xen:events: ' + interface,
                       'xen:events: Xen HVM callback vector for event delivery is enabled'],
               timeout=120)
