// The AMD northbridges' pure rules: which PCI functions are northbridges,
// what each processor family's northbridge offers, how the GART aperture
// registers and an AGP bridge's APSIZE decode, the walk of a capability
// list and the level-3 subcache register arithmetic.
#pragma once

#include <varno/types.h>

namespace amd_nb_rules {

inline constexpr u16 PCI_VENDOR_ID_AMD = 0x1022;

// Function 3 (misc) and function 4 (link) of a northbridge.
inline constexpr u16 amd_nb_misc_ids[] = {0x1103, 0x1203, 0x1603, 0x1403, 0x141d, 0x1533, 0x1583};
inline constexpr u16 amd_nb_link_ids[] = {0x1604, 0x141e, 0x1534, 0x1584};

// Where the early scans look for northbridges: devices [first, limit) of
// a bus, at function 3; a limit of 0 ends the table.
struct amd_nb_bus_dev_range {
	u8 bus;
	u8 dev_base;
	u8 dev_limit;
};
inline constexpr amd_nb_bus_dev_range amd_nb_bus_dev_ranges[] = {
	{0x00, 0x18, 0x20},
	{0xff, 0x00, 0x20},
	{0xfe, 0x00, 0x20},
	{0, 0, 0},
};

template <size_t N> constexpr bool id_in(const u16 (&ids)[N], u16 device)
{
	for (u16 id : ids)
		if (id == device)
			return true;
	return false;
}

// `id` is configuration dword 0: device in the high half, vendor low.
constexpr bool is_nb_misc_id(u32 id)
{
	return (id & 0xffff) == PCI_VENDOR_ID_AMD && id_in(amd_nb_misc_ids, static_cast<u16>(id >> 16));
}

// amd_northbridges.flags
inline constexpr u64 AMD_NB_GART = 0x1;
inline constexpr u64 AMD_NB_L3_INDEX_DISABLE = 0x2;
inline constexpr u64 AMD_NB_L3_PARTITIONING = 0x4;

constexpr u64 amd_nb_flags(unsigned family, unsigned model, unsigned stepping, bool has_l3)
{
	u64 flags = 0;
	if (family == 0xf || family == 0x10 || (family == 0x15 && model < 0x10))
		flags |= AMD_NB_GART;
	if (!has_l3)
		return flags;
	if ((family == 0x10 && (model == 8 || model == 9) && stepping >= 1) ||
	    (family == 0x10 && model > 9) || family == 0x15)
		flags |= AMD_NB_L3_INDEX_DISABLE;
	if (family == 0x15)
		flags |= AMD_NB_L3_PARTITIONING;
	return flags;
}

// Northbridge function-3 registers.
inline constexpr u8 AMD64_GARTAPERTURECTL = 0x90;
inline constexpr u8 AMD64_GARTAPERTUREBASE = 0x94;
inline constexpr u8 AMD64_GARTTABLEBASE = 0x98;
inline constexpr u8 AMD64_GARTCACHECTL = 0x9c;
inline constexpr u32 GARTEN = 1u << 0;
inline constexpr u32 DISGARTCPU = 1u << 4;
inline constexpr u32 DISGARTIO = 1u << 5;
inline constexpr u32 DISTLBWALKPRB = 1u << 6;
inline constexpr u32 GART_FLUSH = 1u << 0;

inline constexpr u64 GIB4 = 1ULL << 32;
inline constexpr u64 MIB32 = 32ULL << 20;

constexpr unsigned aperture_order(u32 ctl) { return (ctl >> 1) & 7; }
constexpr u64 aperture_size(unsigned order) { return MIB32 << order; }
constexpr u64 aperture_base(u32 base_reg) { return static_cast<u64>(base_reg & 0x7fff) << 25; }

// APSIZE of an AGP bridge (capability + 0x14): bits 11..0, widened to
// bits 11..8 when any of 7..0 is set; the order is 7 less the set bits.
constexpr unsigned agp_aperture_order(u16 apsize)
{
	apsize &= 0xfff;
	if (apsize & 0xff)
		apsize |= 0xf00;
	int bits = 0;
	for (u16 v = apsize; v; v &= static_cast<u16>(v - 1))
		bits++;
	const int order = 7 - bits;
	return order < 0 ? 0 : static_cast<unsigned>(order);
}

// The AGP aperture base from the bridge's dwords 0x10 and 0x14.
constexpr u64 agp_aperture_base(u32 bar_low, u32 bar_high)
{
	return (bar_low & ~0x3fffffu) | (static_cast<u64>(bar_high) << 32);
}

// Follows the capability list from 0x34 for `cap`: positions below 0x40
// end it, each is rounded down to a dword, an identifier of 0xff ends
// it, at most 48 steps. 0 when not found. Read8(offset) reads the
// function's configuration byte.
template <typename Read8> u8 find_capability(Read8 read8, u8 cap)
{
	u8 pos = read8(0x34);
	for (int ttl = 48; ttl > 0 && pos >= 0x40; ttl--) {
		pos &= ~3;
		const u8 id = read8(pos);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = read8(static_cast<u8>(pos + 1));
	}
	return 0;
}

enum class ApertureFault {
	None,
	Zero,
	Beyond4G,
	OverRam,
	TooSmall,
};

// The aperture's check, RAM asked of the memory map through `is_ram`.
// The size is 64-bit: an aperture of order 7 is 4 GiB, which 32 bits
// would read as 0.
template <typename IsRam> ApertureFault check_aperture(u64 base, u64 size, u32 min_size, IsRam is_ram)
{
	if (!base)
		return ApertureFault::Zero;
	if (base + size > GIB4)
		return ApertureFault::Beyond4G;
	if (is_ram(base, base + size))
		return ApertureFault::OverRam;
	if (size < min_size)
		return ApertureFault::TooSmall;
	return ApertureFault::None;
}

// Link register 0x1D4: four enable bits per compute unit; bits 29..26 say
// which compute units a write applies to.
inline constexpr u32 AMD_L3_SUBCACHE_REG = 0x1d4;
inline constexpr u32 AMD_BAN_REG = 0x1b8;
inline constexpr u32 AMD_BAN_MASK = 0x180000;

constexpr unsigned subcaches_of(u32 reg, unsigned cu) { return (reg >> (4 * cu)) & 0xf; }
constexpr u32 subcache_write_value(unsigned mask, unsigned cu)
{
	return (mask << (4 * cu)) | ((0xfu ^ (1u << cu)) << 26);
}

} // namespace amd_nb_rules
