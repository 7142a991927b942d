// Xen guest services: whether the system runs as a Xen guest, the
// start-of-day information, the shared-info page and each CPU's record,
// and the emulated-device unplug; the areas of the guest (hypercalls, features,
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
#include <varno/percpu.h>
#include <varno/xen/interface/xen.h>
#include <varno/xen/unplug.h>
#include <varno/xen/events.h>
#include <varno/xen/features.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/hvm.h>
#include <varno/xen/page.h>

// The guest kind: native 0, paravirtual 1, hardware-virtual 2.
enum class xen_domain : u8 { none, pv, hvm };
inline constexpr xen_domain XEN_NATIVE = xen_domain::none;
inline constexpr xen_domain XEN_PV_DOMAIN = xen_domain::pv;
inline constexpr xen_domain XEN_HVM_DOMAIN = xen_domain::hvm;

// Virtual interrupts of the hypervisor.
inline constexpr unsigned int VIRQ_CONSOLE = 2;

extern "C" {
extern enum xen_domain xen_domain_type;
// The start-of-day page of a paravirtual guest, stored by the entry;
// null otherwise.
extern struct start_info *xen_start_info;
// Event notifications arrive through an interrupt vector.
extern bool xen_have_vector_callback;

// The page shared with the hypervisor: the zeroed dummy until the real one
// is mapped or placed.
extern struct shared_info xen_dummy_shared_info;
extern struct shared_info *HYPERVISOR_shared_info;
// Each CPU's information record: its slot of the shared-info page, or its
// own xen_vcpu_info once registered with the hypervisor.
DECLARE_PER_CPU(struct vcpu_info *, xen_vcpu);
DECLARE_PER_CPU(struct vcpu_info, xen_vcpu_info);
// 1 while registering the records works; 0 after a refusal.
extern int have_vcpu_info_placement;

// The emulated-device unplug in force (XEN_UNPLUG_*), and what the
// paravirtual front ends may bind by it.
extern u32 xen_platform_pci_unplug;
void xen_unplug_emulated_devices(void);
bool xen_has_pv_devices(void);
bool xen_has_pv_nic_devices(void);
bool xen_has_pv_disk_devices(void);
bool xen_has_pv_and_legacy_disk_devices(void);

// Whether the hypervisor is at least major.minor (false outside Xen).
bool xen_running_on_version_or_later(unsigned int major, unsigned int minor);
// Whether a hardware-virtual guest still needs the local APIC (physical
// interrupts not delivered as event channels); the x2APIC answer of the
// hypervisor detection.
bool xen_hvm_need_lapic(void);
bool xen_x2apic_para_available(void);
// The paravirtual guest's start (from startup_xen); returns at once
// without a start-of-day page.
void xen_start_kernel(void);
// The shared-info page: placed by a hardware-virtual guest (again after a
// resume; a refusal stops the kernel), mapped by a paravirtual one once its
// page tables are built.
void xen_hvm_init_shared_info(void);
void xen_setup_shared_info(void);
// Each CPU's information record: registered where the CPU can reach it
// directly (xen_vcpu_setup for one CPU, placement for all, again after a
// resume), or its shared-info slot when the hypervisor refuses.
void xen_vcpu_setup(int cpu);
void xen_setup_vcpu_info_placement(void);
void xen_vcpu_restore(void);
// Registers the panic hook that reports a crash to the hypervisor; 0.
int xen_panic_handler_init(void);
// The initial domain's console description into the boot block.
void xen_init_vga(const struct dom0_vga_console_info *info, size_t size);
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
