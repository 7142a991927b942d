// Xen guest services: whether the system runs as a Xen guest and the
// start-of-day information; the areas of the guest (hypercalls, features,
// frames, event channels, grants, the device bus and its store) have
// headers of their own under varno/xen/, all included here.
//
// Outside Xen `xen_domain_type` stays none, every call that needs the
// hypervisor fails with -ENODEV and every hypercall answers -ENOSYS. A
// test may put the services into a test mode (see varno/xen_test.h) in
// which it plays the other domain.
#pragma once

#include <varno/compiler.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/types.h>
#include <asm/xen/hypercall.h>
#include <varno/xen/events.h>
#include <varno/xen/features.h>
#include <varno/xen/hvm.h>
#include <varno/xen/page.h>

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

// Virtual interrupts of the hypervisor.
inline constexpr unsigned int VIRQ_CONSOLE = 2;

extern "C" {
extern enum xen_domain xen_domain_type;
extern struct start_info *xen_start_info;
extern bool xen_has_pv_devices;

// Grant references (until varno/xen/grant_table.h, which declares them
// with its own reference type, is included here): a grant lets domain
// `domid` map `frame`; the result is the reference or a negative error.
int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly);
int gnttab_end_foreign_access_ref(int ref, int readonly);
}

static inline bool xen_domain() { return xen_domain_type != xen_domain::none; }
static inline bool xen_pv_domain() { return xen_domain_type == xen_domain::pv; }
static inline bool xen_hvm_domain() { return xen_domain_type == xen_domain::hvm; }
static inline bool xen_initial_domain()
{
	return xen_domain() && xen_start_info && (xen_start_info->flags & SIF_INITDOMAIN);
}

// The device bus, whose header uses the guest kind above.
#include <varno/xen/xenbus.h>
