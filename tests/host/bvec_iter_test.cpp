// Bio iterator arithmetic: advancing over vectors, the windows a trim
// keeps and the two halves of a split, for bios with vectors and for those
// without (discard, write-same).
#include <gtest/gtest.h>

#include "kapi.h"

#include <varno/bvec_iter.h>

namespace {

// Three vectors of 4096, 2048 and 4096 bytes at offsets 0, 1024 and 0:
// 20 sectors from sector 100.
constexpr bio_vec kVectors[] = {{nullptr, 4096, 0}, {nullptr, 2048, 1024}, {nullptr, 4096, 0}};
constexpr bvec_iter kStart = {100, 10240, 0, 0};

unsigned int count_segments(bvec_iter iter, unsigned int *bytes)
{
	unsigned int n = 0;
	*bytes = 0;
	while (iter.bi_size) {
		bio_vec v = bvec_iter_bvec(kVectors, iter);
		n++;
		*bytes += v.bv_len;
		bvec_iter_advance_bio(kVectors, &iter, v.bv_len, true);
	}
	return n;
}

TEST(BioAdvance, TableOfPositions)
{
	struct Case {
		unsigned int bytes;
		unsigned int idx, done, size, cur_len, cur_offset;
		sector_t sector;
	} cases[] = {
		{0, 0, 0, 10240, 4096, 0, 100},
		{1, 0, 1, 10239, 4095, 1, 100},	      // below a sector: the sector stays
		{511, 0, 511, 9729, 3585, 511, 100},
		{512, 0, 512, 9728, 3584, 512, 101},
		{4095, 0, 4095, 6145, 1, 4095, 107},
		{4096, 1, 0, 6144, 2048, 1024, 108}, // exactly a vector's end
		{5120, 1, 1024, 5120, 1024, 2048, 110},
		{6144, 2, 0, 4096, 4096, 0, 112},
		{9728, 2, 3584, 512, 512, 3584, 119},
		{10240, 3, 0, 0, 0, 0, 120}, // everything: past the last vector
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bytes);
		bvec_iter iter = kStart;
		bvec_iter_advance_bio(kVectors, &iter, c.bytes, true);
		EXPECT_EQ(iter.bi_idx, c.idx);
		EXPECT_EQ(iter.bi_bvec_done, c.done);
		EXPECT_EQ(iter.bi_size, c.size);
		EXPECT_EQ(iter.bi_sector, c.sector);
		if (iter.bi_size) {
			bio_vec cur = bvec_iter_bvec(kVectors, iter);
			EXPECT_EQ(cur.bv_len, c.cur_len);
			EXPECT_EQ(cur.bv_offset, c.cur_offset);
		}
	}
}

TEST(BioAdvance, StepsAddUpToOneMove)
{
	// Any two steps land where their sum does.
	const unsigned int steps[] = {0, 1, 512, 1000, 2048, 4096, 5000};
	for (unsigned int a : steps) {
		for (unsigned int b : steps) {
			bvec_iter two = kStart, one = kStart;
			bvec_iter_advance(kVectors, &two, a);
			bvec_iter_advance(kVectors, &two, b);
			bvec_iter_advance(kVectors, &one, a + b);
			EXPECT_EQ(two.bi_idx, one.bi_idx) << a << "+" << b;
			EXPECT_EQ(two.bi_bvec_done, one.bi_bvec_done) << a << "+" << b;
			EXPECT_EQ(two.bi_size, one.bi_size) << a << "+" << b;
		}
	}
}

TEST(BioAdvance, ACutIteratorStopsAtItsSize)
{
	// An iterator cut inside the first vector shows only what is left.
	bvec_iter iter = {100, 1024, 0, 512};
	bio_vec cur = bvec_iter_bvec(kVectors, iter);
	EXPECT_EQ(cur.bv_len, 1024u);
	EXPECT_EQ(cur.bv_offset, 512u);
	bvec_iter_advance(kVectors, &iter, 1024);
	EXPECT_EQ(iter.bi_size, 0u);
	EXPECT_EQ(iter.bi_idx, 0u);
	EXPECT_EQ(iter.bi_bvec_done, 1536u);
}

