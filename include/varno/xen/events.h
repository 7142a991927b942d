// Xen event channels as interrupts: every port, virtual interrupt and
// inter-processor event of the hypervisor is bound to an interrupt number
// with a Xen interrupt chip, and drivers install ordinary handlers on it.
// Binding and unbinding may sleep; the lookups, signalling and pending
// operations run in any context. Results are interrupt numbers or
// negative errors.
#pragma once

#include <varno/interrupt.h>
#include <varno/types.h>
#include <varno/xen/interface/event_channel.h>

struct pt_regs;

// The inter-processor events bound per CPU.
enum ipi_vector {
	XEN_RESCHEDULE_VECTOR = 0,
	XEN_CALL_FUNCTION_VECTOR = 1,
	XEN_CALL_FUNCTION_SINGLE_VECTOR = 2,
	XEN_SPIN_UNLOCK_VECTOR = 3,
	XEN_IRQ_WORK_VECTOR = 4,
	XEN_NMI_VECTOR = 5,
	XEN_NR_IPIS = 6,
};

extern "C" {
// Binding.
int bind_evtchn_to_irq(unsigned int evtchn);
int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
			      const char *devname, void *dev_id);
int bind_interdomain_evtchn_to_irqhandler(unsigned int remote_domain, unsigned int remote_port,
					  irq_handler_t handler, unsigned long irqflags, const char *devname,
					  void *dev_id);
int bind_virq_to_irq(unsigned int virq, unsigned int cpu);
int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler, unsigned long irqflags,
			    const char *devname, void *dev_id);
int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler, unsigned long irqflags,
			   const char *devname, void *dev_id);

// Unbinding and reference counts.
void unbind_from_irqhandler(unsigned int irq, void *dev_id);
void unbind_from_irq(unsigned int irq);
int evtchn_make_refcounted(unsigned int evtchn);
int evtchn_get(unsigned int evtchn);
void evtchn_put(unsigned int evtchn);
// After a resume an interrupt stands for a new port; its handlers stay.
void rebind_evtchn_irq(int evtchn, int irq);

// Lookups.
unsigned int evtchn_from_irq(unsigned int irq);
int get_evtchn_to_irq(unsigned int evtchn);
int irq_from_evtchn(unsigned int evtchn);
int irq_from_virq(unsigned int cpu, unsigned int virq);
unsigned int cpu_from_irq(unsigned int irq);
unsigned int cpu_from_evtchn(unsigned int evtchn);
// The virtual interrupt or inter-processor event of a binding of that kind
// (any other interrupt is a fatal error).
unsigned int virq_from_irq(unsigned int irq);
unsigned int ipi_from_irq(unsigned int irq);
unsigned int xen_evtchn_nr_channels(void);

// Signalling and state.
void notify_remote_via_irq(int irq);
void notify_remote_via_evtchn(int evtchn);
void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector);
void xen_clear_irq_pending(int irq);
void xen_set_irq_pending(int irq);
bool xen_test_irq_pending(int irq);
void xen_poll_irq(int irq);
void xen_poll_irq_timeout(int irq, u64 timeout);
int xen_set_irq_priority(unsigned int irq, unsigned int priority);

// The upcall and set-up.
void xen_evtchn_do_upcall(struct pt_regs *regs);
void xen_hvm_evtchn_do_upcall(void);
void xen_init_IRQ(void);
void xen_callback_vector(void);
int xen_set_callback_via(u64 via);
void xen_irq_resume(void);
void xen_evtchn_mask_all(void);
// The callback vector's interrupt entry (entry code).
void xen_hvm_callback_vector(void);

// The two-level interface's debug dump (the debug virtual interrupt).
irqreturn_t xen_debug_interrupt(int irq, void *dev_id);
}
