// The hibernation image's arithmetic: bitmap blocks and the pages two
// bitmaps need, metadata pages, the preallocation sums, the header checks
// of an image read back; and the swap side: the on-disk records, the
// signatures, chunk lengths, the workers and the read-ahead ring.
#include <gtest/gtest.h>

#include <cstring>

#include "../../kernel/power/snapshot_rules.h"
#include "../../kernel/power/swap_rules.h"

using namespace snapshot_rules;

TEST(SnapshotRules, AdditionalPagesCountDataAndRecordPagesOfTwoBitmaps)
{
	struct {
		unsigned long spanned, pages;
	} cases[] = {
		{1, 2 * (1 + 1)},
		{32768, 2 * (1 + 1)},
		{32769, 2 * (2 + 1)},
		// 103 blocks take 4120 record bytes: two linked pages.
		{32768UL * 102, 2 * (102 + 1)},
		{32768UL * 103, 2 * (103 + 2)},
	};
	for (auto &c : cases)
		EXPECT_EQ(additional_pages(c.spanned), c.pages) << c.spanned;
}

TEST(SnapshotRules, MetadataPagesHoldFiveHundredTwelveNumbers)
{
	EXPECT_EQ(meta_pages_for(0), 0UL);
	EXPECT_EQ(meta_pages_for(1), 1UL);
	EXPECT_EQ(meta_pages_for(512), 1UL);
	EXPECT_EQ(meta_pages_for(513), 2UL);
	EXPECT_EQ(meta_pages_for(512 * 7), 7UL);
}

TEST(SnapshotRules, PreallocationSizesHalveTheRoomLessTheReserve)
{
	// (100000 - (200 + 1024)) / 2 - 2 * 256 = 48876.
	auto s = preallocation_sizes(100000, 200, 1 << 20, 0);
	EXPECT_EQ(s.max_size, 48876UL);
	EXPECT_EQ(s.size, 0UL);
	s = preallocation_sizes(100000, 200, 1 << 20, 4096UL * 1000 + 1);
	EXPECT_EQ(s.size, 1001UL);
	s = preallocation_sizes(100000, 200, 1 << 20, ~0UL / 2);
	EXPECT_EQ(s.size, s.max_size);
}

TEST(SnapshotRules, PreallocationSizesOfATinyMachineDoNotWrap)
{
	auto s = preallocation_sizes(1000, 200, 1 << 20, 1 << 30);
	EXPECT_EQ(s.max_size, 0UL);
	EXPECT_EQ(s.size, 0UL);
	s = preallocation_sizes(2000, 200, 1 << 20, 1 << 30);
	EXPECT_EQ(s.max_size, 0UL);
}

TEST(SnapshotRules, MinimumImageIsSaveableLessReclaimable)
{
	EXPECT_EQ(minimum_image_size(1000, 100, 50, 50, 100, 100, 50), 650UL);
	// Negative counters count as nothing; mapped pages above the sum too.
	EXPECT_EQ(minimum_image_size(1000, -5, 0, 0, 0, 0, 0), 1000UL);
	EXPECT_EQ(minimum_image_size(1000, 10, 0, 0, 0, 0, 100), 1000UL);
	EXPECT_EQ(minimum_image_size(100, 100, 50, 0, 0, 0, 0), 0UL);
}