TEST(BioAdvance, WithoutVectorsOnlyTheSizeMoves)
{
	// A discard's iterator may be far larger than any vector list.
	bvec_iter iter = {1000, 0xFFFFFE00u, 0, 0};
	bvec_iter_advance_bio(nullptr, &iter, 0x80000000u, false);
	EXPECT_EQ(iter.bi_sector, 1000u + (0x80000000u >> 9));
	EXPECT_EQ(iter.bi_size, 0x7FFFFE00u);
	EXPECT_EQ(iter.bi_idx, 0u);
	EXPECT_EQ(iter.bi_bvec_done, 0u);
}

TEST(BioTrim, KeepsTheWindow)
{
	struct Case {
		int offset, size;
		bool keeps_all;
		sector_t sector;
		unsigned int segments;
	} cases[] = {
		{0, 20, true, 100, 3},
		{0, 19, false, 100, 3},
		{0, 1, false, 100, 1},
		{2, 4, false, 102, 1},
		{7, 5, false, 107, 2},
		{8, 12, false, 108, 2},
		{19, 1, false, 119, 1},
		{12, 8, false, 112, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
		EXPECT_EQ(bvec_iter_trim_keeps_all(c.offset, c.size, kStart.bi_size), c.keeps_all);
		bvec_iter iter = kStart;
		bvec_iter_trim(kVectors, &iter, c.offset, c.size, true);
		EXPECT_EQ(iter.bi_sector, c.sector);
		EXPECT_EQ(iter.bi_size, static_cast<unsigned int>(c.size) << 9);
		unsigned int bytes;
		EXPECT_EQ(count_segments(iter, &bytes), c.segments);
		EXPECT_EQ(bytes, static_cast<unsigned int>(c.size) << 9);
	}
}

TEST(BioTrim, WholeBioIsComparedInBytes)
{
	// The size is in sectors, the iterator's in bytes: a size equal to
	// the byte count is not the whole bio.
	EXPECT_FALSE(bvec_iter_trim_keeps_all(0, 10240, 10240));
	EXPECT_TRUE(bvec_iter_trim_keeps_all(0, 20, 10240));
	EXPECT_FALSE(bvec_iter_trim_keeps_all(1, 20, 10240));
	// The largest bio size: 2^23 - 1 sectors does not wrap.
	EXPECT_TRUE(bvec_iter_trim_keeps_all(0, 0x7FFFFF, 0xFFFFFE00u));
	EXPECT_FALSE(bvec_iter_trim_keeps_all(0, 0x800000 + 0x7FFFFF, 0xFFFFFE00u));
}

TEST(BioSplit, FrontAndRest)
{
	struct Case {
		unsigned int sectors;
		unsigned int rest_idx, rest_done;
		unsigned int front_segments, rest_segments;
	} cases[] = {
		{1, 0, 512, 1, 3},
		{8, 1, 0, 1, 2},
		{11, 1, 1536, 2, 2},
		{12, 2, 0, 2, 1},
		{19, 2, 3584, 3, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sectors);
		bvec_iter rest = kStart;
		bvec_iter front = rest;
		bvec_iter_split(kVectors, &front, &rest, c.sectors, true);
		EXPECT_EQ(front.bi_sector, 100u);
		EXPECT_EQ(front.bi_size, c.sectors << 9);
		EXPECT_EQ(front.bi_idx, 0u);
		EXPECT_EQ(rest.bi_sector, 100u + c.sectors);
		EXPECT_EQ(rest.bi_size, (20 - c.sectors) << 9);
		EXPECT_EQ(rest.bi_idx, c.rest_idx);
		EXPECT_EQ(rest.bi_bvec_done, c.rest_done);
		unsigned int front_bytes, rest_bytes;
		EXPECT_EQ(count_segments(front, &front_bytes), c.front_segments);
		EXPECT_EQ(count_segments(rest, &rest_bytes), c.rest_segments);
		EXPECT_EQ(front_bytes + rest_bytes, kStart.bi_size);
	}
}

TEST(BioSplit, DiscardWithoutVectors)
{
	bvec_iter rest = {2048, 8192u << 9, 0, 0};
	bvec_iter front = rest;
	bvec_iter_split(nullptr, &front, &rest, 3, false);
	EXPECT_EQ(front.bi_sector, 2048u);
	EXPECT_EQ(front.bi_size, 3u << 9);
	EXPECT_EQ(rest.bi_sector, 2051u);
	EXPECT_EQ(rest.bi_size, 8189u << 9);
}

} // namespace
