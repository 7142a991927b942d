// Decisions of the PCI bus scan over plain register values: whether an id
// dword means nothing answers, the size a BAR's sizing read-back gives,
// the type bits of a BAR, the windows a bridge forwards, a bridge's bus
// numbers that cannot be right, bus speeds from AGP, PCI-X and PCI
// Express registers, the next function number of a slot, and whether a
// bus-number range hides behind an ancestor's. The scan applies them; the
// host tests check them as tables.
#pragma once

#include <varno/types.h>

// The id dwords that mean no function: all ones or all zeros in a half.
constexpr bool pci_vendor_id_absent(u32 l)
{
	return l == 0xffffffffu || l == 0 || l == 0x0000ffffu || l == 0xffff0000u;
}

// The answer of a function that is still initialising (Configuration
// Request Retry Status): vendor 0x0001 with all-ones device id.
inline constexpr u32 PCI_CRS_RETRY_ID = 0xffff0001u;

// The size minus one of a BAR from its saved value `base`, what it read
// back after the mask was written (`maxbase`) and the mask of its address
// bits; 0 when it decodes nothing. A BAR whose saved and sizing values are
// equal (nothing changed on the write) is believed only when it was
// programmed to all ones within the mask.
constexpr u64 pci_size(u64 base, u64 maxbase, u64 mask)
{
	u64 size = mask & maxbase;
	if (!size)
		return 0;
	size = (size & ~(size - 1)) - 1;
	if (base == maxbase && ((base | size) & mask) != mask)
		return 0;
	return size;
}

// Resource flags of a BAR from its own type bits: I/O (0x100) with the
// low two bits, or memory (0x200) with the low four, prefetchable
// (0x2000) and 64-bit (0x100000) when the bits say so. Memory types 00b,
// 01b (below 1 MiB) and 11b count as 32-bit.
constexpr unsigned long pci_bar_type_flags(u32 bar)
{
	if (bar & 0x1)
		return 0x100ul | (bar & 0x3);
	unsigned long flags = 0x200ul | (bar & 0xf);
	if (bar & 0x8)
		flags |= 0x2000ul;
	if ((bar & 0x6) == 0x4)
		flags |= 0x100000ul;
	return flags;
}

// A window a bridge forwards, in bus addresses; `present` false when the
// base is above the limit (the window is off).
struct pci_bridge_window {
	bool present;
	u64 start, end;
	unsigned long flags;
};

// The I/O window from the base and limit bytes (0x1C, 0x1D) and the upper
// halves (0x30, 0x32, used when the type nibble says 32-bit I/O). The
// granularity is 4 KiB, or 1 KiB on bridges that have it.
constexpr pci_bridge_window pci_bridge_io_window(u8 base_lo, u8 limit_lo, u16 base_hi, u16 limit_hi, bool io_1k)
{
	const u32 mask = io_1k ? 0xfc : 0xf0;
	const u64 granularity = io_1k ? 0x400 : 0x1000;
	u64 base = static_cast<u64>(base_lo & mask) << 8;
	u64 limit = static_cast<u64>(limit_lo & mask) << 8;
	if ((base_lo & 0x0f) == 0x01) {
		base |= static_cast<u64>(base_hi) << 16;
		limit |= static_cast<u64>(limit_hi) << 16;
	}
	if (base > limit)
		return {false, 0, 0, 0};
	return {true, base, limit + granularity - 1, 0x100ul | (base_lo & 0x0fu)};
}

// The memory window from the base and limit words (0x20, 0x22), 1 MiB
// granular.
constexpr pci_bridge_window pci_bridge_mem_window(u16 base_lo, u16 limit_lo)
{
	const u64 base = static_cast<u64>(base_lo & 0xfff0) << 16;
	const u64 limit = static_cast<u64>(limit_lo & 0xfff0) << 16;
	if (base > limit)
		return {false, 0, 0, 0};
	return {true, base, limit + 0xfffff, 0x200ul | (base_lo & 0x0fu)};
}

// The prefetchable window from the words 0x24, 0x26 and, for a 64-bit
// window, the upper dwords 0x28, 0x2C (taken only when the upper base is
// not above the upper limit).
constexpr pci_bridge_window pci_bridge_pref_window(u16 base_lo, u16 limit_lo, u32 base_hi, u32 limit_hi)
{
	u64 base = static_cast<u64>(base_lo & 0xfff0) << 16;
	u64 limit = static_cast<u64>(limit_lo & 0xfff0) << 16;
	const bool is64 = (base_lo & 0x0f) == 0x01;
	if (is64 && base_hi <= limit_hi) {
		base |= static_cast<u64>(base_hi) << 32;
		limit |= static_cast<u64>(limit_hi) << 32;
	}
	if (base > limit)
		return {false, 0, 0, 0};
	unsigned long flags = 0x200ul | 0x2000ul | (base_lo & 0x0fu);
	if (is64)
		flags |= 0x100000ul;
	return {true, base, limit + 0xfffff, flags};
}

// A bridge's bus numbers that firmware cannot have meant: primary not the
// bus it sits on, secondary not above it, or secondary above subordinate.
constexpr bool pci_bridge_buses_invalid(unsigned int primary, unsigned int secondary, unsigned int subordinate,
					unsigned int busnr)
{
	return primary != busnr || secondary <= busnr || secondary > subordinate;
}

