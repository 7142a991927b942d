// The x86 machine operations behind restart, halt and power-off, the reset
// chain and the NMI shoot-down of the other processors.
#pragma once

#include <varno/reboot.h>
#include <varno/types.h>

struct pt_regs;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};

// The reset methods the chain tries, one call each. A method that returns
// did not reset the machine. efi and bios return false when the method is
// not available here; cf9 gets the reset code.
struct reboot_methods {
	void (*acpi)(void);
	void (*kbd)(void);
	bool (*efi)(enum reboot_mode mode);
	bool (*bios)(void);
	void (*cf9)(u8 code);
	void (*triple)(void);
};

using nmi_shootdown_cb = void (*)(int cpu, struct pt_regs *regs);

struct dmi_system_id;

extern "C" {
extern struct machine_ops machine_ops;
// Machines that need another reset method, matched by their DMI strings
// at the core initcall level unless "reboot=" was given.
extern const struct dmi_system_id reboot_dmi_table[];
extern int reboot_emergency;
extern bool port_cf9_safe;

void native_machine_restart(char *cmd);
void native_machine_halt(void);
void native_machine_power_off(void);
void native_machine_shutdown(void);
void native_machine_emergency_restart(void);

void machine_shutdown(void);
void machine_crash_shutdown(struct pt_regs *regs);

// The crash path (arch/x86/kernel/crash.cpp): stops the other processors,
// which save their crash notes, quiets the interrupt controllers and saves
// this processor's note.
void native_machine_crash_shutdown(struct pt_regs *regs);
void kdump_nmi_callback(int cpu, struct pt_regs *regs);
// Set by a hardware-virtualisation module: clears the control structures
// loaded on this processor.
extern void (*crash_vmclear_loaded_vmcss)(void);
// Leaves VMX operation on this processor; whether it was in it.
bool cpu_vmx_off(void);

// Resets through the BIOS (kind 0) or powers off through APM (else), from
// real mode in the real-mode area. Does not return.
[[noreturn]] void machine_real_restart(unsigned int kind);

// Board hook before the keyboard controller's reset pulse.
void mach_reboot_fixups(void);

// Tries the reset methods from type on, in the chain's order, until one
// resets the machine; with max_steps non-zero, returns after that many.
// cf9_safe says whether port 0xCF9 may be used (a forced PCI reset sets it).
void reboot_chain_run(const struct reboot_methods *m, enum reboot_type type, enum reboot_mode mode,
		      bool *cf9_safe, unsigned int max_steps);

// Stops every other online processor through an NMI, after running cb on
// it with its number and interrupted registers.
void nmi_shootdown_cpus(nmi_shootdown_cb cb);
}
