// The pure rules of the Xen guest's CPU and interrupt-flag operations:
// how an interrupt table becomes the hypervisor's trap table, what the
// CPUID filter leaves visible, where a model-specific register write goes,
// the control-register bits the hypervisor sees, the emulated APIC answers
// and the event-mask encoding of the interrupt flag. Freestanding, so that
// the host tests check the routines the kernel runs.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/vcpu.h>

namespace xen_cpu_rules {

// Entries of a trap table: 256 gates and the terminator.
inline constexpr unsigned int trap_table_gates = 256;

// The gates an interrupt table of this limit holds; more than
// trap_table_gates cannot be loaded.
constexpr unsigned int gates_of_limit(u16 limit)
{
	return (static_cast<unsigned int>(limit) + 1) / 16;
}

constexpr bool trap_table_fits(u16 limit)
{
	return gates_of_limit(limit) <= trap_table_gates;
}

// Whether the 16-byte gate at entry_addr lies inside the loaded table of
// this base and limit (so that a write to it must reach the hypervisor).
constexpr bool entry_in_table(unsigned long entry_addr, unsigned long base, u16 limit)
{
	return entry_addr >= base && entry_addr + 8 <= base + limit + 1;
}

// The fields of one interrupt-table gate that the conversion reads.
struct gate_fields {
	u64 offset;    // the handler
	u16 segment;   // its code selector
	u8 ist;	       // interrupt-stack index (0: none)
	u8 type_attr;  // type (bits 0-3), privilege level (5-6), present (7)
};

inline constexpr u8 gate_type_interrupt = 14;
inline constexpr u8 gate_type_trap = 15;

// The entry points whose gates need care: the debug, breakpoint and
// stack-segment entries run on the hypervisor's frame through their own
// variants; the double fault is the hypervisor's; NMI and machine check
// keep their handlers although the native gates use interrupt stacks.
struct gate_handlers {
	u64 debug, int3, stack_segment, double_fault, nmi, machine_check;
	u64 xen_debug, xen_int3, xen_stack_segment;
};

enum class gate_conversion {
	converted,
	not_a_gate,	   // neither an interrupt nor a trap gate
	dropped,	   // the double fault: the hypervisor handles it
	dropped_with_warning, // an interrupt stack this guest cannot have
};

// Converts gate `vector` into a trap-table entry.
constexpr gate_conversion cvt_gate_to_trap(unsigned int vector, const gate_fields &gate, const gate_handlers &h,
					   trap_info *info)
{
	const u8 type = gate.type_attr & 0xf;
	if (type != gate_type_interrupt && type != gate_type_trap)
		return gate_conversion::not_a_gate;
	u64 addr = gate.offset;
	if (addr == h.debug)
		addr = h.xen_debug;
	else if (addr == h.int3)
		addr = h.xen_int3;
	else if (addr == h.stack_segment)
		addr = h.xen_stack_segment;
	else if (addr == h.double_fault)
		return gate_conversion::dropped;
	else if (addr == h.nmi || addr == h.machine_check)
		; // their own handlers
	else if (gate.ist & 7)
		return gate_conversion::dropped_with_warning;
	info->vector = static_cast<u8>(vector);
	info->flags = static_cast<u8>(((gate.type_attr >> 5) & TI_FLAG_DPL_MASK) |
				      (type == gate_type_interrupt ? TI_FLAG_IF : 0));
	info->cs = gate.segment;
	info->pad = 0;
	info->address = addr;
	return gate_conversion::converted;
}

// The CPUID filter the guest start sets up.
struct cpuid_filter {
	u32 leaf1_edx_mask;
	u32 leaf1_ecx_mask;
	u32 leaf1_ecx_set_mask;
	u32 leaf5_ecx_val;
	u32 leaf5_edx_val;
};

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

// Leaf 5 (MONITOR/MWAIT) is answered without asking the processor.
constexpr bool cpuid_synthesised(u32 leaf) { return leaf == 5; }

constexpr cpuid_regs cpuid_leaf5(const cpuid_filter &f) { return {0, 0, f.leaf5_ecx_val, f.leaf5_edx_val}; }

// What the guest may see of the hypervisor's answer to `leaf`.
constexpr cpuid_regs filter_cpuid(u32 leaf, cpuid_regs r, const cpuid_filter &f)
{
	switch (leaf) {
	case 1:
		r.ecx = (r.ecx & f.leaf1_ecx_mask) | f.leaf1_ecx_set_mask;
		r.edx &= f.leaf1_edx_mask;
		break;
	case 6:
		r.ecx &= ~1u; // APERF/MPERF
		break;
	case 0xb:
		r.ebx = 0;
		break;
	default:
		break;
	}
	return r;
}

// Where a model-specific register write goes.
enum class msr_write_kind {
	segment_base, // set_segment_base of `base`
	ignored,      // the hypervisor owns it: 0 without effect
	pat,	      // the page-attribute table
	native,
};

// The segment base a register write sets.
enum class segment_base { none, fs, gs_kernel, gs_user };

struct msr_write_route {
	msr_write_kind kind;
	segment_base base;
};

inline constexpr u32 msr_fs_base = 0xc0000100;
inline constexpr u32 msr_gs_base = 0xc0000101;
inline constexpr u32 msr_kernel_gs_base = 0xc0000102;
inline constexpr u32 msr_pat = 0x277;

constexpr msr_write_route route_msr_write(u32 msr)
{
	if (msr == msr_fs_base)
		return {msr_write_kind::segment_base, segment_base::fs};
	if (msr == msr_gs_base)
		return {msr_write_kind::segment_base, segment_base::gs_kernel};
	if (msr == msr_kernel_gs_base)
		return {msr_write_kind::segment_base, segment_base::gs_user};
	if ((msr >= 0xc0000081 && msr <= 0xc0000084) || (msr >= 0x174 && msr <= 0x176))
		return {msr_write_kind::ignored, segment_base::none};
	if (msr == msr_pat)
		return {msr_write_kind::pat, segment_base::none};
	return {msr_write_kind::native, segment_base::none};
}

// Control registers: only CR0.TS reaches the hypervisor (fpu_taskswitch's
// argument); CR4 never gets PSE or PGE.
inline constexpr unsigned long cr0_ts = 1ul << 3;
inline constexpr unsigned long cr4_pse = 1ul << 4;
inline constexpr unsigned long cr4_pge = 1ul << 7;

constexpr int fpu_taskswitch_arg(unsigned long cr0) { return (cr0 & cr0_ts) ? 1 : 0; }
constexpr unsigned long guest_cr4(unsigned long cr4) { return cr4 & ~(cr4_pse | cr4_pge); }

// The I/O privilege level asked for a flags mask: its IOPL field, or 1
// (the guest kernel's own level) for a mask of 0.
constexpr u32 iopl_of_mask(unsigned int mask) { return mask ? (mask >> 12) & 3 : 1; }

// The paravirtual local APIC: what a read of `reg` answers.
inline constexpr u32 apic_id_reg = 0x20;
inline constexpr u32 apic_version_reg = 0x30;

enum class apic_read_answer { zero, version, ask_apic_id };

constexpr apic_read_answer apic_read_kind(u32 reg, bool initial_domain, unsigned int cpu)
{
	if (!initial_domain || cpu != 0)
		return apic_read_answer::zero;
	if (reg == apic_version_reg)
		return apic_read_answer::version;
	if (reg == apic_id_reg)
		return apic_read_answer::ask_apic_id;
	return apic_read_answer::zero;
}

inline constexpr u32 xen_apic_version = 0x10;

constexpr u32 apic_id_register(u32 apic_id) { return apic_id << 24; }
constexpr unsigned int apic_id_of_register(unsigned long x) { return (x >> 24) & 0xff; }

// The IO-APIC register an initial domain reads when the hypervisor will
// not: a version register, its own id, and 0xfd for the rest.
constexpr unsigned int io_apic_emulated(unsigned int apic, unsigned int reg)
{
	if (reg == 1)
		return 0x00170020;
	if (reg == 0)
		return apic << 24;
	return 0xfd;
}

// The interrupt flag as an event mask: bit 9 of a flags word is set
// exactly when the mask byte is 0.
inline constexpr unsigned long eflags_if = 1ul << 9;

constexpr unsigned long flags_of_mask(u8 mask) { return mask ? 0 : eflags_if; }
constexpr u8 mask_of_flags(unsigned long flags) { return (flags & eflags_if) ? 0 : 1; }

// Whether unmasking with `pending` set must force the hypervisor to
// deliver the pending events.
constexpr bool must_force_callback(u8 new_mask, u8 pending) { return new_mask == 0 && pending != 0; }

// Whether a call site takes the copy of a direct routine: only with the
// vcpu_info placement and room for all of the routine's bytes.
constexpr bool direct_routine_fits(bool placement, unsigned int routine_len, unsigned int site_len)
{
	return placement && site_len >= routine_len;
}

// A copied routine's call keeps its target: a rel32 displacement taken at
// routine_start moves by (routine_start - site).
constexpr s32 relocate_call(s32 displacement, unsigned long routine_start, unsigned long site)
{
	return static_cast<s32>(displacement + static_cast<long>(routine_start - site));
}

} // namespace xen_cpu_rules
