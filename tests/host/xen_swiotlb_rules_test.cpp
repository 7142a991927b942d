// The DMA bounce layer's address rules: machine contiguity over a frame
// table of the test's own, device reach, pool sizes and retries.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../../drivers/xen/swiotlb-xen_rules.h"

using namespace swiotlb_xen_rules;

namespace {

// pfn 10..13 -> mfn 100..103 (contiguous), pfn 14 -> 500, pfn 15 -> 501.
unsigned long table_mfn(unsigned long pfn)
{
	static const std::map<unsigned long, unsigned long> table = {
		{10, 100}, {11, 101}, {12, 102}, {13, 103}, {14, 500}, {15, 501}};
	auto it = table.find(pfn);
	return it == table.end() ? 0x9999 : it->second;
}

TEST(XenSwiotlbRules, ContiguityFollowsTheMachineFrames)
{
	struct Case {
		u64 phys;
		size_t size;
		bool straddles;
	} cases[] = {
		{10 * 4096 + 4092, 4, false},	  // the end of one page
		{10 * 4096 + 4092, 5, false},	  // into the next, contiguous frame
		{10 * 4096, 4 * 4096, false},	  // four contiguous pages
		{13 * 4096 + 100, 4096, true},	  // 13 -> 14 is not contiguous
		{14 * 4096, 2 * 4096, false},	  // 14 -> 15 is
		{12 * 4096, 3 * 4096, true},
		{11 * 4096, 4096, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(range_straddles_page_boundary(c.phys, c.size, table_mfn), c.straddles)
			<< std::hex << c.phys << " " << c.size;
}

TEST(XenSwiotlbRules, DeviceReach)
{
	const u64 mask32 = 0xffffffffull;
	EXPECT_TRUE(dma_capable(&mask32, 0xfffffffcull, 4));
	EXPECT_FALSE(dma_capable(&mask32, 0xfffffffcull, 5));
	EXPECT_FALSE(dma_capable(nullptr, 0x1000, 4));
	const u64 all = ~0ull;
	EXPECT_FALSE(dma_capable(&all, ~0ull - 1, 4)); // wraps
	EXPECT_TRUE(dma_capable(&all, 1ull << 40, 4096));
}

TEST(XenSwiotlbRules, PoolSizesAndRetries)
{
	EXPECT_EQ(pool_nslabs(0), 32768u);
	EXPECT_EQ(pool_nslabs(100), 128u);
	std::vector<unsigned long> mb;
	unsigned long n = pool_nslabs(0);
	for (int retry = 0; retry < 3; retry++) {
		n = lower_nslabs(n);
		mb.push_back(slabs_to_mb(n));
	}
	EXPECT_EQ(mb, (std::vector<unsigned long>{32, 16, 8}));
	EXPECT_EQ(lower_nslabs(1500), 1024u);
	EXPECT_EQ(lower_nslabs(1024), 1024u);
}

TEST(XenSwiotlbRules, MaskBits)
{
	EXPECT_EQ(mask_bits(0), 0u);
	EXPECT_EQ(mask_bits(0xffffffffull), 32u);
	EXPECT_EQ(mask_bits(0xffffffull), 24u);
	EXPECT_EQ(mask_bits(~0ull), 64u);
}

} // namespace
