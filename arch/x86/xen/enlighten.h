// The Xen guest's start: the routines of arch/x86/xen/enlighten.cpp that
// the other Xen files and the in-kernel tests call.
#pragma once

#include <varno/types.h>

struct boot_params;
struct notifier_block;
struct pt_regs;
struct start_info;

extern "C" {
// The first base from 0x40000000 (in steps of 0x100) whose CPUID leaf
// reads "XenVMMXenVMM" and offers two more leaves, through the CPU
// operation; 0 when none.
u32 hypervisor_cpuid_base(void);
// The hypervisor-detection hook: 0 in a paravirtual guest, else the base.
u32 xen_hvm_platform(void);
void xen_hvm_guest_init(void);
int xen_hvm_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
void xen_banner(void);

// The paravirtual CPUID filter of leaf 1 and the MONITOR/MWAIT decision.
void xen_init_cpuid_mask(void);
bool xen_check_mwait(void);
// xen_check_mwait after its native CPUID reads: leaf 1's ECX, leaf 5's
// ECX and EDX.
bool xen_check_mwait_leaves(u32 leaf1_ecx, u32 leaf5_ecx, u32 leaf5_edx);
// The initial domain's disk information from the firmware, into bp.
void xen_boot_params_init_edd(void);
void xen_read_edd(struct boot_params *bp);

// Shutdown: sched_op shutdown with the reason; a refusal is a fatal stop.
void xen_reboot(int reason);
void xen_restart(char *msg);
void xen_emergency_restart(void);
void xen_machine_halt(void);
void xen_machine_power_off(void);
void xen_crash_shutdown(struct pt_regs *regs);
int xen_panic_event(struct notifier_block *self, unsigned long event, void *ptr);

// The start-of-day page's initial-domain console record, checked against
// the page before it is read.
void xen_start_console(const struct start_info *info);
}
