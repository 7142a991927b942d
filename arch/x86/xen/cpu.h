// The Xen guest's CPU operations, interrupt-flag operations and system-call
// and return paths: the routines a paravirtual guest installs in pv_cpu_ops
// and pv_irq_ops, and the entry stubs the hypervisor enters the kernel by.
// A hardware-virtual guest (the only kind this kernel runs as here) keeps
// the native tables; these routines still serve the paravirtual start.
#pragma once

// Numbers the assembly routines (xen-asm_64.S) share; irq.cpp pins each
// against the record or constant it stands for.
// Offsets in vcpu_info.
#define XEN_vcpu_info_pending 0
#define XEN_vcpu_info_mask 1
#define XEN_vcpu_info_arch_cr2 16
// The iret hypercall's slot in hypercall_page.
#define XEN_HYPERCALL_IRET (23 * 32)
// The iret frame's flags word: a return from a system call, or not.
#define XEN_IRET_FLAGS_SYSCALL 0x100
#define XEN_IRET_FLAGS_NONE 0
// The interrupt flag in a flags word.
#define XEN_EFLAGS_IF 0x200
// The user stack pointer in the hypervisor's system-call frame (after
// RCX, R11, RIP, CS and RFLAGS).
#define XEN_ENTRY_FRAME_RSP 40

#ifndef __ASSEMBLY__

#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/paravirt_callee_save.h>
#include <varno/percpu.h>
#include <varno/types.h>
#include <varno/xen/interface/vcpu.h>

struct tss_struct;
struct thread_struct;
struct task_struct;
struct vcpu_info;

// Gates of an interrupt table: 256 vectors, and one more entry that ends
// the trap table.
inline constexpr unsigned int XEN_TRAP_TABLE_ENTRIES = 257;

// The lengths of the direct interrupt-flag routines, and where the call
// to check_events sits in the two that make one (the offset of its 32-bit
// displacement). xen_patch copies a routine only into a site this long.
inline constexpr unsigned int XEN_IRQ_ENABLE_DIRECT_LEN = 25;
inline constexpr unsigned int XEN_IRQ_ENABLE_DIRECT_CALL = 21;
inline constexpr unsigned int XEN_IRQ_DISABLE_DIRECT_LEN = 9;
inline constexpr unsigned int XEN_SAVE_FL_DIRECT_LEN = 14;
inline constexpr unsigned int XEN_RESTORE_FL_DIRECT_LEN = 31;
inline constexpr unsigned int XEN_RESTORE_FL_DIRECT_CALL = 27;

extern "C" {

// The paravirtual CPU-operation table, copied into pv_cpu_ops by the
// paravirtual start (except in a PVH guest, which keeps the native one).
extern const struct pv_cpu_ops xen_cpu_ops;

// The CPUID filter, set by the guest start.
extern u32 cpuid_leaf1_edx_mask;
extern u32 cpuid_leaf1_ecx_mask;
extern u32 cpuid_leaf1_ecx_set_mask;
extern u32 cpuid_leaf5_ecx_val;
extern u32 cpuid_leaf5_edx_val;

// Descriptor tables and traps.
void xen_load_gdt(const struct desc_ptr *dtr);
void xen_load_gdt_boot(const struct desc_ptr *dtr);
void xen_write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type);
void xen_write_gdt_entry_boot(struct desc_struct *dt, int entry, const void *desc, int type);
void xen_setup_gdt(int cpu);
void xen_write_ldt_entry(struct desc_struct *dt, int entry, const void *desc);
void xen_alloc_ldt(struct desc_struct *ldt, unsigned int entries);
void xen_free_ldt(struct desc_struct *ldt, unsigned int entries);
void xen_set_ldt(const void *addr, unsigned int entries);
void xen_load_idt(const struct desc_ptr *desc);
// Converts an interrupt table into a trap table (at most 256 gates and
// the terminator); returns the gates converted.
unsigned int xen_convert_trap_info(const struct desc_ptr *desc, struct trap_info *traps);
// This CPU's loaded interrupt table as a trap table (for a new CPU).
void xen_copy_trap_info(struct trap_info *traps);
void xen_write_idt_entry(struct gate_desc *dt, int entry, const struct gate_desc *gate);

