// The DMA mask that covers all memory, from the page-frame count.
#include <gtest/gtest.h>

#include "../../drivers/base/dma_mask_rules.h"

namespace {

using dma_mask_rules::required_mask;

TEST(DmaRequiredMask, SmallestAllOnesMaskCoveringTheLastPage)
{
	struct Case {
		u64 pfn_count;
		u64 mask;
	};
	const Case cases[] = {
		{1, 0x0},			   // only page 0: its address is 0
		{2, 0x1fff},			   // last page at 0x1000
		{0x4000, 0x3ffffff},		   // 64 MiB
		{0x4001, 0x7ffffff},		   // 64 MiB and one page
		{0x100000, 0xffffffff},		   // 4 GiB
		{0x100001, 0x1ffffffff},	   // 4 GiB and one page
		{0x200000, 0x1ffffffff},	   // 8 GiB
		{0x200001, 0x3ffffffff},	   // 8 GiB and one page
		{0x10000000000ULL, 0xfffffffffffffULL}, // 2^52 bytes
	};
	for (const Case &c : cases)
		EXPECT_EQ(required_mask(c.pfn_count), c.mask) << std::hex << c.pfn_count;
}

} // namespace
