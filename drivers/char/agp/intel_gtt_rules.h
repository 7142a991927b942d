// The Intel graphics translation table without the hardware: GTT entry
// encodings per generation, the memory types the table takes, the sizes
// of the mappable aperture and of the whole table, the memory the
// firmware keeps for graphics, and the flush-page address registers.
#pragma once

#include <varno/types.h>

namespace intel_gtt_rules {

// Memory types of the fake bridge besides normal memory (0).
inline constexpr u32 local_memory = 1;		    // gen 1 dedicated video memory
inline constexpr u32 physical_memory = 2;	    // contiguous pages for the cursor
inline constexpr u32 user_memory = 0x10000;	    // pages given by a graphics driver
inline constexpr u32 cached_user_memory = 0x10001; // the same, snooped

// The entry flags' low bits.
inline constexpr u32 pte_valid = 0x1;
inline constexpr u32 pte_local = 0x2;  // with valid: local memory
inline constexpr u32 pte_cached = 0x6; // with valid: snooped memory

// gen 1: local memory and cached user memory are marked.
constexpr u32 i810_entry(u64 addr, u32 flags)
{
	const u32 a = static_cast<u32>(addr);
	if (flags == local_memory)
		return a | pte_valid | pte_local;
	if (flags == cached_user_memory)
		return a | pte_valid | pte_cached;
	return a | pte_valid;
}
// gen 2 and the 915: only cached user memory is marked.
constexpr u32 i830_entry(u64 addr, u32 flags)
{
	const u32 a = static_cast<u32>(addr);
	return flags == cached_user_memory ? a | pte_valid | pte_cached : a | pte_valid;
}
// 965 style: as gen 2, with address bits 32-35 in entry bits 4-7.
constexpr u32 i965_entry(u64 addr, u32 flags)
{
	const u32 high = static_cast<u32>((addr >> 28) & 0xF0);
	return i830_entry(addr & 0xFFFFFFFFULL, flags) | high;
}

// The types every generation's table takes.
constexpr bool check_flags(u32 flags)
{
	return flags == 0 || flags == physical_memory || flags == user_memory || flags == cached_user_memory;
}

// Graphics-control word (host bridge 0x52) and the gen 1 window bit.
inline constexpr u16 gmch_enabled = 1u << 2;	 // gen 2: the GTT is on
inline constexpr u16 gmch_small_window = 1u << 0; // gen 2: a 64 MB aperture
inline constexpr u32 i810_small_window = 1u << 16; // gen 1 bridge 0x70: 32 MB

inline constexpr u64 page_bytes = 4096;

// The entries of the aperture the processor can reach.
constexpr u32 mappable_entries(int gen, u32 bridge_70, u16 gmch_ctrl, u64 bar2_len)
{
	if (gen == 1)
		return (bridge_70 & i810_small_window) ? 8192 : 16384;
	if (gen == 2)
		return (gmch_ctrl & gmch_small_window) ? 16384 : 32768;
	return static_cast<u32>(bar2_len / page_bytes);
}

// gen 5: the page-table size code the graphics-control word asks for
// (bits 8-11); -1 when it names none and the register stays.
constexpr int gen5_size_code(u16 gmch_ctrl)
{
	switch (gmch_ctrl & 0xF00) {
	case 0x100:
	case 0x900:
		return 6;
	case 0x300:
	case 0xB00:
		return 8;
	case 0xA00:
		return 10;
	default:
		return -1;
	}
}
// The page-table control register with a new size code in bits 1-3.
constexpr u32 with_size_code(u32 pgetbl, int code) { return (pgetbl & ~0xEu) | (static_cast<u32>(code) & 0xE); }

// The table's bytes for the size code of the page-table control register
// (reg & 0xE); known is false for a code no chipset uses (then 512 KB).
struct table_size {
	u32 bytes;
	bool known;
};
constexpr table_size gtt_table_size(u32 pgetbl)
{
	constexpr u32 kib = 1024;
	switch (pgetbl & 0xE) {
	case 0:
		return {512 * kib, true};
	case 2:
		return {256 * kib, true};
	case 4:
		return {128 * kib, true};
	case 6:
		return {1024 * kib, true};
	case 8:
		return {2048 * kib, true};
	case 10:
		return {1536 * kib, true};
	default:
		return {512 * kib, false};
	}
}

// The page-table control value to program: the register as found with
// the enable bit cleared, or set where the generation needs it.
constexpr u32 pgetbl_save(u32 reg, bool has_enable) { return has_enable ? reg | 1 : reg & ~1u; }

// The memory firmware keeps for graphics, from the graphics-control
// word; for 830M and 845G bridges (0x3575, 0x2560) also from the RDRAM
// channel-type byte of the graphics registers.
enum class stolen_kind : u8 { none, local, stolen };
struct stolen_memory {
	u32 bytes;
	stolen_kind kind;
};
constexpr bool small_stolen_bridge(u16 bridge_device) { return bridge_device == 0x2560 || bridge_device == 0x3575; }
constexpr stolen_memory stolen_size(u16 bridge_device, u16 gmch_ctrl, u8 rdram_channel)
{
	constexpr u32 kib = 1024, mib = 1024 * 1024;
	if (small_stolen_bridge(bridge_device)) {
		switch (gmch_ctrl & 0x70) {
		case 0x10: {
			constexpr u32 ddt[] = {0, 16, 32, 64};
			const u32 channels = (rdram_channel & 0x20) ? 2 : 1;
			const u32 bytes = channels * ddt[(rdram_channel >> 3) & 0x3] * mib;
			return {bytes, bytes ? stolen_kind::local : stolen_kind::none};
		}
		case 0x20:
			return {512 * kib, stolen_kind::stolen};
		case 0x30:
			return {1 * mib, stolen_kind::stolen};
		case 0x40:
			return {8 * mib, stolen_kind::stolen};
		default:
			return {0, stolen_kind::none};
		}
	}
	constexpr u32 sizes_mb[] = {0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160, 224, 352};
	const u32 code = (gmch_ctrl >> 4) & 0xF;
	if (code == 0 || code >= sizeof(sizes_mb) / sizeof(sizes_mb[0]))
		return {0, stolen_kind::none};
	return {sizes_mb[code] * mib, stolen_kind::stolen};
}

// The flush page's address from its registers (gen 3 register 0x60 alone;
// G33 and later 0x70 low, 0x74 high): bit 0 of the low word enables.
inline constexpr u32 flush_page_enable = 1;
constexpr bool flush_page_enabled(u32 low) { return low & flush_page_enable; }
constexpr u64 flush_page_address(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | (low & ~flush_page_enable); }
constexpr u32 flush_page_low_word(u64 addr) { return static_cast<u32>(addr) | flush_page_enable; }
constexpr u32 flush_page_high_word(u64 addr) { return static_cast<u32>(addr >> 32); }

// gen 2's hardware interface control (graphics register 0x70): bit 31
// asks for a flush and stays set until it is done.
inline constexpr u32 hic_flush = 1u << 31;

} // namespace intel_gtt_rules
