// The stand-in hypervisor's event channels, as its tests and the test
// mode of varno/xen_test.h see them: what a port is, how often the guest
// signalled it, and the faults a test may inject. The stand-in is the
// in-kernel model of the hypervisor the kernel runs over under QEMU.
#pragma once

#include <varno/types.h>

enum class xen_standin_port_state : u8 { free, unbound, interdomain, virq, ipi };

extern "C" {
// The port's state; free for a port out of range.
enum xen_standin_port_state xen_standin_evtchn_state(unsigned int port);
// How often the guest sent on the port since it was opened.
unsigned int xen_standin_evtchn_sends(unsigned int port);
// The virtual CPU and FIFO priority the hypervisor keeps for the port.
unsigned int xen_standin_evtchn_vcpu(unsigned int port);
unsigned int xen_standin_evtchn_priority(unsigned int port);
// The next expand_array calls answer error (0: they succeed again).
void xen_standin_evtchn_fail_expand(int error);
// Binds virq on vcpu as a kexec'd kernel would have left it: the port.
long xen_standin_evtchn_prebind_virq(unsigned int virq, unsigned int vcpu);
// Closes every port (a restore into a new hypervisor context); FIFO
// control blocks and array pages are forgotten too.
void xen_standin_evtchn_reset_all(void);
// Raises every guest port bound to virq on vcpu.
void xen_standin_evtchn_raise_virq(unsigned int virq, unsigned int vcpu);
// Whether the FIFO interface is in force (a control block registered).
bool xen_standin_evtchn_fifo_active(void);
// Announces port as the head of FIFO queue q of vcpu and marks the queue
// ready, as a faulty hypervisor might: false without a control block.
bool xen_standin_evtchn_fifo_announce(unsigned int vcpu, unsigned int q, u32 port);
}