TEST(SnapshotRules, HeaderChecksGiveTheReason)
{
	struct {
		bool arch;
		unsigned long phys, running, image_pages, pages, size;
		const char *reason;
	} cases[] = {
		{true, 1000, 1000, 10, 12, 12 * 4096, nullptr},
		{false, 1000, 1000, 10, 12, 12 * 4096, "architecture specific data"},
		{true, 1001, 1000, 10, 12, 12 * 4096, "memory size"},
		{true, 999, 1000, 10, 12, 12 * 4096, "memory size"},
		{true, 1000, 1000, 10, 10, 10 * 4096, "image size"},
		{true, 1000, 1000, 10, 9, 9 * 4096, "image size"},
		{true, 1000, 1000, 10, 13, 13 * 4096, "image size"},
		{true, 1000, 1000, 10, 12, 12 * 4096 + 1, "image size"},
		{true, 1000, 1000, 2000, 2005, 2005 * 4096, "image size"},
		{true, 1000, 1000, 0, 1, 4096, nullptr},
	};
	for (auto &c : cases) {
		const char *r = header_mismatch(c.arch, c.phys, c.running, c.image_pages, c.pages, c.size);
		if (!c.reason)
			EXPECT_EQ(r, nullptr);
		else
			EXPECT_STREQ(r, c.reason);
	}
}

TEST(SnapshotRules, BlocksSliceAnExtent)
{
	EXPECT_EQ(bm_blocks_for(65537), 3UL);
	EXPECT_EQ(block_end(16, 65553, 0), 16 + 32768UL);
	EXPECT_EQ(block_end(16, 65553, 1), 16 + 65536UL);
	EXPECT_EQ(block_end(16, 65553, 2), 65553UL);
}

TEST(SwapRules, HeaderRecordPlacesTheSignatureLast)
{
	swap_rules::swsusp_header h{};
	std::memcpy(reinterpret_cast<char *>(&h) + 4086, "SWAPSPACE2", 10);
	EXPECT_TRUE(swap_rules::is_swap_sig(h.sig));
	std::memcpy(h.sig, "SWAP-SPACE", 10);
	EXPECT_TRUE(swap_rules::is_swap_sig(h.sig));
	EXPECT_FALSE(swap_rules::is_hibernate_sig(h.sig));
	std::memcpy(h.sig, "S1SUSPEND", 10);
	EXPECT_TRUE(swap_rules::is_hibernate_sig(h.sig));
	EXPECT_FALSE(swap_rules::is_swap_sig(h.sig));
	// The zero byte belongs to the signature.
	h.sig[9] = 'X';
	EXPECT_FALSE(swap_rules::is_hibernate_sig(h.sig));
}

TEST(SwapRules, ChunkLengths)
{
	using namespace swap_rules;
	EXPECT_FALSE(compressed_length_ok(0, 4096));
	EXPECT_TRUE(compressed_length_ok(4096 + 256 + 67, 4096));
	EXPECT_FALSE(compressed_length_ok(4096 + 256 + 68, 4096));
	EXPECT_FALSE(stored_length_ok(0));
	EXPECT_TRUE(stored_length_ok(139331));
	EXPECT_FALSE(stored_length_ok(139332));
	EXPECT_FALSE(stored_length_ok(~0ULL));
	EXPECT_EQ(chunk_pages(1), 1UL);
	EXPECT_EQ(chunk_pages(4088), 1UL);
	EXPECT_EQ(chunk_pages(4089), 2UL);
	EXPECT_FALSE(uncompressed_length_ok(0));
	EXPECT_TRUE(uncompressed_length_ok(4096));
	EXPECT_FALSE(uncompressed_length_ok(4097));
	EXPECT_TRUE(uncompressed_length_ok(131072));
	EXPECT_FALSE(uncompressed_length_ok(131072 + 4096));
}

TEST(SwapRules, WorkersAndRing)
{
	using namespace swap_rules;
	EXPECT_EQ(worker_threads(1), 1U);
	EXPECT_EQ(worker_threads(2), 1U);
	EXPECT_EQ(worker_threads(3), 2U);
	EXPECT_EQ(worker_threads(64), 3U);
	EXPECT_EQ(ring_pages(100, 200), 1024UL);
	EXPECT_EQ(ring_pages(10000, 2000), 4000UL);
	EXPECT_EQ(ring_pages(100000, 2000), 8192UL);
	EXPECT_TRUE(enough_swap(2025, 1000));
	EXPECT_FALSE(enough_swap(2024, 1000));
}
