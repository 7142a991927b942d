// The pure rules of the Xen guest's start: finding the hypervisor's CPUID
// leaves, comparing its version, the CPUID filter a paravirtual guest
// applies, and the checks that decide whether MONITOR/MWAIT is offered.
// Freestanding, so that host tests prove the routines the kernel runs.
#pragma once

#include <asm/hypervisor_rules.h>
#include <varno/types.h>

namespace xen_start_rules {

inline constexpr u32 CPUID_SEARCH_FIRST = 0x40000000;
inline constexpr u32 CPUID_SEARCH_STEP = 0x100;
inline constexpr u32 CPUID_SEARCH_END = 0x40010000;
// base + 1 holds the version, base + 2 the hypercall-page register.
inline constexpr u32 CPUID_LEAVES_NEEDED = 2;

// The first base whose leaf reads "XenVMMXenVMM" and offers at least the
// leaves up to base + 2; 0 when there is none. cpuid(leaf, &eax, &ebx,
// &ecx, &edx) runs the instruction (subleaf 0).
template <typename Cpuid>
u32 find_cpuid_base(Cpuid cpuid)
{
	for (u32 base = CPUID_SEARCH_FIRST; base < CPUID_SEARCH_END; base += CPUID_SEARCH_STEP) {
		u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
		cpuid(base, &eax, &ebx, &ecx, &edx);
		if (hypervisor_rules::signature_is(ebx, ecx, edx, "XenVMMXenVMM") && eax >= base &&
		    eax - base >= CPUID_LEAVES_NEEDED)
			return base;
	}
	return 0;
}

// The version word of xen_version's first sub-operation: major in bits
// 31..16, minor in 15..0.
constexpr u32 version_major(u32 version) { return version >> 16; }
constexpr u32 version_minor(u32 version) { return version & 0xffff; }

constexpr bool version_at_least(u32 version, u32 major, u32 minor)
{
	return version_major(version) > major || (version_major(version) == major && version_minor(version) >= minor);
}

// Leaf 1 bits the paravirtual CPUID filter deals with.
inline constexpr u32 X86_FEATURE_MTRR_EDX = 1u << 12;
inline constexpr u32 X86_FEATURE_ACPI_EDX = 1u << 22;
inline constexpr u32 X86_FEATURE_TM_EDX = 1u << 29;
inline constexpr u32 X86_FEATURE_MWAIT_ECX = 1u << 3;
inline constexpr u32 X86_FEATURE_EST_ECX = 1u << 7;
inline constexpr u32 X86_FEATURE_X2APIC_ECX = 1u << 21;
inline constexpr u32 X86_FEATURE_XSAVE_ECX = 1u << 26;
inline constexpr u32 X86_FEATURE_OSXSAVE_ECX = 1u << 27;

// MTRR and thermal monitor are always hidden; outside the initial domain
// ACPI too.
constexpr u32 leaf1_edx_mask(bool initial_domain)
{
	const u32 mask = ~(X86_FEATURE_MTRR_EDX | X86_FEATURE_TM_EDX);
	return initial_domain ? mask : mask & ~X86_FEATURE_ACPI_EDX;
}

// x2APIC is always hidden; XSAVE and OSXSAVE are hidden together unless
// the processor shows both.
constexpr u32 leaf1_ecx_mask(u32 leaf1_ecx)
{
	u32 mask = ~X86_FEATURE_X2APIC_ECX;
	constexpr u32 xsave_both = X86_FEATURE_XSAVE_ECX | X86_FEATURE_OSXSAVE_ECX;
	if ((leaf1_ecx & xsave_both) != xsave_both)
		mask &= ~xsave_both;
	return mask;
}

// The ECX set-mask when MONITOR/MWAIT is offered.
inline constexpr u32 MWAIT_ECX_SET_MASK = X86_FEATURE_MWAIT_ECX;

// Whether MONITOR/MWAIT can be offered at all: an initial domain on
// hypervisor 4.2 or later, on a processor with MONITOR and enhanced
// SpeedStep.
constexpr bool mwait_possible(bool initial_domain, u32 version, u32 native_leaf1_ecx)
{
	constexpr u32 needed = X86_FEATURE_MWAIT_ECX | X86_FEATURE_EST_ECX;
	return initial_domain && version_at_least(version, 4, 2) && (native_leaf1_ecx & needed) == needed;
}

// The processor-capability words sent with the platform power request,
// and the answer's bits that say the hypervisor uses MWAIT for C-states.
inline constexpr u32 PDC_REVISION = 1;
inline constexpr u32 PDC_COUNT = 1;
inline constexpr u32 PDC_CAPABILITIES = 0xb3b;
inline constexpr u32 PDC_C_FFH = 0x300;

constexpr bool mwait_states_confirmed(u32 capabilities_back) { return (capabilities_back & PDC_C_FFH) != 0; }

} // namespace xen_start_rules
