// MMCONFIG decisions over plain values: what the known chipsets'
// registers say about their windows, whether an MCFG entry above 4 GiB
// may be used, how far a window must shrink to lie in reserved memory,
// and the end buses of overlapping windows. The MMCONFIG set-up applies
// them; the host tests check them as tables.
#pragma once

#include <varno/types.h>

namespace mmconfig_rules {

inline constexpr u64 MMCFG_BUS_SIZE = u64{1} << 20;
inline constexpr u64 MMCFG_MIN_RESERVED = u64{16} << 20;

// One window a chipset register describes: segment 0, buses
// start_bus..end_bus, `base` the address of bus 0. valid false: none.
struct mmcfg_window {
	bool valid;
	u64 base;
	unsigned int start_bus, end_bus;
};

// E7520: bits 15:12 of the word at 0xCE are the window; 0 and 0xF are
// off.
constexpr mmcfg_window e7520_window(u16 win)
{
	const unsigned int w = (win >> 12) & 0xf;
	if (w == 0 || w == 0xf)
		return {false, 0, 0, 0};
	return {true, static_cast<u64>(w) << 28, 0, 255};
}

// 945G: PCIEXBAR at 0x48; bit 0 enables, bits 2:1 the size (256, 128,
// 64 MiB, 3 invalid). A base off a 256 MiB boundary or at 0xF0000000 and
// above is refused.
constexpr mmcfg_window intel_945_window(u32 pciexbar)
{
	if (!(pciexbar & 1))
		return {false, 0, 0, 0};
	u32 mask = 0;
	u64 len = 0;
	switch ((pciexbar >> 1) & 3) {
	case 0:
		mask = 0xf0000000u;
		len = u64{0x10000000};
		break;
	case 1:
		mask = 0xf8000000u;
		len = u64{0x08000000};
		break;
	case 2:
		mask = 0xfc000000u;
		len = u64{0x04000000};
		break;
	default:
		return {false, 0, 0, 0};
	}
	const u32 base = pciexbar & mask;
	if ((base & 0x0fffffffu) || base >= 0xf0000000u)
		return {false, 0, 0, 0};
	return {true, base, 0, static_cast<unsigned int>(len / MMCFG_BUS_SIZE - 1)};
}

// AMD family 10h: the MMIO configuration base MSR. Bit 0 enables, bits
// 47:20 the base, bits 5:2 log2 of the bus count; above 8 the buses
// spread over 2^(n-8) segments of 256 buses, each 256 MiB above the last.
struct fam10h_windows {
	bool valid;
	u64 base;
	unsigned int segments;
	unsigned int buses; // per segment
};

constexpr fam10h_windows amd_fam10h_windows(u64 msr)
{
	if (!(msr & 1))
		return {false, 0, 0, 0};
	const u64 base = msr & (((u64{1} << 48) - 1) & ~((u64{1} << 20) - 1));
	unsigned int n = static_cast<unsigned int>((msr >> 2) & 0xf);
	if (n == 0)
		return {false, 0, 0, 0};
	unsigned int segments = 1;
	if (n > 8) {
		segments = 1u << (n - 8);
		n = 8;
	}
	return {true, base, segments, 1u << n};
}

// MCP55: the dword at 0x90; bit 31 enables, bits 29:28 a size index,
// bits 23:16 the start bus.
constexpr mmcfg_window nvidia_mcp55_window(u32 l)
{
	if (!(l & (1u << 31)))
		return {false, 0, 0, 0};
	constexpr unsigned int buses[] = {256, 128, 64, 32};
	constexpr u32 masks[] = {0x7ff8, 0x7ffc, 0x7ffe, 0x7fff};
	const unsigned int index = (l >> 28) & 3;
	const unsigned int start = (l >> 16) & 0xff;
	const u64 base = static_cast<u64>(l & masks[index]) << 25;
	unsigned int end = start + buses[index] - 1;
	if (end > 255)
		end = 255;
	return {true, base, start, end};
}

// Whether an MCFG entry's address may be used: below 4 GiB always; above
// only from SGI firmware, or from a table of revision 1 or later on
// firmware dated 2010 or later.
constexpr bool mcfg_entry_usable(u64 address, const char *oem_id, u8 revision, int bios_year)
{
	if (address < 0xffffffffu)
		return true;
	if (oem_id[0] == 'S' && oem_id[1] == 'G' && oem_id[2] == 'I')
		return true;
	return revision >= 1 && bios_year >= 2010;
}

// How much of a window of `size` bytes at `start` lies in reserved memory
// as the check needs it: the size halves while [start, start + size) is
// not all reserved, stopping once it is below 16 MiB. 0: not reserved
// (it shrank below 16 MiB); else the usable size, the full size when no
// shrinking was needed.
template <typename Reserved>
constexpr u64 mmcfg_reserved_size(u64 start, u64 size, Reserved &&is_reserved)
{
	const u64 full = size;
	while (!is_reserved(start, start + size)) {
		size >>= 1;
		if (size < MMCFG_MIN_RESERVED)
			break;
	}
	if (size < MMCFG_MIN_RESERVED && size != full)
		return 0;
	return size;
}

// The end bus of a window given the next window of the list (sorted by
// segment and start bus): an end below the start means the whole
// segment; an end reaching into the next window of the same segment is
// cut just before it.
constexpr unsigned int mmcfg_fixed_end_bus(unsigned int start_bus, unsigned int end_bus, bool has_next,
					   bool next_same_segment, unsigned int next_start_bus)
{
	if (end_bus < start_bus)
		end_bus = 255;
	if (has_next && next_same_segment && end_bus >= next_start_bus && next_start_bus > start_bus)
		end_bus = next_start_bus - 1;
	return end_bus;
}

// Whether a new window goes before an existing one in the sorted list.
constexpr bool mmcfg_sorts_before(unsigned int new_segment, unsigned int new_start, unsigned int segment,
				  unsigned int start)
{
	return segment > new_segment || (segment == new_segment && start >= new_start);
}

} // namespace mmconfig_rules