// Whether a child's bus range [start, end] is not inside an ancestor's
// [astart, aend], and whether it lies wholly outside it.
constexpr bool pci_busn_hidden(unsigned int start, unsigned int end, unsigned int astart, unsigned int aend)
{
	return end > aend || start > aend || start < astart || end < astart;
}
constexpr bool pci_busn_wholly_hidden(unsigned int start, unsigned int end, unsigned int astart, unsigned int aend)
{
	return astart > end && aend < start;
}

// Speeds of a bus, as the bus records keep them and sysfs shows them.
enum pci_bus_speed : unsigned char {
	PCI_SPEED_33MHz = 0,
	PCI_SPEED_66MHz = 1,
	PCI_SPEED_66MHz_PCIX = 2,
	PCI_SPEED_100MHz_PCIX = 3,
	PCI_SPEED_133MHz_PCIX = 4,
	PCI_SPEED_66MHz_PCIX_ECC = 5,
	PCI_SPEED_100MHz_PCIX_ECC = 6,
	PCI_SPEED_133MHz_PCIX_ECC = 7,
	PCI_SPEED_66MHz_PCIX_266 = 9,
	PCI_SPEED_100MHz_PCIX_266 = 10,
	PCI_SPEED_133MHz_PCIX_266 = 11,
	AGP_UNKNOWN = 12,
	AGP_1X = 13,
	AGP_2X = 14,
	AGP_4X = 15,
	AGP_8X = 16,
	PCI_SPEED_66MHz_PCIX_533 = 17,
	PCI_SPEED_100MHz_PCIX_533 = 18,
	PCI_SPEED_133MHz_PCIX_533 = 19,
	PCIE_SPEED_2_5GT = 20,
	PCIE_SPEED_5_0GT = 21,
	PCIE_SPEED_8_0GT = 22,
	PCI_SPEED_UNKNOWN = 255,
};

// By PCI Express link speed code: 1 2.5 GT/s, 2 5 GT/s, 3 8 GT/s.
inline constexpr enum pci_bus_speed pcie_link_speed[16] = {
	PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT,  PCIE_SPEED_5_0GT,	 PCIE_SPEED_8_0GT,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};

// By PCI-X secondary frequency code (bridge secondary status bits 9:6).
inline constexpr enum pci_bus_speed pcix_bus_speed[16] = {
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX,	     PCI_SPEED_100MHz_PCIX,	PCI_SPEED_133MHz_PCIX,
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX_ECC,  PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX_266,  PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
	PCI_SPEED_UNKNOWN,	  PCI_SPEED_66MHz_PCIX_533,  PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

// AGP unknown, 1X, 2X, 4X, 8X.
inline constexpr enum pci_bus_speed agp_speeds[5] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};

// The AGP speed of a status or command dword: the highest rate bit gives
// 1..3; in AGP 3 mode (bit 3 of the status) the rates mean 4X and 8X, and
// the index past 8X wraps to unknown.
constexpr enum pci_bus_speed agp_speed(u32 agpstat, bool agp3)
{
	int index = 0;
	if (agpstat & 4)
		index = 3;
	else if (agpstat & 2)
		index = 2;
	else if (agpstat & 1)
		index = 1;
	if (agp3 && index) {
		index += 2;
		if (index == 5)
			index = 0;
	}
	return agp_speeds[index];
}

// The highest speed a PCI-X bridge's secondary status word allows.
constexpr enum pci_bus_speed pcix_max_bus_speed(u16 status)
{
	if (status & 0x8000)
		return PCI_SPEED_133MHz_PCIX_533;
	if (status & 0x4000)
		return PCI_SPEED_133MHz_PCIX_266;
	if (status & 0x0002)
		return (status & 0x3000) == 0x2000 ? PCI_SPEED_133MHz_PCIX_ECC : PCI_SPEED_133MHz_PCIX;
	return PCI_SPEED_66MHz_PCIX;
}

// The next function of a slot without ARI: the one after `fn`, modulo 8,
// when the function just scanned is multi-function or was absent; 0 ends
// the walk (also after function 7).
constexpr unsigned int pci_next_trad_fn(bool present, bool multifunction, unsigned int fn)
{
	if (present && !multifunction)
		return 0;
	return (fn + 1) % 8;
}

// With ARI: the capability's Next Function Number, unless it does not move
// forward.
constexpr unsigned int pci_next_ari_fn(unsigned int next, unsigned int fn) { return next <= fn ? 0 : next; }

// The bus numbers kept free behind a CardBus bridge for bridges on cards
// inserted later: up to 3, stopping at the first number already in use
// (`used(n)`), and halved when an ancestor's range end (`ancestor_end_in(lo,
// hi)`: some ancestor ends above lo and at or below hi) is in the way.
template <typename Used, typename AncestorEndIn>
constexpr unsigned int pci_cardbus_reserve(unsigned int max, Used used, AncestorEndIn ancestor_end_in)
{
	constexpr unsigned int reserve = 3;
	unsigned int i = 0;
	for (; i < reserve; i++) {
		if (used(max + i + 1))
			break;
		if (ancestor_end_in(max, max + i)) {
			i /= 2;
			break;
		}
	}
	return i;
}
