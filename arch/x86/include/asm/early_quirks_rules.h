// The early chipset quirks' pure rules: how a table entry matches a
// function on bus 0, the walk of bus 0 that applies them, and how the
// Intel graphics control and top-of-memory registers decode into the size
// and place of the memory the graphics device takes for itself.
#pragma once

#include <varno/types.h>

extern "C" {
// One early quirk: vendor and device (QUIRK_ANY matches every value), the
// 16-bit class/subclass code compared under class_mask, and the function
// run on a match, taking bus, slot and function numbers. A table ends with
// an entry without function.
struct chipset {
	u32 vendor;
	u32 device;
	u32 class_;
	u32 class_mask;
	u32 flags;
	void (*f)(int num, int slot, int func);
};
}

namespace early_quirks_rules {

inline constexpr u32 QUIRK_ANY = 0xffffffffu;
inline constexpr u32 QFLAG_APPLY_ONCE = 0x1;
inline constexpr u32 QFLAG_APPLIED = 0x2;

inline constexpr u8 PCI_VENDOR_ID = 0x00;
inline constexpr u8 PCI_DEVICE_ID = 0x02;
inline constexpr u8 PCI_CLASS_DEVICE = 0x0a;
inline constexpr u8 PCI_HEADER_TYPE = 0x0e;
inline constexpr u8 HEADER_MULTI_FUNCTION = 0x80;

inline constexpr u64 KiB = 1024;
inline constexpr u64 MiB = 1024 * KiB;

// Vendor and device match, or are "any"; and no bit of the class that the
// mask covers differs.
constexpr bool chipset_matches(const chipset &q, u16 vendor, u16 device, u16 class_)
{
	return (q.vendor == QUIRK_ANY || q.vendor == vendor) &&
	       (q.device == QUIRK_ANY || q.device == device) &&
	       !((q.class_ ^ class_) & q.class_mask);
}

// Walks slots 0-31 of bus 0, functions 0-7, through an accessor with
// read16 and read8 (bus, slot, function, offset). A class of 0xFFFF is
// no device and ends the slot; a single-function header ends it after
// function 0. Every matching entry's function runs, except an apply-once
// entry that ran before; every entry that matched is marked applied.
template <typename Config>
void scan_bus0(Config &config, chipset *table)
{
	for (int slot = 0; slot < 32; slot++) {
		for (int func = 0; func < 8; func++) {
			const u8 s = static_cast<u8>(slot), fn = static_cast<u8>(func);
			const u16 class_ = config.read16(0, s, fn, PCI_CLASS_DEVICE);
			if (class_ == 0xffff)
				break;
			const u16 vendor = config.read16(0, s, fn, PCI_VENDOR_ID);
			const u16 device = config.read16(0, s, fn, PCI_DEVICE_ID);
			for (chipset *q = table; q->f; q++) {
				if (!chipset_matches(*q, vendor, device, class_))
					continue;
				if (!((q->flags & QFLAG_APPLY_ONCE) && (q->flags & QFLAG_APPLIED)))
					q->f(0, slot, func);
				q->flags |= QFLAG_APPLIED;
			}
			if (!(config.read8(0, s, fn, PCI_HEADER_TYPE) & HEADER_MULTI_FUNCTION))
				break;
		}
	}
}

// Which size and base functions a graphics device's stolen memory takes.
enum class StolenPair : u8 { i830, i845, i85x, i865, gen3, gen6, gen8, chv };

struct stolen_id {
	u16 device;
	StolenPair pair;
};

using enum StolenPair;

// The Intel display devices (vendor 0x8086) whose stolen memory is known.
inline constexpr stolen_id intel_stolen_ids[] = {
	{0x3577, i830}, {0x2562, i845}, {0x3582, i85x}, {0x358e, i85x}, {0x2572, i865},
	// gen3 and gen4
	{0x2582, gen3}, {0x258a, gen3}, {0x2592, gen3}, {0x2772, gen3}, {0x27a2, gen3},
	{0x27ae, gen3}, {0xa001, gen3}, {0xa011, gen3}, {0x2972, gen3}, {0x2982, gen3},
	{0x2992, gen3}, {0x29a2, gen3}, {0x29b2, gen3}, {0x29c2, gen3}, {0x29d2, gen3},
	{0x2a02, gen3}, {0x2a12, gen3}, {0x2a42, gen3}, {0x2e02, gen3}, {0x2e12, gen3},
	{0x2e22, gen3}, {0x2e32, gen3}, {0x2e42, gen3}, {0x2e92, gen3}, {0x0042, gen3},
	{0x0046, gen3},
	// gen6 and gen7
	{0x0f30, gen6}, {0x0f31, gen6}, {0x0f32, gen6}, {0x0f33, gen6}, {0x0157, gen6},
	{0x0155, gen6}, {0x0102, gen6}, {0x0112, gen6}, {0x0122, gen6}, {0x010a, gen6},
	{0x0106, gen6}, {0x0116, gen6}, {0x0126, gen6}, {0x0156, gen6}, {0x0166, gen6},
	{0x0152, gen6}, {0x0162, gen6}, {0x015a, gen6}, {0x016a, gen6}, {0x0402, gen6},
	{0x0412, gen6}, {0x0422, gen6}, {0x040a, gen6}, {0x041a, gen6}, {0x042a, gen6},
	{0x040b, gen6}, {0x041b, gen6}, {0x042b, gen6}, {0x040e, gen6}, {0x041e, gen6},
	{0x042e, gen6}, {0x0c02, gen6}, {0x0c12, gen6}, {0x0c22, gen6}, {0x0c0a, gen6},
	{0x0c1a, gen6}, {0x0c2a, gen6}, {0x0c0b, gen6}, {0x0c1b, gen6}, {0x0c2b, gen6},
	{0x0c0e, gen6}, {0x0c1e, gen6}, {0x0c2e, gen6}, {0x0a02, gen6}, {0x0a12, gen6},
	{0x0a22, gen6}, {0x0a0a, gen6}, {0x0a1a, gen6}, {0x0a2a, gen6}, {0x0a0b, gen6},
	{0x0a1b, gen6}, {0x0a2b, gen6}, {0x0d02, gen6}, {0x0d12, gen6}, {0x0d22, gen6},
	{0x0d0a, gen6}, {0x0d1a, gen6}, {0x0d2a, gen6}, {0x0d0b, gen6}, {0x0d1b, gen6},
	{0x0d2b, gen6}, {0x0d0e, gen6}, {0x0d1e, gen6}, {0x0d2e, gen6}, {0x0406, gen6},
	{0x0416, gen6}, {0x0426, gen6}, {0x0c06, gen6}, {0x0c16, gen6}, {0x0c26, gen6},
	{0x0a06, gen6}, {0x0a16, gen6}, {0x0a26, gen6}, {0x0a0e, gen6}, {0x0a1e, gen6},
	{0x0a2e, gen6}, {0x0d06, gen6}, {0x0d16, gen6}, {0x0d26, gen6},
	// gen8
	{0x1602, gen8}, {0x1606, gen8}, {0x160b, gen8}, {0x160e, gen8}, {0x1612, gen8},
	{0x1616, gen8}, {0x161b, gen8}, {0x161e, gen8}, {0x1622, gen8}, {0x1626, gen8},
	{0x162b, gen8}, {0x162e, gen8}, {0x1632, gen8}, {0x1636, gen8}, {0x163b, gen8},
	{0x163e, gen8}, {0x160a, gen8}, {0x160d, gen8}, {0x161a, gen8}, {0x161d, gen8},
	{0x162a, gen8}, {0x162d, gen8}, {0x163a, gen8}, {0x163d, gen8},
	// Cherryview
	{0x22b0, chv}, {0x22b1, chv}, {0x22b2, chv}, {0x22b3, chv},
};
static_assert(sizeof(intel_stolen_ids) / sizeof(intel_stolen_ids[0]) == 138);

// The pair for a display device, or false when it is not in the table.
constexpr bool find_stolen_pair(u16 device, StolenPair *pair)
{
	for (const stolen_id &id : intel_stolen_ids) {
		if (id.device == device) {
			*pair = id.pair;
			return true;
		}
	}
	return false;
}

// Size from the host bridge's GMCH control word (0:0.0 offset 0x52),
// bits 4-6.
constexpr u64 i830_stolen_size_from(u16 gmch_ctrl)
{
	switch (gmch_ctrl & 0x70) {
	case 0x20: return 512 * KiB;
	case 0x30: return 1 * MiB;
	case 0x40: return 8 * MiB;
	default: return 0;
	}
}

// Size from the host bridge's GMCH control word, bits 4-7.
constexpr u64 gen3_stolen_size_from(u16 gmch_ctrl)
{
	switch (gmch_ctrl & 0xf0) {
	case 0x10: return 1 * MiB;
	case 0x20: return 4 * MiB;
	case 0x30: return 8 * MiB;
	case 0x40: return 16 * MiB;
	case 0x50: return 32 * MiB;
	case 0x60: return 48 * MiB;
	case 0x70: return 64 * MiB;
	case 0x80: return 128 * MiB;
	case 0x90: return 256 * MiB;
	case 0xa0: return 96 * MiB;
	case 0xb0: return 160 * MiB;
	case 0xc0: return 224 * MiB;
	case 0xd0: return 352 * MiB;
	default: return 0;
	}
}

// Size from the graphics device's control word (offset 0x50).
constexpr u64 gen6_stolen_size_from(u16 gmch_ctrl)
{
	return static_cast<u64>((gmch_ctrl >> 3) & 0x1f) * 32 * MiB;
}

// Eight bits of 32 MiB units reach past 4 GiB: 64-bit arithmetic.
constexpr u64 gen8_stolen_size_from(u16 gmch_ctrl)
{
	return static_cast<u64>((gmch_ctrl >> 8) & 0xff) * 32 * MiB;
}

constexpr u64 chv_stolen_size_from(u16 gmch_ctrl)
{
	const u64 g = (gmch_ctrl >> 3) & 0x1f;
	if (g <= 0x10)
		return g * 32 * MiB;
	if (g <= 0x16)
		return (g - 15) * 4 * MiB;
	return (g - 14) * 4 * MiB;
}

// Top of memory from a byte counting 32 MiB units.
constexpr u64 tom_from(u8 drb) { return static_cast<u64>(drb) * 32 * MiB; }

// The i830's TSEG from its ESMRAMC byte (0:0.0 offset 0x91).
constexpr u64 i830_tseg_from(u8 esmramc)
{
	if (!(esmramc & 0x01))
		return 0;
	return (esmramc & 0x02) ? 1 * MiB : 512 * KiB;
}

// The i845's TSEG from its ESMRAMC byte (0:0.0 offset 0x9E); *bad is set
// for a size field the chipset does not define, which then counts 0.
constexpr u64 i845_tseg_from(u8 esmramc, bool *bad)
{
	*bad = false;
	if (!(esmramc & 0x01))
		return 0;
	switch ((esmramc >> 1) & 0x3) {
	case 2: return 512 * KiB;
	case 3: return 1 * MiB;
	default: *bad = true; return 0;
	}
}

// The i85x's TSEG: 1 MiB when bit 0 of 0:0.0 offset 0x61 is set.
constexpr u64 i85x_tseg_from(u8 esmramc) { return (esmramc & 0x01) ? 1 * MiB : 0; }

// The i865's base: the word at 0:0.0 offset 0xC4, in 64 KiB units.
constexpr u64 i865_stolen_base_from(u16 tolud) { return static_cast<u64>(tolud) << 16; }

// The later devices' base: their BDSM dword (offset 0x5C), 1 MiB aligned.
constexpr u64 intel_stolen_base_from(u32 bdsm) { return bdsm & ~u32{0xfffff}; }

static_assert(gen8_stolen_size_from(0x4000) == 2048 * MiB);
static_assert(chv_stolen_size_from(0x11 << 3) == 8 * MiB);
static_assert(chv_stolen_size_from(0x17 << 3) == 36 * MiB);

} // namespace early_quirks_rules
