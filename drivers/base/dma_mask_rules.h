// The smallest DMA mask of the form 2^k-1 that reaches every page of
// memory, from the number of page frames; dma_get_required_mask uses it
// with the machine's page-frame count.
#pragma once

#include <varno/types.h>

namespace dma_mask_rules {

inline constexpr unsigned int page_shift = 12;

// The position of the highest set bit counted from 1; 0 for 0.
constexpr unsigned int highest_bit(u64 x)
{
	unsigned int n = 0;
	for (; x; x >>= 1)
		n++;
	return n;
}

constexpr u64 bits_mask(unsigned int n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

constexpr u64 required_mask(u64 pfn_count)
{
	const u64 last = pfn_count ? pfn_count - 1 : 0;
	const u64 high = last >> 20;
	if (high)
		return (bits_mask(highest_bit(high)) << 32) + 0xffffffffULL;
	const u32 low = static_cast<u32>(last << page_shift);
	return bits_mask(highest_bit(low));
}

static_assert(required_mask(0x100000) == 0xffffffffULL);
static_assert(required_mask(0x100001) == 0x1ffffffffULL);

} // namespace dma_mask_rules
