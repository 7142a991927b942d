// AMD threshold blocks: where a bank's blocks live, which are usable, and
// how a limit is programmed into the error counter. Pure logic over the
// block MSR's two halves; the kernel and the host tests call these.
#pragma once

#include <varno/types.h>

namespace mce_amd_rules {

// High half of a block MSR.
inline constexpr u32 MASK_VALID_HI = 1u << 31;
inline constexpr u32 MASK_CNTP_HI = 1u << 30;
inline constexpr u32 MASK_LOCKED_HI = 1u << 29;
inline constexpr u32 MASK_INTP_HI = 1u << 28;
inline constexpr unsigned int LVT_OFF_SHIFT = 20;
inline constexpr u32 MASK_LVTOFF_HI = 0xfu << LVT_OFF_SHIFT;
inline constexpr u32 MASK_COUNT_EN_HI = 1u << 19;
inline constexpr u32 MASK_INT_TYPE_HI = 3u << 17;
inline constexpr u32 INT_TYPE_APIC = 1u << 17;
inline constexpr u32 MASK_OVERFLOW_HI = 1u << 16;
inline constexpr u32 MASK_ERR_COUNT_HI = 0xfff;
// Low half: the pointer to the next block group.
inline constexpr u32 MASK_BLKPTR_LO = 0xff000000;

inline constexpr u32 MCG_XBLK_ADDR = 0xc0000400;
inline constexpr u32 THRESHOLD_MAX = 0xfff;
inline constexpr unsigned int NR_BLOCKS = 9;
inline constexpr unsigned int NORTHBRIDGE_BANK = 4;
// Record bank numbers of threshold errors: 129 + 9 x bank + block.
inline constexpr unsigned int K8_MCE_THRESHOLD_BASE = 129;

constexpr u32 misc_msr(unsigned int bank)
{
	return 0x403 + 4 * bank;
}

// The MSR of `block` given the one before it (and, for block 1, block 0's
// low half); 0 when the bank has no such block.
constexpr u32 block_address(unsigned int bank, unsigned int block, u32 prev_address, u32 block0_low)
{
	if (block == 0)
		return misc_msr(bank);
	if (block == 1) {
		const u32 ptr = (block0_low & MASK_BLKPTR_LO) >> 21;
		return ptr ? ptr + MCG_XBLK_ADDR : 0;
	}
	return prev_address + 1;
}

enum class BlockUse { end_of_bank, skip, usable };

// Whether a block counts errors for us: an invalid block 0 ends the bank,
// an invalid later block and one without a counter or locked by firmware
// are passed over.
constexpr BlockUse block_use(unsigned int block, u32 high)
{
	if (!(high & MASK_VALID_HI))
		return block ? BlockUse::skip : BlockUse::end_of_bank;
	if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
		return BlockUse::skip;
	return BlockUse::usable;
}

constexpr bool interrupt_capable(unsigned int bank, u32 high)
{
	return bank == NORTHBRIDGE_BANK || (high & MASK_INTP_HI);
}

// A written limit: above the maximum becomes the maximum, 0 becomes 1.
constexpr u16 clamp_limit(unsigned long long v)
{
	if (v > THRESHOLD_MAX)
		return THRESHOLD_MAX;
	return v == 0 ? 1 : static_cast<u16>(v);
}

// Errors counted against `limit`: the counter was preset to MAX - limit.
// Counted modulo the counter's width, so a counter that overflowed and
// wrapped reads as the errors past the preset rather than a huge number.
constexpr u32 error_count(u32 high, u16 limit)
{
	return ((high & MASK_ERR_COUNT_HI) - (THRESHOLD_MAX - limit)) & THRESHOLD_MAX;
}

enum class LvtCheck { unchanged, no_offset, mismatch, set };

struct restart_request {
	u16 limit;
	u16 old_limit; // 0: none given
	bool reset;
	bool set_lvt_off;
	int lvt_off;
	bool interrupt_capable;
	bool interrupt_enable;
};

struct restart_result {
	u32 high;
	LvtCheck lvt;
};

// The block's new high half. A limit below the errors already counted
// (counted against the limit the counter was preset for) resets the
// counter; comparing the limit with the raw counter instead would reset
// it on nearly every change and lose the count.
constexpr restart_result restart_high(u32 high, const restart_request &r)
{
	bool reset = r.reset;
	if (r.limit < error_count(high, r.old_limit ? r.old_limit : r.limit))
		reset = true;
	if (reset) {
		high = (high & ~(MASK_ERR_COUNT_HI | MASK_OVERFLOW_HI)) | (THRESHOLD_MAX - r.limit);
	} else if (r.old_limit) {
		const u32 count = (high & THRESHOLD_MAX) + r.old_limit - r.limit;
		high = (high & ~MASK_ERR_COUNT_HI) | (count & THRESHOLD_MAX);
	}
	high &= ~MASK_INT_TYPE_HI;
	LvtCheck lvt = LvtCheck::unchanged;
	if (r.interrupt_capable) {
		if (r.set_lvt_off) {
			const int msr_off = static_cast<int>((high & MASK_LVTOFF_HI) >> LVT_OFF_SHIFT);
			if (r.lvt_off < 0) {
				lvt = LvtCheck::no_offset;
			} else if (r.lvt_off != msr_off) {
				lvt = LvtCheck::mismatch;
			} else {
				high = (high & ~MASK_LVTOFF_HI) | (static_cast<u32>(r.lvt_off) << LVT_OFF_SHIFT);
				lvt = LvtCheck::set;
			}
		}
		if (r.interrupt_enable)
			high |= INT_TYPE_APIC;
	}
	high |= MASK_COUNT_EN_HI;
	return {high, lvt};
}

// Directory names of the banks, and of the northbridge bank's blocks.
constexpr const char *bank_name(unsigned int bank)
{
	constexpr const char *names[] = {"load_store",	  "insn_fetch",	 "combined_unit", "",
					 "northbridge", "execution_unit"};
	return bank < sizeof(names) / sizeof(names[0]) ? names[bank] : "";
}

// Null for an MSR the northbridge does not name (the caller warns).
constexpr const char *northbridge_block_name(u32 address)
{
	switch (address) {
	case 0x413:
		return "dram";
	case 0xc0000408:
		return "ht_links";
	case 0xc0000409:
		return "l3_cache";
	default:
		return nullptr;
	}
}

} // namespace mce_amd_rules
