// Xen guest services: whether the system runs as a Xen guest, the
// start-of-day information, the device bus (xenbus) and its store, event
// channels bound to interrupts, grant references and the few hypercalls
// the console and input front ends use.
//
// This kernel never runs as a Xen guest on the machines it is built for:
// the hypervisor detection finds no Xen, `xen_domain_type` stays none and
// every call that needs the hypervisor fails with -ENODEV (the hypercalls
// with -ENOSYS). A test may put the services into a test mode (see
// varno/xen_test.h) in which it plays the other domain.
#pragma once

#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/types.h>

enum class xen_domain : u8 { none, pv, hvm };

// The start-of-day information of a paravirtualised guest, reduced to
// what this kernel reads: the flags and the console's ring page and event
// channel. This is varno's own record, filled in by the test mode; it is
// not the layout the hypervisor hands a guest, which a kernel started as a
// Xen guest would have to read field by field.
struct start_info {
	u32 flags;
	struct {
		unsigned long mfn; // machine frame of the console page
		u32 evtchn;	   // 0: no console event channel
	} console;
};

// Flag of start_info: this domain is the initial (control) domain.
inline constexpr u32 SIF_INITDOMAIN = 1u << 1;

// Features the hypervisor reports for this guest.
struct xen_feature_set {
	// Guest frames are machine frames (HVM guests): no translation.
	bool auto_translated_physmap;
};

typedef u16 domid_t;
// The calling domain, as a domain argument of a hypercall.
inline constexpr domid_t DOMID_SELF = 0x7FF0;

// HVM parameters this kernel reads.
inline constexpr int HVM_PARAM_CONSOLE_PFN = 17;
inline constexpr int HVM_PARAM_CONSOLE_EVTCHN = 18;

// Virtual interrupts of the hypervisor.
inline constexpr unsigned int VIRQ_CONSOLE = 2;

// Commands of the console I/O hypercall.
enum class console_io : u8 { write, read };

extern "C" {
extern enum xen_domain xen_domain_type;
extern struct start_info *xen_start_info;
extern bool xen_has_pv_devices;
extern struct xen_feature_set xen_features;

// Event channels and interrupts: each result is an interrupt number or a
// negative error.
int bind_evtchn_to_irq(unsigned int evtchn);
int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
			      const char *devname, void *dev_id);
int bind_virq_to_irq(unsigned int virq, unsigned int cpu);
void unbind_from_irqhandler(unsigned int irq, void *dev_id);
void unbind_from_irq(unsigned int irq);
void rebind_evtchn_irq(int evtchn, int irq);
void notify_remote_via_irq(int irq);
void notify_remote_via_evtchn(int evtchn);

// Grant references: a grant lets domain `domid` map `frame`; the result is
// the reference or a negative error. Ending a grant revokes it and gives
// the reference back.
int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly);
int gnttab_end_foreign_access_ref(int ref, int readonly);

// Frames.
unsigned long get_phys_to_machine(unsigned long pfn);
unsigned long virt_to_mfn(const void *addr);
void *mfn_to_virt(unsigned long mfn);
void *xen_remap(unsigned long phys, unsigned long size);
void xen_unmap(void *addr);

// Hypercalls.
int HYPERVISOR_console_io(enum console_io cmd, int count, char *buffer);
int hvm_get_parameter(int idx, u64 *value);
void HYPERVISOR_sched_op_yield(void);
}

static inline bool xen_domain() { return xen_domain_type != xen_domain::none; }
static inline bool xen_pv_domain() { return xen_domain_type == xen_domain::pv; }
static inline bool xen_hvm_domain() { return xen_domain_type == xen_domain::hvm; }
static inline bool xen_initial_domain()
{
	return xen_domain() && xen_start_info && (xen_start_info->flags & SIF_INITDOMAIN);
}

// The areas of the guest services, each in its own header.
#include <varno/xen/xenbus.h>
