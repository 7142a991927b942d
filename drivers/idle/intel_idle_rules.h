// The Intel idle driver's decisions that need no processor: what a
// state's MWAIT hint means, which table entries become driver states, and
// which Ivy Bridge server table fits the number of sockets.
#pragma once

#include <varno/types.h>

namespace intel_idle_rules {

// Driver flag: the state flushes the TLB, so the processor leaves lazy
// TLB mode first.
inline constexpr unsigned int STATE_TLB_FLUSHED = 0x10000;
// Bit n: the local APIC timer keeps running in C-state n.
inline constexpr u32 LAPIC_TIMER_ALWAYS_RELIABLE = 0xFFFFFFFF;
inline constexpr u32 LAPIC_TIMER_C1_ONLY = 0x2;

// The MWAIT hint lives in bits 24 to 31 of a state's flags.
constexpr unsigned int flags_of_hint(unsigned int hint)
{
	return (hint & 0xFF) << 24;
}

constexpr unsigned int hint_of_flags(unsigned int flags)
{
	return (flags >> 24) & 0xFF;
}

// The C-state number a hint asks for.
constexpr unsigned int cstate_of_hint(unsigned int hint)
{
	return ((hint >> 4) & 0xF) + 1;
}

// Sub-states the processor has for C-state n (bits 4n to 4n+3 of the
// MWAIT leaf's EDX).
constexpr unsigned int substates_of(u32 mwait_substates, unsigned int cstate)
{
	return cstate >= 8 ? 0 : (mwait_substates >> (4 * cstate)) & 0xF;
}

// Whether the local APIC timer stops in C-state c, so that the broadcast
// timer must stand in.
constexpr bool timer_stops(u32 lapic_timer_reliable_states, unsigned int cstate)
{
	return cstate < 32 && !(lapic_timer_reliable_states & (1u << cstate));
}

enum class Entry {
	copy, // becomes the driver's next state
	skip, // the processor has no sub-state for it
	stop, // beyond max_cstate: the scan ends
};

// The fate of a table entry at `position` (counting from 1).
constexpr Entry entry_verdict(int position, int max_cstate, u32 mwait_substates, unsigned int hint)
{
	if (position > max_cstate)
		return Entry::stop;
	if (substates_of(mwait_substates, cstate_of_hint(hint)) == 0)
		return Entry::skip;
	return Entry::copy;
}

// C-states from 3 on halt a time-stamp counter that is not non-stop.
constexpr bool halts_tsc(unsigned int hint, bool nonstop_tsc)
{
	return cstate_of_hint(hint) >= 3 && !nonstop_tsc;
}

enum class IvtTable { one_or_two_sockets, four_sockets, eight_sockets };

// The Ivy Bridge server table for the highest physical package number of
// any online processor.
constexpr IvtTable ivt_table_for(unsigned int max_package)
{
	const unsigned int sockets = max_package + 1;
	if (sockets > 4)
		return IvtTable::eight_sockets;
	if (sockets > 2)
		return IvtTable::four_sockets;
	return IvtTable::one_or_two_sockets;
}

} // namespace intel_idle_rules
