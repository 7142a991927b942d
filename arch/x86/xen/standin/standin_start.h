// The stand-in hypervisor's answers to the guest's start: shutdown
// requests, vCPU-information placement, the initial domain's platform
// requests and the physical-device requests of I/O privilege and the USB
// debug port. The stand-in is the hypervisor the kernel runs over under
// QEMU (see varno/xen_standin.h); these are the knobs and records the
// in-kernel tests read and set.
#pragma once

#include <varno/types.h>

struct vcpu_info;

// Where the hypervisor's view of a vCPU's information record is: the
// registered record, or else the vCPU's slot of the shared-info page the
// guest placed; null when neither exists. Raising an event writes here.
extern "C" struct vcpu_info *xen_standin_vcpu_info(unsigned int vcpu);

namespace xen_standin_start {

// A shutdown request calls the hook, whose result the hypercall returns,
// instead of ending the machine; null puts the real action back.
using shutdown_hook = long (*)(u32 reason);
void on_shutdown(shutdown_hook hook);

// The next registrations of a vCPU information record fail with error
// (0: they succeed again). forget_vcpu_info drops the vCPU's
// registration, as a fresh hypervisor would know none.
void fail_vcpu_info(int error);
void forget_vcpu_info(unsigned int vcpu);
unsigned int vcpu_info_registrations(void);

// The firmware and power answers of platform_op.
struct platform_state {
	unsigned int disks;	     // disk-information records offered
	unsigned int mbr_signatures; // MBR signatures offered
	u8 kbd_shift_flags;
	int pminfo_result;	     // the answer to set_processor_pminfo
	u32 pdc_back;		     // the third capability word handed back
	// What the guest asked.
	unsigned int firmware_queries;
	unsigned int pminfo_calls;
	unsigned int sleep_calls;
	u16 sleep_val_a, sleep_val_b;
	u32 sleep_state, sleep_flags;
};
// The state under the stand-in's lock: set() replaces it whole, get()
// copies it out.
void set_platform(const platform_state &s);
platform_state get_platform(void);

// physdev_op: the I/O privilege level asked last (-1: none), and the last
// debug-port request.
struct physdev_state {
	int iopl;
	unsigned int dbgp_calls;
	u8 dbgp_op, dbgp_bus;
	u16 dbgp_seg;
	u8 dbgp_pci_bus, dbgp_devfn;
	// The next set_iopl answers this once (0: it succeeds).
	int iopl_result;
};
void set_physdev(const physdev_state &s);
physdev_state get_physdev(void);

} // namespace xen_standin_start
