// The pure rules of hypervisor detection: which detected hypervisor wins,
// how a CPUID signature is compared, and how the VMware backdoor's and
// Hyper-V's answers decode. Freestanding, so that host tests prove the
// very routines the drivers call.
#pragma once

#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/types.h>

namespace hypervisor_rules {

// The first hypervisor CPUID leaf: maximum leaf in EAX, a 12-byte
// signature in EBX, ECX, EDX.
inline constexpr u32 HYPERVISOR_CPUID_BASE = 0x40000000;

// The index of the winning detection result, or -1 when none answered:
// the highest result wins, a later one only when strictly higher, and a
// result of 0 (not present) never wins.
constexpr int pick_hypervisor(const u32 *priorities, int count)
{
	int chosen = -1;
	u32 best = 0;
	for (int i = 0; i < count; i++) {
		if (priorities[i] > best) {
			best = priorities[i];
			chosen = i;
		}
	}
	return chosen;
}

// Whether EBX, ECX, EDX (in that order, little-endian) spell the 12
// signature bytes.
constexpr bool signature_is(u32 ebx, u32 ecx, u32 edx, const char (&sig)[13])
{
	const u32 regs[3] = {ebx, ecx, edx};
	for (int i = 0; i < 12; i++)
		if (static_cast<char>((regs[i / 4] >> (8 * (i % 4))) & 0xff) != sig[i])
			return false;
	return true;
}

// ---------------------------------------------------------------- VMware

inline constexpr u32 VMWARE_HYPERVISOR_MAGIC = 0x564d5868;
inline constexpr u16 VMWARE_HYPERVISOR_PORT = 0x5658;
inline constexpr u32 VMWARE_PORT_CMD_GETVERSION = 10;
inline constexpr u32 VMWARE_PORT_CMD_GETHZ = 45;
inline constexpr u32 VMWARE_PORT_CMD_GETVCPU_INFO = 68;
inline constexpr u32 VMWARE_ANSWER_NONE = 0xffffffff;

inline constexpr char VMWARE_SIGNATURE[13] = "VMwareVMware";

// The registers the backdoor leaves: results in EAX and EBX, more in ECX
// and EDX for some commands.
struct backdoor_regs {
	u32 eax, ebx, ecx, edx;
};

// The get-version call answered: EAX is not all ones and EBX returns the
// magic.
constexpr bool vmware_version_answers(const backdoor_regs &r)
{
	return r.eax != VMWARE_ANSWER_NONE && r.ebx == VMWARE_HYPERVISOR_MAGIC;
}

// The get-TSC-frequency call: EBX all ones means the hypervisor has no
// frequency to give.
constexpr bool vmware_tsc_hz_available(const backdoor_regs &r) { return r.ebx != VMWARE_ANSWER_NONE; }

constexpr u64 vmware_tsc_hz(const backdoor_regs &r) { return (static_cast<u64>(r.ebx) << 32) | r.eax; }

// The frequency in kHz, when it fits the 32 bits the calibration hook's
// callers keep; a frequency past that (above 4.29 THz) is no answer.
constexpr bool vmware_tsc_khz(const backdoor_regs &r, u32 *khz)
{
	const u64 k = vmware_tsc_hz(r) / 1000;
	if (k > 0xffffffffULL)
		return false;
	*khz = static_cast<u32>(k);
	return true;
}

inline constexpr u32 VCPU_RESERVED = 1u << 31;
inline constexpr u32 VCPU_LEGACY_X2APIC = 1u << 3;

// x2APIC is usable when the reserved bit 31 is clear and bit 3 is set.
constexpr bool vmware_legacy_x2apic(const backdoor_regs &r)
{
	return (r.eax & (VCPU_RESERVED | VCPU_LEGACY_X2APIC)) == VCPU_LEGACY_X2APIC;
}

// The delay-loop value a known TSC frequency gives, for a tick of hz
// ticks per second.
constexpr unsigned long lpj_from_khz(unsigned long khz, unsigned long hz) { return khz * 1000 / hz; }

// ---------------------------------------------------------------- Hyper-V

inline constexpr char HYPERV_SIGNATURE[13] = "Microsoft Hv";
inline constexpr u32 HYPERV_CPUID_FEATURES = 0x40000003;
inline constexpr u32 HYPERV_CPUID_ENLIGHTMENT_INFO = 0x40000004;
inline constexpr u32 HYPERV_CPUID_MIN = 0x40000005;
inline constexpr u32 HYPERV_CPUID_MAX = 0x4000ffff;

inline constexpr u32 HV_X64_MSR_TIME_REF_COUNT = 0x40000020;
inline constexpr u32 HV_X64_MSR_APIC_FREQUENCY = 0x40000023;

inline constexpr u32 HV_X64_MSR_TIME_REF_COUNT_AVAILABLE = 1u << 1;
inline constexpr u32 HV_X64_MSR_APIC_FREQUENCY_AVAILABLE = 1u << 11;

// The reference counter counts in 100 ns units.
inline constexpr u32 HV_CLOCK_HZ = 10000000;

// Hyper-V is present when its signature stands at the base leaf and the
// maximum leaf covers the leaves the driver reads.
constexpr bool ms_hyperv_answers(u32 max_leaf, u32 ebx, u32 ecx, u32 edx)
{
	return max_leaf >= HYPERV_CPUID_MIN && max_leaf <= HYPERV_CPUID_MAX &&
	       signature_is(ebx, ecx, edx, HYPERV_SIGNATURE);
}

// The local APIC timer counts per tick: the frequency in Hz over the tick
// rate.
constexpr u32 ms_hyperv_lapic_per_tick(u64 apic_hz, unsigned long hz) { return static_cast<u32>(apic_hz / hz); }

// ---------------------------------------------------------------- vSMP

// Configuration dword 0 of 00:1f.0: vendor 0x8686, device 0x1010.
inline constexpr u32 VSMP_PCI_ID = 0x10108686;
inline constexpr u8 VSMP_SLOT = 0x1f;
inline constexpr u8 VSMP_BAR0 = 0x10;

inline constexpr u32 VSMP_CAPABILITIES = 0x0;
inline constexpr u32 VSMP_CONTROL = 0x4;
inline constexpr u32 VSMP_TOPOLOGY = 0x10;

inline constexpr u32 VSMP_IRQ_ROUTING = 1u << 8;
inline constexpr u32 VSMP_IRQ_FASTPATH = 1u << 4;

// The processors of the first board: the node shift sits in bits 18:16
// (0 meaning 8), and the low shift bits count the board's processors less
// one.
constexpr unsigned int vsmp_first_board_cpus(u32 topology)
{
	u32 shift = (topology >> 16) & 0x7;
	if (!shift)
		shift = 8;
	return (topology & ((1u << shift) - 1)) + 1;
}

// The controller takes the alignment-check flag AC as the real interrupt
// mask, so the flag operations translate between AC and IF.

// What save_fl reports: interrupts are on only when IF is set and AC is
// clear.
constexpr unsigned long vsmp_saved_flags(unsigned long flags)
{
	if ((flags & (X86_EFLAGS_IF | X86_EFLAGS_AC)) != X86_EFLAGS_IF)
		flags &= ~X86_EFLAGS_IF;
	return flags;
}

// What restore_fl loads: AC is the inverse of IF.
constexpr unsigned long vsmp_restored_flags(unsigned long flags)
{
	return (flags & X86_EFLAGS_IF) ? flags & ~X86_EFLAGS_AC : flags | X86_EFLAGS_AC;
}

constexpr unsigned long vsmp_disabled_flags(unsigned long flags) { return (flags & ~X86_EFLAGS_IF) | X86_EFLAGS_AC; }

constexpr unsigned long vsmp_enabled_flags(unsigned long flags) { return (flags | X86_EFLAGS_IF) & ~X86_EFLAGS_AC; }

// ---------------------------------------------------------------- Xen

// Xen's leaves may sit at any of these bases (a hypervisor that offers
// another one's interface first moves its own up).
inline constexpr u32 XEN_CPUID_FIRST = 0x40000000;
inline constexpr u32 XEN_CPUID_LIMIT = 0x40010000;
inline constexpr u32 XEN_CPUID_STEP = 0x100;
inline constexpr char XEN_SIGNATURE[13] = "XenVMMXenVMM";

// Whether the leaf at base, answering eax (its highest leaf) and the
// signature registers, is Xen's with at least two leaves after it.
constexpr bool xen_cpuid_leaf_accepted(u32 base, u32 eax, u32 ebx, u32 ecx, u32 edx)
{
	return signature_is(ebx, ecx, edx, XEN_SIGNATURE) && eax >= base && eax - base >= 2;
}

// The base of Xen's CPUID leaves, or 0: cpuid(leaf, &eax, &ebx, &ecx,
// &edx) reads one leaf.
template <typename Cpuid>
constexpr u32 xen_cpuid_base(Cpuid cpuid)
{
	for (u32 base = XEN_CPUID_FIRST; base < XEN_CPUID_LIMIT; base += XEN_CPUID_STEP) {
		u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
		cpuid(base, &eax, &ebx, &ecx, &edx);
		if (xen_cpuid_leaf_accepted(base, eax, ebx, ecx, edx))
			return base;
	}
	return 0;
}

} // namespace hypervisor_rules