// Control registers and processor state.
unsigned long xen_read_cr0(void);
void xen_write_cr0(unsigned long cr0);
void xen_clts(void);
void xen_write_cr4(unsigned long cr4);
unsigned long xen_read_cr8(void);
void xen_write_cr8(unsigned long value);
void xen_pvh_set_cr_flags(int cpu);
void xen_pvh_secondary_vcpu_init(int cpu);
void xen_load_sp0(struct tss_struct *tss, struct thread_struct *thread);
void xen_load_tls(struct thread_struct *thread, unsigned int cpu);
void xen_load_gs_index(unsigned int selector);
int xen_write_msr_safe(u32 msr, u32 low, u32 high);
unsigned long xen_get_debugreg(int reg);
void xen_set_debugreg(int reg, unsigned long value);
void xen_set_iopl_mask(unsigned int mask);
unsigned long xen_store_tr(void);
void xen_io_delay(void);
void xen_end_context_switch(struct task_struct *next);
void xen_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx);

// The local APIC of a paravirtual guest, and the IO-APIC read of the
// initial domain.
u32 xen_apic_read(u32 reg);
void xen_apic_write(u32 reg, u32 value);
u64 xen_apic_icr_read(void);
void xen_apic_icr_write(u32 low, u32 id);
void xen_apic_wait_icr_idle(void);
u32 xen_safe_apic_wait_icr_idle(void);
unsigned long xen_set_apic_id(unsigned int x);
unsigned int xen_get_apic_id(unsigned long x);
unsigned int xen_io_apic_read(unsigned int apic, unsigned int reg);

// Interrupt-flag operations (through this CPU's xen_vcpu).
unsigned long xen_save_fl(void);
void xen_restore_fl(unsigned long flags);
void xen_irq_disable(void);
void xen_irq_enable(void);
void xen_force_evtchn_callback(void);
void xen_safe_halt(void);
void xen_halt(void);
void xen_init_irq_ops(void);

// The direct routines (through this CPU's xen_vcpu_info, xen-asm_64.S);
// each keeps every register but its result. The *_end labels bound the
// bytes xen_patch copies into a call site.
unsigned long xen_save_fl_direct(void);
void xen_restore_fl_direct(unsigned long flags);
void xen_irq_disable_direct(void);
void xen_irq_enable_direct(void);
extern const char xen_save_fl_direct_end[], xen_restore_fl_direct_end[];
extern const char xen_irq_disable_direct_end[], xen_irq_enable_direct_end[];
extern const char xen_restore_fl_direct_reloc[], xen_irq_enable_direct_reloc[];
void check_events(void);
unsigned long xen_read_cr2_direct(void);

// The patch hook of pv_init_ops.
unsigned int xen_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned int len);

// System-call entries and return paths (xen-asm_64.S).
void xen_syscall_target(void);
void xen_syscall32_target(void);
void xen_sysenter_target(void);
void xen_adjust_exception_frame(void);
void xen_iret(void);
void xen_sysret64(void);
void xen_sysret32(void);
void xen_sysexit(void);

// Entry stubs of the debug, breakpoint and stack-segment exceptions the
// trap table names instead of the native ones.
void xen_debug(void);
void xen_int3(void);
void xen_stack_segment(void);

// The event and failsafe callbacks a paravirtual guest registers, and the
// event callback's handler (on the interrupt stack: the event upcall).
void xen_hypervisor_callback(void);
void xen_failsafe_callback(void);
struct pt_regs;
void xen_do_hypervisor_callback(struct pt_regs *regs);

} // extern "C"

// The register-keeping forms of the four C interrupt-flag routines, which
// pv_irq_ops holds: RCX, RDX, RSI, RDI and R8-R11 survive the call.
inline constexpr auto __raw_callee_save_xen_save_fl = pv_callee_save<xen_save_fl>::thunk;
inline constexpr auto __raw_callee_save_xen_restore_fl = pv_callee_save<xen_restore_fl>::thunk;
inline constexpr auto __raw_callee_save_xen_irq_disable = pv_callee_save<xen_irq_disable>::thunk;
inline constexpr auto __raw_callee_save_xen_irq_enable = pv_callee_save<xen_irq_enable>::thunk;

// Per CPU: the last interrupt table loaded, the cached CR0 (0: not read
// yet) and the thread-local descriptors last written to the GDT.
DECLARE_PER_CPU(struct desc_ptr, idt_desc);
DECLARE_PER_CPU(unsigned long, xen_cr0_value);
DECLARE_PER_CPU(struct desc_struct[3], shadow_tls_desc);

#endif // __ASSEMBLY__
