// The DMA engine's pool choice and the per-CPU table's channel choice, and
// the ACPI DMA lookup's CSRT walk, request-line ranges and channel names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../drivers/dma/acpi_dma_rules.h"
#include "../../drivers/dma/dmaengine_rules.h"

TEST(DmaengineRules, UnmapDataComesFromTheSmallestPoolThatHoldsIt)
{
	const struct {
		int nr;
		int pool;
	} cases[] = {{1, 0},   {2, 0},	 {3, 1},   {16, 1},  {17, 2}, {128, 2},
		     {129, 3}, {256, 3}, {0, -1}, {257, -1}, {-1, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(dmaengine_rules::unmap_pool_index(c.nr), c.pool) << c.nr;
	for (int i = 0; i < dmaengine_rules::unmap_pool_count; i++)
		EXPECT_GE(dmaengine_rules::unmap_object_size(dmaengine_rules::unmap_pool_addresses[i]),
			  32 + 8 * static_cast<size_t>(dmaengine_rules::unmap_pool_addresses[i]));
}

namespace {

struct Chan {
	int node;
	int table_count = 0;
};

// The table filled the way the engine fills it: CPUs in order, each
// choice counted before the next.
std::vector<int> fill(std::vector<Chan> &chans, const std::vector<int> &cpu_nodes)
{
	std::vector<int> picks;
	for (int node : cpu_nodes) {
		Chan *c = dmaengine_rules::choose_channel<Chan>(node, [&](auto visit) {
			for (auto &ch : chans)
				visit(&ch, ch.node, ch.table_count);
		});
		if (c)
			c->table_count++;
		picks.push_back(c ? static_cast<int>(c - chans.data()) : -1);
	}
	return picks;
}

} // namespace

TEST(DmaengineRules, TwoLocalChannelsAlternateOverFourProcessors)
{
	std::vector<Chan> chans = {{0}, {0}};
	EXPECT_EQ(fill(chans, {0, 0, 0, 0}), (std::vector<int>{0, 1, 0, 1}));
	EXPECT_EQ(chans[0].table_count, 2);
	EXPECT_EQ(chans[1].table_count, 2);
}

TEST(DmaengineRules, ARemoteChannelServesOnlyWithoutALocalOne)
{
	// Channel 0 on node 1, channel 1 on node 0: node-0 processors take
	// channel 1 however busy it is; a node-2 processor takes the least used.
	std::vector<Chan> chans = {{1}, {0}};
	EXPECT_EQ(fill(chans, {0, 0, 0, 2}), (std::vector<int>{1, 1, 1, 0}));
	// A device without a node is on every node.
	std::vector<Chan> anywhere = {{-1}, {1}};
	EXPECT_EQ(fill(anywhere, {0, 0}), (std::vector<int>{0, 0}));
	std::vector<Chan> none;
	EXPECT_EQ(fill(none, {0}), (std::vector<int>{-1}));
}

namespace {

// A CSRT of groups, each with its shared information.
struct CsrtBuilder {
	std::vector<u8> bytes = std::vector<u8>(acpi_dma_rules::csrt_header_size, 0);

	void group(u32 vendor, u16 device, u16 revision, u32 mmio, u32 gsi, u16 base, u16 count,
		   u32 shared_len = 28, u32 extra = 0)
	{
		acpi_csrt_group g = {};
		g.length = static_cast<u32>(sizeof(g)) + shared_len + extra;
		g.vendor_id = vendor;
		g.device_id = device;
		g.revision = revision;
		g.shared_info_length = shared_len;
		acpi_csrt_shared_info si = {};
		si.mmio_base_low = mmio;
		si.gsi_interrupt = gsi;
		si.base_request_line = base;
		si.num_handshake_signals = count;
		const size_t at = bytes.size();
		bytes.resize(at + g.length, 0);
		std::memcpy(&bytes[at], &g, sizeof(g));
		std::memcpy(&bytes[at + sizeof(g)], &si, shared_len < sizeof(si) ? shared_len : sizeof(si));
	}
	u32 length() const { return static_cast<u32>(bytes.size()); }
};

} // namespace

TEST(AcpiDmaRules, TheCsrtWalkSeesEveryGroupAndStopsAtABadOne)
{
	CsrtBuilder t;
	t.group(0x4c544e49, 0x9c60, 1, 0xfed00000, 42, 16, 16);
	t.group(0x4c544e49, 0x9c61, 2, 0xfed10000, 43, 0, 0, 28, 8); // with resource data after
	std::vector<u16> seen;
	EXPECT_EQ(acpi_dma_rules::walk_csrt(t.bytes.data(), t.length(),
					    [&](const acpi_csrt_group *g, const acpi_csrt_shared_info *) {
						    seen.push_back(g->device_id);
					    }),
		  acpi_dma_rules::CsrtWalk::done);
	EXPECT_EQ(seen, (std::vector<u16>{0x9c60, 0x9c61}));

	// Shared information of 27 bytes ends the walk before that group.
	CsrtBuilder bad;
	bad.group(1, 1, 1, 0, 0, 0, 0);
	bad.group(2, 2, 1, 0, 0, 0, 0, 27);
	bad.group(3, 3, 1, 0, 0, 0, 0);
	seen.clear();
	EXPECT_EQ(acpi_dma_rules::walk_csrt(bad.bytes.data(), bad.length(),
					    [&](const acpi_csrt_group *g, const acpi_csrt_shared_info *) {
						    seen.push_back(g->device_id);
					    }),
		  acpi_dma_rules::CsrtWalk::bad_group);
	EXPECT_EQ(seen, (std::vector<u16>{1}));

	// A group claiming more than the table holds, or a zero length, is
	// not read.
	CsrtBuilder overrun;
	overrun.group(1, 1, 1, 0, 0, 0, 0);
	acpi_csrt_group g;
	std::memcpy(&g, &overrun.bytes[acpi_dma_rules::csrt_header_size], sizeof(g));
	for (u32 length : {g.length + 1, 0u, 24u}) {
		g.length = length;
		std::memcpy(&overrun.bytes[acpi_dma_rules::csrt_header_size], &g, sizeof(g));
		int visits = 0;
		EXPECT_EQ(acpi_dma_rules::walk_csrt(overrun.bytes.data(), overrun.length(),
						    [&](const acpi_csrt_group *, const acpi_csrt_shared_info *) {
							    visits++;
						    }),
			  acpi_dma_rules::CsrtWalk::bad_group)
			<< length;
		EXPECT_EQ(visits, 0);
	}
	// A table of a header alone has no groups.
	CsrtBuilder empty;
	EXPECT_EQ(acpi_dma_rules::walk_csrt(empty.bytes.data(), empty.length(),
					    [&](const acpi_csrt_group *, const acpi_csrt_shared_info *) {
						    ADD_FAILURE();
					    }),
		  acpi_dma_rules::CsrtWalk::done);
}

TEST(AcpiDmaRules, AGroupMatchesByItsMemoryAndInterrupt)
{
	acpi_csrt_shared_info si = {};
	si.mmio_base_low = 0xfed00000;
	si.gsi_interrupt = 42;
	EXPECT_TRUE(acpi_dma_rules::group_matches(0xfed00000, 42, si));
	EXPECT_FALSE(acpi_dma_rules::group_matches(0xfed00000, 43, si));
	EXPECT_FALSE(acpi_dma_rules::group_matches(0xfed10000, 42, si));
	// A controller with neither resource matches nothing, not even zeros.
	acpi_csrt_shared_info zero = {};
	EXPECT_FALSE(acpi_dma_rules::group_matches(0, 0, zero));
}

TEST(AcpiDmaRules, RequestLineRangesAndHowAControllerTakesALine)
{
	acpi_dma_rules::RequestLines lines = {};
	EXPECT_FALSE(acpi_dma_rules::request_line_range(0, 0, &lines));
	ASSERT_TRUE(acpi_dma_rules::request_line_range(16, 16, &lines));
	EXPECT_EQ(lines.base, 16);
	EXPECT_EQ(lines.end, 31);
	ASSERT_TRUE(acpi_dma_rules::request_line_range(0, 1, &lines));
	EXPECT_EQ(lines.end, 0);
	// 16-bit arithmetic: the end wraps.
	ASSERT_TRUE(acpi_dma_rules::request_line_range(0xfff0, 0x20, &lines));
	EXPECT_EQ(lines.end, 0x000f);

	using acpi_dma_rules::LineMatch;
	const struct {
		u16 base, end;
		int line;
		LineMatch match;
	} cases[] = {
		{0, 0, 20, LineMatch::no_range}, {0, 15, 20, LineMatch::outside}, {16, 31, 20, LineMatch::inside},
		{16, 31, 16, LineMatch::inside}, {16, 31, 31, LineMatch::inside}, {16, 31, 32, LineMatch::outside},
		{16, 31, 15, LineMatch::outside},
	};
	for (const auto &c : cases)
		EXPECT_EQ(acpi_dma_rules::match_request_line(c.base, c.end, c.line), c.match) << c.base << " " << c.line;
}

TEST(AcpiDmaRules, OnlyTxAndRxNameChannels)
{
	const struct {
		const char *name;
		int index;
	} cases[] = {{"tx", 0}, {"rx", 1}, {"tx0", -1}, {"rx1", -1}, {"t", -1}, {"", -1},
		     {"TX", -1}, {"xt", -1}, {nullptr, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(acpi_dma_rules::slave_name_index(c.name), c.index) << (c.name ? c.name : "(null)");
}
