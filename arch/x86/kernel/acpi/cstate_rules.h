// What the MONITOR/MWAIT leaf (CPUID 5) says of a firmware C-state's hint,
// and the bus-master handling a CPU needs before C3-type states. Pure
// logic; the kernel and the host tests call these.
#pragma once

#include <varno/types.h>

namespace cstate_rules {

// CPUID 5 ECX: MWAIT extensions, and interrupts break MWAIT even when
// masked. Both are needed.
inline constexpr u32 CPUID5_ECX_EXTENSIONS_SUPPORTED = 0x1;
inline constexpr u32 CPUID5_ECX_INTERRUPT_BREAK = 0x2;
// MWAIT extension flags used on entry: interrupts break the wait.
inline constexpr u32 MWAIT_ECX_INTERRUPT_BREAK = 0x1;
// The C-state types whose first use is told (the size of that record).
inline constexpr unsigned int MWAIT_TYPES = 8;

enum class MwaitCheck : int { usable, no_substates, no_extensions, type_too_large };

struct mwait_hint_check {
	MwaitCheck result;
	unsigned int type;	  // 1-based C-state type of the hint
	unsigned int substates;	  // EDX's count for that type
	u32 edx_shifted;	  // EDX >> 4 x type, as the firmware-bug report names it
};

// The hint's C-state type is bits 7:4 plus one; EDX holds four bits of
// sub-state count per type.
constexpr mwait_hint_check mwait_check(u32 hint, u32 ecx, u32 edx)
{
	const unsigned int type = ((hint >> 4) & 0xf) + 1;
	// A shift of 32 or more is no count at all.
	const u32 shifted = 4 * type < 32 ? edx >> (4 * type) : 0;
	const unsigned int substates = shifted & 0xf;
	if (!substates)
		return {MwaitCheck::no_substates, type, substates, shifted};
	const u32 both = CPUID5_ECX_EXTENSIONS_SUPPORTED | CPUID5_ECX_INTERRUPT_BREAK;
	if ((ecx & both) != both)
		return {MwaitCheck::no_extensions, type, substates, shifted};
	if (type >= MWAIT_TYPES)
		return {MwaitCheck::type_too_large, type, substates, shifted};
	return {MwaitCheck::usable, type, substates, shifted};
}

// Whether bus-master arbitration need not be disabled before C3: Intel
// CPUs of family above 0xf, or family 6 from model 0xf on.
constexpr bool bm_control_unneeded(bool intel, unsigned int family, unsigned int model)
{
	return intel && (family > 0xf || (family == 6 && model >= 0xf));
}

} // namespace cstate_rules
