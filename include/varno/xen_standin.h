// The stand-in hypervisor: an in-kernel model of the Xen hypervisor that
// the kernel runs over under QEMU, which has no Xen. It is a test stand-in
// of the platform, not a feature: the kernel's Xen guest code is the real
// thing, only what lies behind the hypercall page is modelled here.
//
// The command-line word `xen_standin` installs it before the hypervisor
// detection runs: the CPU operations then answer Xen's CPUID leaves
// (0x40000000: "XenVMMXenVMM", 0x40000001: the version, 0x40000002: one
// hypercall page and its register) and a write of the page's physical
// address to that register fills `hypercall_page`. `xen_standin=a,b,...`
// chooses what it offers (see the option table in standin.cpp).
//
// Each filled slot loads its hypercall number and jumps to
// `xen_standin_entry`, which keeps every register the hypercall wrappers
// do not declare clobbered and calls `xen_standin_hypercall`. That
// dispatcher looks the request up in the records of the linker section
// ".xen_standin_ops": the record of (hypercall, first argument) when there
// is one, else the record of the whole hypercall, else -ENOSYS.
//
// A handler runs in the guest's address space: it reads and writes the
// guest's records through their kernel addresses, and in this hardware-
// virtual model the "machine frame" of a page is its physical frame.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

using xen_standin_fn = long (*)(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
				unsigned long a5);

// cmd -1: the record answers the whole hypercall; otherwise only the
// sub-operation `cmd` (the first argument). Either way the handler gets
// the hypercall's five arguments as they came: for a sub-operation a1 is
// the command itself and its record follows in a2.
struct xen_standin_op {
	unsigned int nr;
	int cmd;
	xen_standin_fn fn;
};
static_assert(sizeof(xen_standin_op) == 16);

inline constexpr int XEN_STANDIN_WHOLE = -1;

// Records that are no hypercall: a hook the stand-in calls when the guest
// sets the HVM parameter `cmd` (a1: the new value; a negative result
// refuses the value and is the set_param result).
inline constexpr unsigned int XEN_STANDIN_NR_PARAM_HOOK = 0x100;

#define XEN_STANDIN_OP(name, nr, cmd, fn)                                                   \
	static const struct xen_standin_op xen_standin_op_##name __used                       \
		__section(".xen_standin_ops") __aligned(8) = {(nr), (cmd), (fn)}

// `fn`(value) runs when the guest sets HVM parameter `idx`.
#define XEN_STANDIN_PARAM_HOOK(name, idx, fn) XEN_STANDIN_OP(name, XEN_STANDIN_NR_PARAM_HOOK, (idx), (fn))

// The number of HVM parameters the stand-in keeps.
inline constexpr unsigned int XEN_STANDIN_HVM_PARAMS = 64;

// The CPUID base and the hypercall-page register the stand-in offers.
inline constexpr u32 XEN_STANDIN_CPUID_BASE = 0x40000000;
inline constexpr u32 XEN_STANDIN_HYPERCALL_MSR = 0x40000000;
// The version it reports: major in bits 31..16, minor in 15..0.
inline constexpr u32 XEN_STANDIN_VERSION = (4u << 16) | 4u;

extern "C" {
extern const struct xen_standin_op __start_xen_standin_ops[];
extern const struct xen_standin_op __stop_xen_standin_ops[];

// The entry every filled slot jumps to (assembly), and the dispatcher it
// calls.
void xen_standin_entry(void);
// The iret slot's target (the CPU row's stand-in; a weak default here).
void xen_standin_iret(void);
long xen_standin_hypercall(unsigned long nr, unsigned long a1, unsigned long a2, unsigned long a3,
			   unsigned long a4, unsigned long a5);
// The record answering (nr, cmd), or null.
const struct xen_standin_op *xen_standin_find(unsigned int nr, int cmd);

// Whether the kernel was booted over the stand-in (`xen_standin`).
bool xen_standin_booted(void);
// Whether hypercall_page holds the stand-in's entries now (after the
// guest's register write, or for the test mode of varno/xen_test.h).
bool xen_standin_page_filled(void);
// Fills the page with the stand-in's entries / puts the image's form back.
void xen_standin_fill_page(void);
void xen_standin_restore_page(void);

// Makes hypercall nr (with first argument cmd, or XEN_STANDIN_WHOLE for
// any) answer error until set again with error 0; for tests of the
// guest's failure paths. A compat form's re-dispatch is not affected, so
// failing the command form tests the guest's fall-back. _none: clears all.
void xen_standin_fail(unsigned int nr, int cmd, int error);
void xen_standin_fail_none(void);
// Puts fn in front of the records for (nr, cmd) (fn null: takes it away);
// for a test's scope only. 0 or -ENOSPC. Up to 8 at a time.
int xen_standin_override(unsigned int nr, int cmd, xen_standin_fn fn);

// What the stand-in offers: the feature words of xen_version get_features
// (submap 0), whether this is the initial domain, whether the FIFO event
// interface is offered; set by the options, read by every row's handlers.
extern u32 xen_standin_features;
extern bool xen_standin_initial_domain;
extern bool xen_standin_fifo_events;

// The HVM parameter table. _hvm_param: 0 and the value, or -EINVAL for an
// index out of range (or the error a test injected). _set: stores the
// value as the hypervisor would (no hook runs); the guest's set_param runs
// the parameter's hook first. _fail: the next reads of idx answer error
// (0: reads succeed again).
int xen_standin_hvm_param(unsigned int idx, u64 *value);
int xen_standin_hvm_param_set(unsigned int idx, u64 value);
void xen_standin_hvm_param_fail(unsigned int idx, int error);

// The shared-info page the guest placed (add-to-physmap of the shared-info
// space, xmem's handler stores it), or null.
extern void *xen_standin_shared_info;

// The hypervisor's console: what console_io wrote, and input for reads.
size_t xen_standin_console_output(char *buf, size_t size);
void xen_standin_console_clear(void);
void xen_standin_console_input(const char *bytes, size_t count);
void xen_standin_console_io_enosys(bool on);

// A yield (sched_op yield) calls fn(data); counted.
void xen_standin_on_yield(void (*fn)(void *data), void *data);
unsigned int xen_standin_yields(void);

// Hooks one row implements for another. The defaults are weak and answer
// -ENOSYS until the implementing row's stand-in file defines them.
//
// Grant tables: map grant frame idx at guest frame gpfn (add-to-physmap of
// the grant-table space).
long xen_standin_map_grant_frame(unsigned long idx, unsigned long gpfn);
// Event channels: a back end's unbound channel toward the guest, whose
// notifications (the guest's sends) call notify(port, data); the port or a
// negative errno. Raising a guest port marks it pending (pending bit,
// selector, upcall flag) and sends the callback vector to its virtual CPU.
long xen_standin_evtchn_open_backend(void (*notify)(unsigned int port, void *data), void *data);
long xen_standin_evtchn_close_backend(unsigned int port);
long xen_standin_evtchn_raise(unsigned int port);
// Whether the guest's port is pending (1 or 0; sched_op poll asks). The
// default reads the two-level bit of the shared-info page.
long xen_standin_evtchn_is_pending(unsigned int port);
// The store: sets up the ring page and its channel (and the daemon behind
// them) and stores them in HVM_PARAM_STORE_PFN and STORE_EVTCHN; called on
// the guest's first read of either parameter. 0 or a negative errno.
long xen_standin_store_setup(void);
// The physical address of special page `index` of the stand-in (0 to 3),
// taken out of the guest's RAM at boot; 0 when there is none.
u64 xen_standin_special_page(unsigned int index);
}
