// The AMD64 GART bridge driver's arithmetic: the northbridge GATT entry,
// the AGP bridge's aperture-size register as an order, the repair of a
// northbridge aperture from the AGP bridge's, the AMD 8151's revisions
// and the aperture copies of the nForce3 and ULi companions.
#pragma once

#include <asm/amd_nb_rules.h>
#include <varno/types.h>

namespace amd64_agp_rules {

using amd_nb_rules::GIB4;
using amd_nb_rules::MIB32;

inline constexpr u16 PCI_DEVICE_ID_AMD_8151_0 = 0x7454;
inline constexpr u16 PCI_VENDOR_ID_NVIDIA = 0x10DE;
inline constexpr u16 PCI_VENDOR_ID_AL = 0x10B9;

// GATT entries: address bits 12-31 in place, bits 32-39 in entry bits
// 4-11, valid and coherent set.
inline constexpr u32 GPTE_VALID = 1u << 0;
inline constexpr u32 GPTE_COHERENT = 1u << 1;

// The entry of a page at `addr`; false when the address cannot be
// encoded (not page-aligned, or at or above 2^40).
constexpr bool gatt_entry(u64 addr, u32 *entry)
{
	if ((addr & 0xFFF) || addr >> 40)
		return false;
	*entry = static_cast<u32>(addr & 0xFFFFF000u) | static_cast<u32>((addr >> 32) << 4) | GPTE_VALID | GPTE_COHERENT;
	return true;
}

// The order (size = 32 MB << order) that the AGP bridge's 16-bit
// aperture-size register names: its low 12 bits, with bits 8-11 set when
// any of bits 0-7 is, less seven. Negative for sizes below 32 MB.
constexpr int agp_aperture_order(u16 apsize)
{
	u32 v = apsize & 0xFFFu;
	if (v & 0xFF)
		v |= 0xF00;
	int bits = 0;
	for (; v; v &= v - 1)
		bits++;
	return 7 - bits;
}

// The MB of an order, negative orders included (order -3 is 4 MB).
constexpr u32 order_mb(int order) { return order >= 0 ? 32u << order : 32u >> -order; }
constexpr u64 order_bytes(int order) { return order >= 0 ? MIB32 << order : MIB32 >> -order; }

// What one northbridge's aperture check found.
struct fixup_result {
	bool usable;
	// The northbridge is to be given the AGP bridge's aperture: its
	// control word (translation left off) and base register.
	bool program;
	u32 control;
	u32 base;
};

enum class fixup_note : u8 {
	size_not_right, // a: the AGP size in MB
	from_agp,	// a: the AGP aperture, b: its MB
};

// The aperture check of one northbridge with control word nb_ctl and base
// register nb_base, beside an AGP bridge whose aperture-size register is
// apsize and whose aperture is at agp_base. valid(address, bytes) says
// whether an aperture may be used (and reserves it); note(kind, a, b)
// reports the steps the driver logs.
template <typename Valid, typename Note>
constexpr fixup_result fix_up_aperture(u32 nb_ctl, u32 nb_base, u16 apsize, u64 agp_base, Valid valid, Note note)
{
	const int nb_order = static_cast<int>(amd_nb_rules::aperture_order(nb_ctl));
	const u64 nb_aper = amd_nb_rules::aperture_base(nb_base);
	if (apsize == 0xFFFF)
		return {valid(nb_aper, order_bytes(nb_order)), false, 0, 0};

	int order = agp_aperture_order(apsize);
	if (order >= 0 && agp_base + order_bytes(order) > GIB4) {
		note(fixup_note::size_not_right, order_mb(order), 0);
		order = nb_order;
	}
	if (nb_order >= order && valid(nb_aper, order_bytes(nb_order)))
		return {true, false, 0, 0};

	note(fixup_note::from_agp, agp_base, order_mb(order));
	if (order < 0 || !valid(agp_base, order_bytes(order)))
		return {false, false, 0, 0};
	return {true, true, static_cast<u32>(order) << 1, static_cast<u32>(agp_base >> 25)};
}

// The AMD 8151's revision names; revisions up to B1 report AGP 3.5 but
// are 3.0 bridges.
struct revision_name {
	u8 revision;
	const char *name;
};
inline constexpr revision_name amd_8151_revisions[] = {
	{0x01, "A0"}, {0x02, "A1"}, {0x11, "B0"}, {0x12, "B1"}, {0x13, "B2"}, {0x14, "B3"},
};
constexpr const char *amd_8151_revision_name(u8 revision)
{
	for (const revision_name &r : amd_8151_revisions)
		if (r.revision == revision)
			return r.name;
	return "??";
}
constexpr bool amd_8151_reports_wrong_version(u8 revision) { return revision <= 0x12; }

// The companions copy the northbridge aperture, which must lie below
// 4 GiB: base-register bits 7-14 (address bits 32-39) clear.
constexpr bool companion_base_beyond_4g(u32 nb_base) { return (nb_base & 0x7F80) != 0; }
constexpr u32 companion_base(u32 nb_base) { return nb_base << 25; }
// The AGP bridge's BAR 0 with the aperture at base, its flag bits kept.
constexpr u32 companion_bar0(u32 old_bar0, u32 base) { return (old_bar0 & 0xF) | base; }
// The last byte of an aperture of `mb` MB from base.
constexpr u32 companion_limit(u32 base, int mb) { return base + (static_cast<u32>(mb) << 20) - 1; }
// The nForce3 secondary's register 0xA8 with the size code in bits 0-3.
constexpr u32 nforce3_size_word(u32 old, u32 value) { return (old & ~0xFu) | (value & 0xF); }

} // namespace amd64_agp_rules
