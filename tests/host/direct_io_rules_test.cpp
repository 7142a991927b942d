// Direct I/O's alignment rules (the I/O unit a request may use, the batch
// bounds, the trimming of reads past the end),
// and the batch commands' arithmetic: discard chunks that keep later bios
// on granule boundaries, and the byte ranges of the discard and zero-out
// commands with their wrap and end checks.
#include <gtest/gtest.h>

#include <vector>

#include "kapi.h"

#include "../../fs/direct-io-rules.h"
#include "../../block/blk-lib-rules.h"

namespace {

struct unit_case {
	const char *what;
	unsigned long align;
	unsigned int fs_blkbits;
	bool have_bdev;
	unsigned int lbs;
	int want;
};

TEST(DirectIoRules, IoUnitFollowsTheAlignment)
{
	const unit_case cases[] = {
		{"aligned to the fs block", 8192 | 4096, 12, true, 512, 12},
		{"512-aligned, 512-byte device", 4096 | 512, 12, true, 512, 9},
		{"512-aligned, 4096-byte device", 512, 12, true, 4096, -EINVAL},
		{"buffer not 512-aligned", 4096 | 100, 12, true, 512, -EINVAL},
		{"length not 512-aligned", 4096 | 1000, 12, true, 512, -EINVAL},
		{"1024-aligned, 1024-byte device", 1024, 12, true, 1024, 10},
		{"finer unit needs a device", 512, 12, false, 0, -EINVAL},
		{"nothing at all misaligned", 0, 12, false, 0, 12},
		{"a device without a size", 512, 12, true, 0, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dio_rules::io_unit_bits(c.align, c.fs_blkbits, c.have_bdev, c.lbs), c.want) << c.what;
}

TEST(DirectIoRules, BatchBounds)
{
	auto b = dio_rules::batch_of(0, 4096);
	EXPECT_EQ(b.pages, 1u);
	EXPECT_EQ(b.from, 0u);
	EXPECT_EQ(b.to, 4096u);
	b = dio_rules::batch_of(512, 4096);
	EXPECT_EQ(b.pages, 2u);
	EXPECT_EQ(b.from, 512u);
	EXPECT_EQ(b.to, 512u);
	b = dio_rules::batch_of(0, 64 * 4096);
	EXPECT_EQ(b.pages, 64u);
	EXPECT_EQ(b.to, 4096u);
}

TEST(DirectIoRules, ReadsPastTheEndAreTrimmed)
{
	// result, offset, size, read -> bytes reported
	EXPECT_EQ(dio_rules::transferred(4096, 0, 8192, true), 4096);
	EXPECT_EQ(dio_rules::transferred(4096, 4096, 6144, true), 2048);
	EXPECT_EQ(dio_rules::transferred(4096, 1024, 1000, true), 0); // starts inside the last block, past the end
	EXPECT_EQ(dio_rules::transferred(4096, 8192, 8192, true), 0);
	EXPECT_EQ(dio_rules::transferred(4096, 4096, 6144, false), 4096); // writes are never trimmed
}

std::vector<unsigned long long> discard_bios(const blk_lib_rules::discard_geometry &g, unsigned long long sector,
					     unsigned long long n)
{
	std::vector<unsigned long long> out;
	while (n) {
		auto req = blk_lib_rules::discard_chunk(g, sector, n);
		out.push_back(req);
		sector += req;
		n -= req;
	}
	return out;
}

TEST(BlkLibRules, DiscardChunks)
{
	// Granularity 8 sectors, alignment 0, at most 4000 sectors.
	auto g = blk_lib_rules::discard_geometry_of(8 * 512, 0, 4000);
	EXPECT_EQ(g.granularity, 8u);
	EXPECT_EQ(g.max, 4000u);
	EXPECT_EQ(discard_bios(g, 0, 10000), (std::vector<unsigned long long>{4000, 4000, 2000}));

	// Alignment 3: a start at sector 3 covers 3 .. 4002.
	g = blk_lib_rules::discard_geometry_of(8 * 512, 3 * 512, 4000);
	EXPECT_EQ(blk_lib_rules::discard_chunk(g, 3, 10000), 4000u);
	// A misaligned start is pulled back so that the next bio starts at
	// k * 8 + 3.
	auto req = blk_lib_rules::discard_chunk(g, 5, 10000);
	EXPECT_EQ((5 + req) % 8, 3u);
	EXPECT_LE(req, 4000u);

	// The maximum is rounded down to the granularity and capped.
	g = blk_lib_rules::discard_geometry_of(4096, 0, 4001);
	EXPECT_EQ(g.max, 4000u);
	g = blk_lib_rules::discard_geometry_of(512, 0, 0xFFFFFFFFu);
	EXPECT_EQ(g.max, blk_lib_rules::kMaxDiscardBioSectors);
	// A granularity larger than the maximum leaves nothing to issue.
	g = blk_lib_rules::discard_geometry_of(1 << 20, 0, 8);
	EXPECT_EQ(g.max, 0u);
	// No granularity given means one sector.
	g = blk_lib_rules::discard_geometry_of(0, 0, 100);
	EXPECT_EQ(g.granularity, 1u);
}

// A write-same bio never carries more sectors than its 32-bit byte size
// holds, whatever limit the device gave, and always whole logical blocks.
TEST(BlkLibRules, WriteSameChunksFitABio)
{
	static const struct {
		unsigned int max;
		unsigned long long remaining;
		unsigned int block;
		unsigned long long want;
	} cases[] = {
		{16, 24, 512, 16},
		{16, 8, 512, 8},
		{0xFFFFFFFFu, 1ULL << 24, 512, blk_lib_rules::kMaxDiscardBioSectors},
		{0xFFFFFFFFu, 100, 512, 100},
		{blk_lib_rules::kMaxDiscardBioSectors + 1, 1ULL << 40, 512, blk_lib_rules::kMaxDiscardBioSectors},
		// 4 GiB on a 4096-byte-block device: the odd cap is cut to the
		// last whole block.
		{blk_lib_rules::kMaxDiscardBioSectors + 1, 1ULL << 23, 4096, blk_lib_rules::kMaxDiscardBioSectors - 7},
		{0xFFFFFFFFu, 1ULL << 24, 4096, 8388600},
		{64, 1ULL << 20, 4096, 64},
		{0xFFFFFFFFu, 16, 4096, 16},
	};
	for (const auto &c : cases) {
		auto n = blk_lib_rules::write_same_chunk(c.max, c.remaining, c.block);
		EXPECT_EQ(n, c.want) << c.max << " " << c.remaining << " " << c.block;
		EXPECT_LE(n << 9, 0xFFFFFFFFull);
		if (n < c.remaining) {
			EXPECT_EQ((n << 9) % c.block, 0u) << c.max << " " << c.block;
		}
	}
}

struct range_case {
	const char *what;
	unsigned long long start, len, dev;
	int want;
};

TEST(BlkLibRules, RangeChecks)
{
	const unsigned long long dev = 16ULL << 20;
	const range_case cases[] = {
		{"1024 bytes at 512", 512, 1024, dev, 0},
		{"the whole device", 0, dev, dev, 0},
		{"empty", 4096, 0, dev, 0},
		{"misaligned start", 100, 1024, dev, -EINVAL},
		{"misaligned length", 512, 1000, dev, -EINVAL},
		{"past the end", dev - 512, 1024, dev, -EINVAL},
		{"starts at the end", dev, 512, dev, -EINVAL},
		{"start + length wraps", 512, ~0ULL - 511, dev, -EINVAL},
		{"huge start", ~0ULL - 511, 512, dev, -EINVAL},
	};
	for (const auto &c : cases) {
		blk_lib_rules::sector_range r{};
		EXPECT_EQ(blk_lib_rules::range_to_sectors(c.start, c.len, c.dev, &r), c.want) << c.what;
		if (c.want == 0) {
			EXPECT_EQ(r.sector, c.start >> 9) << c.what;
			EXPECT_EQ(r.nr_sects, c.len >> 9) << c.what;
		}
	}
}

} // namespace
