// PCI device services over plain values: the bounds and waits of a power
// transition, the power-control register a move writes, the deepest state
// a device can wake from, the size codes of PCI Express and PCI-X
// transfers, interrupt-pin swizzling, the HyperTransport capability type
// match, the bus-master latency rule and the sizes of the virtual-channel
// arbitration tables. The PCI core applies them; the host tests check
// them as tables.
#pragma once

#include <varno/types.h>

namespace pci_pm_rules {

// Power states as the core numbers them.
inline constexpr int D0 = 0, D1 = 1, D2 = 2, D3hot = 3, D3cold = 4, Unknown = 5, Error = -1;

// A requested state held to D0..D3cold.
constexpr int bound_state(int state) { return state > D3cold ? D3cold : state < D0 ? D0 : state; }

// What a native transition must wait before the device is used again.
enum class TransitionWait { none, d3_sleep, d2_busy_wait };

constexpr TransitionWait transition_wait(int old_state, int target)
{
	if (target == D3hot || old_state == D3hot)
		return TransitionWait::d3_sleep;
	if (target == D2 || old_state == D2)
		return TransitionWait::d2_busy_wait;
	return TransitionWait::none;
}

// The D3hot wait in milliseconds: the device's own, never less than the
// platform-wide minimum.
constexpr unsigned int d3_wait_ms(unsigned int device_delay, unsigned int platform_min)
{
	return device_delay > platform_min ? device_delay : platform_min;
}

// Whether a move from the known state to a low-power target goes the wrong
// way (a lighter state out of a deeper one, which only D0 may follow).
constexpr bool invalid_transition(int from, int target)
{
	return target > D0 && from >= D1 && from <= D3cold && from > target;
}

// The power-control register to write for a move to `target` (D0..D3hot)
// from `from`: the state field replaced out of D0..D2; out of D3hot,
// D3cold or an unknown state the whole register is 0 (PME off, D0).
constexpr u16 pmcsr_for_transition(u16 pmcsr, int from, int target)
{
	if (from >= D0 && from <= D2)
		return static_cast<u16>((pmcsr & ~0x3u) | static_cast<u16>(target));
	return 0;
}

// The deepest state from D3hot up to D0 whose bit is set in a PME-support
// mask (bit 0 D0 .. bit 4 D3cold); D0 when none is.
constexpr int deepest_pme_state(unsigned int pme_support)
{
	for (int state = D3hot; state > D0; state--)
		if (pme_support & (1u << state))
			return state;
	return D0;
}

// The size code log2(bytes / smallest) of a power of two from `smallest`
// to 4096 (a PCI Express payload or read request from 128 bytes, a PCI-X
// maximum memory read byte count from 512); -1 for any other value.
constexpr int size_code(int bytes, int smallest)
{
	if (bytes < smallest || bytes > 4096 || (bytes & (bytes - 1)))
		return -1;
	int code = 0;
	while ((smallest << code) != bytes)
		code++;
	return code;
}

inline constexpr int PCIE_SIZE_MIN = 128;
inline constexpr int PCIX_MMRBC_MIN = 512;

// The pin a bridge sees for `pin` (1..4) of a device in `slot`.
constexpr u8 swizzle_pin(u8 pin, unsigned int slot) { return static_cast<u8>(((pin - 1 + slot) % 4) + 1); }

// Whether the type byte of a HyperTransport capability is of `ht_type`:
// the slave/primary and host/secondary types are compared under 0xE0,
// all others under 0xF8.
constexpr bool ht_type_matches(u8 type_byte, u8 ht_type)
{
	const u8 mask = (ht_type == 0x00 || ht_type == 0x20) ? 0xE0 : 0xF8;
	return (type_byte & mask) == ht_type;
}

// The latency timer a new bus master gets: a value below 16 becomes 64, or
// the platform maximum if that is smaller; one above the maximum becomes
// the maximum; others stay.
constexpr u8 master_latency(u8 latency, unsigned int max_latency)
{
	if (latency < 16)
		return static_cast<u8>(max_latency < 64 ? max_latency : 64);
	if (latency > max_latency)
		return static_cast<u8>(max_latency);
	return latency;
}

// Bytes of a port's VC arbitration table: phases by the highest of the
// 32-, 64- and 128-phase capability bits (1, 2, 3), four bits per phase
// and VC.
constexpr unsigned int vc_arb_table_bytes(u32 port_cap2, unsigned int low_priority_count)
{
	const u32 arb = port_cap2 & 0xff;
	const unsigned int phases = (arb & (1u << 3)) ? 128 : (arb & (1u << 2)) ? 64 : (arb & (1u << 1)) ? 32 : 0;
	return (low_priority_count + 1) * phases * 4 / 8;
}

// Bytes of one VC's port arbitration table: phases by the highest of the
// capability bits (256 bit 5, 128 bits 3 or 4, 64 bit 2, 32 bit 1) times
// the entry size (port capability 1 bits 11:10 giving 1, 2, 4 or 8 bits).
constexpr unsigned int vc_port_arb_table_bytes(u32 resource_cap, u32 port_cap1)
{
	const u32 arb = resource_cap & 0xff;
	const unsigned int phases = (arb & (1u << 5))		      ? 256
				    : (arb & ((1u << 4) | (1u << 3))) ? 128
				    : (arb & (1u << 2))		      ? 64
				    : (arb & (1u << 1))		      ? 32
								      : 0;
	const unsigned int entry_bits = 1u << ((port_cap1 >> 10) & 0x3);
	return entry_bits * phases / 8;
}

} // namespace pci_pm_rules
