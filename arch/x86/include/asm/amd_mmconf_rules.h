// Where the memory-mapped PCI configuration window of AMD family-10h
// processors may go: above the top of memory, clear of the northbridge's
// high MMIO ranges. The kernel's base choice calls this with what it read
// from the registers; host tests run it on made-up ranges.
#pragma once

#include <varno/types.h>

namespace amd_mmconf_rules {

inline constexpr u64 MMCONF_UNIT = 1ULL << 20;  // base alignment
inline constexpr u64 MMCONF_SIZE = 256ULL << 20; // 256 buses
inline constexpr u64 MMCONF_DEFAULT_BASE = 0xfc00000000ULL;
inline constexpr u64 MMCONF_LOW_LIMIT = 0xfd00000000ULL; // a window below ends here at most
inline constexpr u64 MMCONF_HIGH_START = 1ULL << 40;   // or it starts at 1 TiB or above
inline constexpr unsigned int MAX_HIGH_RANGES = 8;

// MSR_FAM10H_MMIO_CONF_BASE fields.
inline constexpr u64 MMCONF_ENABLE = 1;
inline constexpr unsigned int MMCONF_BUSRANGE_SHIFT = 2;
inline constexpr u64 MMCONF_BUSRANGE_MASK = 0xfULL << MMCONF_BUSRANGE_SHIFT;
inline constexpr u64 MMCONF_BUSRANGE_256 = 8;
inline constexpr u64 MMCONF_BASE_MASK = ((1ULL << 48) - 1) & ~((1ULL << 20) - 1);

// What a processor's MMCONFIG register says to do, given the base chosen
// so far (0: none).
enum class MmconfAction {
	Adopt,	 // the firmware's window becomes the chosen base
	Keep,	 // already the chosen base
	Rewrite, // choose (or reuse) a base and write it
};

// The firmware's window serves when it is on and, unless ACPI describes
// the PCI buses, spans all 256 buses; every processor must show the same.
constexpr MmconfAction mmconf_action(u64 msr, bool acpi_pci_disabled, u64 chosen)
{
	if (msr & MMCONF_ENABLE) {
		const u64 busrange = (msr & MMCONF_BUSRANGE_MASK) >> MMCONF_BUSRANGE_SHIFT;
		if (!acpi_pci_disabled || busrange >= MMCONF_BUSRANGE_256) {
			const u64 base = msr & MMCONF_BASE_MASK;
			if (!chosen)
				return MmconfAction::Adopt;
			if (chosen == base)
				return MmconfAction::Keep;
		}
	}
	return MmconfAction::Rewrite;
}

// The register with the chosen window of 256 buses, enabled.
constexpr u64 mmconf_msr_value(u64 msr, u64 base)
{
	return (msr & ~(MMCONF_BASE_MASK | MMCONF_BUSRANGE_MASK)) | base |
	       (MMCONF_BUSRANGE_256 << MMCONF_BUSRANGE_SHIFT) | MMCONF_ENABLE;
}

// The window the register describes: 2^exponent MiB from its base; false
// when it is off.
struct mmconfig_range {
	u64 start;
	u64 end; // inclusive
};
constexpr bool mmconfig_range_of(u64 msr, mmconfig_range *r)
{
	if (!(msr & MMCONF_ENABLE))
		return false;
	const unsigned int exponent = static_cast<unsigned int>((msr & MMCONF_BUSRANGE_MASK) >> MMCONF_BUSRANGE_SHIFT);
	r->start = msr & MMCONF_BASE_MASK;
	r->end = r->start + (1ULL << (exponent + 20)) - 1;
	return true;
}

struct mmio_range {
	u64 start;
	u64 end; // inclusive
};

constexpr u64 round_down_unit(u64 v) { return v & ~(MMCONF_UNIT - 1); }
constexpr u64 round_up_unit(u64 v) { return (v + MMCONF_UNIT - 1) & ~(MMCONF_UNIT - 1); }

constexpr bool base_acceptable(u64 base)
{
	return base + MMCONF_SIZE <= MMCONF_LOW_LIMIT || base >= MMCONF_HIGH_START;
}

// The top of memory: 4 GiB, or TOP_MEM2 (its bits 47..23) when valid and
// higher.
constexpr u64 top_of_memory(bool top_mem2_valid, u64 top_mem2)
{
	constexpr u64 four_gib = 1ULL << 32;
	if (!top_mem2_valid)
		return four_gib;
	const u64 t = top_mem2 & 0xffffff800000ULL;
	return t > four_gib ? t : four_gib;
}

// One register pair of the bridge's high MMIO ranges; false when the pair
// is not in use (neither of bits 1..0 of the first set).
constexpr bool range_from_registers(u32 first, u32 second, mmio_range *r)
{
	if (!(first & 3))
		return false;
	r->start = static_cast<u64>(first & 0xffffff00) << 8;
	r->end = (static_cast<u64>(second & 0xffffff00) << 8) | 0xffff;
	return true;
}

// Ranges are ordered by the upper half of their start.
constexpr int cmp_range(const mmio_range &a, const mmio_range &b)
{
	const u32 x = static_cast<u32>(a.start >> 32), y = static_cast<u32>(b.start >> 32);
	return x < y ? -1 : x > y ? 1 : 0;
}

// The base for a top of memory tom2 and the high MMIO ranges reaching it
// (sorted here); false when none fits.
constexpr bool choose_base(u64 tom2, mmio_range *ranges, unsigned int n, u64 *chosen)
{
	u64 base = MMCONF_DEFAULT_BASE;
	if (base <= tom2)
		base = round_up_unit(tom2) + MMCONF_UNIT;
	if (n == 0) {
		*chosen = base;
		return true;
	}
	for (unsigned int i = 1; i < n; i++)
		for (unsigned int j = i; j > 0 && cmp_range(ranges[j], ranges[j - 1]) < 0; j--) {
			const mmio_range t = ranges[j];
			ranges[j] = ranges[j - 1];
			ranges[j - 1] = t;
		}
	if (ranges[n - 1].end < base || ranges[0].start > base + MMCONF_SIZE) {
		*chosen = base;
		return true;
	}
	// Below the first range: the whole window must end before it.
	u64 candidate = round_down_unit(ranges[0].start) - MMCONF_SIZE;
	if (round_down_unit(ranges[0].start) >= MMCONF_SIZE && candidate > tom2 && base_acceptable(candidate)) {
		*chosen = candidate;
		return true;
	}
	candidate = round_down_unit(ranges[n - 1].end + MMCONF_UNIT);
	if (base_acceptable(candidate)) {
		*chosen = candidate;
		return true;
	}
	for (unsigned int i = 1; i < n; i++) {
		candidate = round_down_unit(ranges[i - 1].end + MMCONF_UNIT);
		if (round_down_unit(ranges[i].start) >= candidate + MMCONF_SIZE && base_acceptable(candidate)) {
			*chosen = candidate;
			return true;
		}
	}
	return false;
}

} // namespace amd_mmconf_rules
