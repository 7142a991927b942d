// Area maps of per-CPU chunks on a simulated chunk: first fit with
// alignment, the small heads and tails given to neighbours, merging on
// free, the hints, the slots and the growth rule.
#include <gtest/gtest.h>

#include <vector>

#include "kapi.h"
#include "percpu_kernel.h"

namespace {

constexpr int UNIT = 128 * 1024;

class PercpuAreaMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		pcpu_unit_size = UNIT;
		pcpu_unit_pages = UNIT / 4096;
		pcpu_nr_slots = __pcpu_size_to_slot(UNIT) + 2;
		slots.assign(static_cast<size_t>(pcpu_nr_slots), list_head{});
		for (auto &head : slots)
			INIT_LIST_HEAD(&head);
		pcpu_slot = slots.data();
		pcpu_reserved_chunk = nullptr;
	}
	void TearDown() override
	{
		pcpu_slot = nullptr;
		pcpu_reserved_chunk = nullptr;
	}

	// A fresh dynamic chunk: one free area over the whole unit.
	pcpu_chunk *fresh_chunk()
	{
		memset(chunk_storage, 0, sizeof(chunk_storage));
		map_storage.assign(4096, 0);
		auto *chunk = reinterpret_cast<pcpu_chunk *>(chunk_storage);
		INIT_LIST_HEAD(&chunk->list);
		chunk->map = map_storage.data();
		chunk->map_alloc = static_cast<int>(map_storage.size());
		chunk->map[0] = 0;
		chunk->map[1] = UNIT | 1;
		chunk->map_used = 1;
		chunk->free_size = chunk->contig_hint = UNIT;
		chunk->first_free = 0;
		pcpu_chunk_relocate(chunk, -1);
		return chunk;
	}

	static std::vector<int> map_of(const pcpu_chunk *chunk)
	{
		return std::vector<int>(chunk->map, chunk->map + chunk->map_used + 1);
	}

	static int slot_of(const pcpu_chunk *chunk, const std::vector<list_head> &slots)
	{
		for (size_t s = 0; s < slots.size(); s++)
			for (const list_head *p = slots[s].next; p != &slots[s]; p = p->next)
				if (p == &chunk->list)
					return static_cast<int>(s);
		return -1;
	}

	std::vector<list_head> slots;
	// The chunk and its populated bitmap (unused here).
	alignas(pcpu_chunk) unsigned char chunk_storage[sizeof(pcpu_chunk) + 64];
	std::vector<int> map_storage;
};

TEST_F(PercpuAreaMap, FirstAreaSplitsTheFreeBlock)
{
	pcpu_chunk *chunk = fresh_chunk();
	EXPECT_EQ(slot_of(chunk, slots), pcpu_nr_slots - 1);
	EXPECT_EQ(pcpu_alloc_area(chunk, 100, 2), 0);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 100, UNIT | 1}));
	EXPECT_EQ(chunk->free_size, UNIT - 100);
	EXPECT_EQ(chunk->first_free, 1);
	// The chunk left the last slot for the slot of its free size.
	EXPECT_EQ(slot_of(chunk, slots), pcpu_size_to_slot(UNIT - 100));
}

TEST_F(PercpuAreaMap, AlignedAreaAfterAnAreaInUseKeepsALargeHeadFree)
{
	pcpu_chunk *chunk = fresh_chunk();
	ASSERT_EQ(pcpu_alloc_area(chunk, 2, 2), 0);
	EXPECT_EQ(pcpu_alloc_area(chunk, 8, 8), 8);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 2, 8 | 1, 16, UNIT | 1}));
	EXPECT_EQ(chunk->free_size, UNIT - 10);
	EXPECT_EQ(chunk->first_free, 1);
	// The hole takes a later small request whole: a 2-byte tail would
	// be too small to stand alone.
	EXPECT_EQ(pcpu_alloc_area(chunk, 4, 2), 2);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 2 | 1, 8 | 1, 16, UNIT | 1}));
	EXPECT_EQ(chunk->free_size, UNIT - 16);
}

TEST_F(PercpuAreaMap, TwoByteHeadAfterAnAreaInUseJoinsThatArea)
{
	pcpu_chunk *chunk = fresh_chunk();
	ASSERT_EQ(pcpu_alloc_area(chunk, 6, 2), 0);
	EXPECT_EQ(pcpu_alloc_area(chunk, 4, 8), 8);
	// No 2-byte free area: the first area now ends at 8, and the two
	// bytes are out of free_size until it is freed.
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 8 | 1, 12, UNIT | 1}));
	EXPECT_EQ(chunk->free_size, UNIT - 12);
	pcpu_free_area(chunk, 0);
	EXPECT_EQ(chunk->free_size, UNIT - 4);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{0, 8 | 1, 12, UNIT | 1}));
}

TEST_F(PercpuAreaMap, FreedAreasMergeAndALargeAlignedRequestLeavesItsGapFree)
{
	pcpu_chunk *chunk = fresh_chunk();
	ASSERT_EQ(pcpu_alloc_area(chunk, 16, 2), 0);
	ASSERT_EQ(pcpu_alloc_area(chunk, 16, 2), 16);
	ASSERT_EQ(pcpu_alloc_area(chunk, 2, 2), 32);
	pcpu_free_area(chunk, 32); // frees [32, end) again, merged
	pcpu_free_area(chunk, 16);
	ASSERT_EQ(map_of(chunk), (std::vector<int>{1, 16, UNIT | 1}));
	// Aligned to 64, the area leaves [16, 64) free before it.
	EXPECT_EQ(pcpu_alloc_area(chunk, 4096 - 64, 64), 64);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 16, 64 | 1, 4096, UNIT | 1}));
	EXPECT_EQ(chunk->free_size, UNIT - 16 - (4096 - 64));
}

TEST_F(PercpuAreaMap, SmallTailIsAbsorbedAndFreedWithTheArea)
{
	pcpu_chunk *chunk = fresh_chunk();
	EXPECT_EQ(pcpu_alloc_area(chunk, UNIT - 2, 2), 0);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, UNIT | 1}));
	EXPECT_EQ(chunk->free_size, 0);
	EXPECT_EQ(slot_of(chunk, slots), 0);
	EXPECT_EQ(pcpu_alloc_area(chunk, 2, 2), -1);
	EXPECT_EQ(chunk->contig_hint, 0);
	pcpu_free_area(chunk, 0);
	EXPECT_EQ(chunk->free_size, UNIT);
	EXPECT_EQ(chunk->contig_hint, UNIT);
	EXPECT_EQ(chunk->map_used, 1);
	EXPECT_EQ(slot_of(chunk, slots), pcpu_nr_slots - 1);
}

TEST_F(PercpuAreaMap, FreeingMergesWithBothNeighbours)
{
	pcpu_chunk *chunk = fresh_chunk();
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(pcpu_alloc_area(chunk, 64, 2), i * 64);
	pcpu_free_area(chunk, 64);
	pcpu_free_area(chunk, 192); // merges with the free rest
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 64, 128 | 1, 192, UNIT | 1}));
	pcpu_free_area(chunk, 128); // merges with both
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, 64, UNIT | 1}));
	EXPECT_EQ(chunk->first_free, 1);
	EXPECT_EQ(chunk->free_size, UNIT - 64);
}

TEST_F(PercpuAreaMap, FragmentedChunkFitsFirstAndMakesTheHintExactOnAFullScan)
{
	pcpu_chunk *chunk = fresh_chunk();
	// Fill all but a 100-byte end with 64-byte areas, then free every
	// other one: holes of 64 bytes only.
	const int n = (UNIT - 100) / 64;
	for (int i = 0; i < n; i++)
		ASSERT_EQ(pcpu_alloc_area(chunk, 64, 2), i * 64);
	ASSERT_EQ(pcpu_alloc_area(chunk, UNIT - n * 64, 2), n * 64);
	for (int i = 0; i < n; i += 2)
		pcpu_free_area(chunk, i * 64);
	EXPECT_EQ(chunk->first_free, 0);

	// Nothing holds 65 bytes; the failed scan sets the exact hint.
	EXPECT_EQ(pcpu_alloc_area(chunk, 66, 2), -1);
	EXPECT_EQ(chunk->contig_hint, 64);
	// A 64-byte request takes the first hole; a 32-byte one with 64-byte
	// alignment the next.
	EXPECT_EQ(pcpu_alloc_area(chunk, 64, 2), 0);
	EXPECT_EQ(pcpu_alloc_area(chunk, 32, 64), 128);
	EXPECT_EQ(chunk->first_free, 3);
}

TEST_F(PercpuAreaMap, ExactFitAndOneByteMore)
{
	pcpu_chunk *chunk = fresh_chunk();
	ASSERT_EQ(pcpu_alloc_area(chunk, 64, 2), 0);
	ASSERT_EQ(pcpu_alloc_area(chunk, 64, 2), 64);
	ASSERT_EQ(pcpu_alloc_area(chunk, UNIT - 256, 2), 128);
	pcpu_free_area(chunk, 64);
	// [64, 128) and [UNIT - 128, UNIT) are free.
	EXPECT_EQ(pcpu_alloc_area(chunk, 130, 2), -1);
	EXPECT_EQ(chunk->contig_hint, 128);
	EXPECT_EQ(pcpu_alloc_area(chunk, 128, 2), UNIT - 128);
	EXPECT_EQ(pcpu_alloc_area(chunk, 64, 64), 64);
	EXPECT_EQ(chunk->free_size, 0);
	EXPECT_EQ(slot_of(chunk, slots), 0);
}

TEST_F(PercpuAreaMap, ReservedRegionOfTheFirstChunk)
{
	// The static chunk of a first chunk with 80,832 bytes of static data
	// and 8 KiB reserved: the static area in use, the reserved area free.
	constexpr int static_size = 80832, reserved = 8192;
	pcpu_chunk *chunk = fresh_chunk();
	list_del_init(&chunk->list);
	pcpu_reserved_chunk = chunk;
	chunk->map[0] = 1;
	chunk->map[1] = static_size;
	chunk->map[2] = (static_size + reserved) | 1;
	chunk->map_used = 2;
	chunk->free_size = chunk->contig_hint = reserved;

	// 80,832 is not page aligned: a page-aligned page would not fit.
	EXPECT_EQ(pcpu_alloc_area(chunk, reserved, 4096), -1);
	EXPECT_EQ(pcpu_alloc_area(chunk, 1000, 64), 80832);
	EXPECT_EQ(pcpu_alloc_area(chunk, reserved, 2), -1);
	EXPECT_EQ(pcpu_alloc_area(chunk, reserved - 1000, 2), 81832);
	EXPECT_EQ(chunk->free_size, 0);
	// The reserved chunk is never on a slot list.
	EXPECT_EQ(slot_of(chunk, slots), -1);
	pcpu_free_area(chunk, 80832);
	pcpu_free_area(chunk, 81832);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{1, static_size, (static_size + reserved) | 1}));
	EXPECT_EQ(chunk->contig_hint, reserved);
}

TEST_F(PercpuAreaMap, FreeingAnAddressThatIsNoAreaStopsTheMachine)
{
	pcpu_chunk *chunk = fresh_chunk();
	ASSERT_EQ(pcpu_alloc_area(chunk, 64, 2), 0);
	EXPECT_DEATH(pcpu_free_area(chunk, 32), "");
	EXPECT_DEATH(pcpu_free_area(chunk, 64), "");
}

TEST_F(PercpuAreaMap, SlotsOfSizesAndTheirCount)
{
	EXPECT_EQ(pcpu_nr_slots, 17);
	EXPECT_EQ(pcpu_size_to_slot(12), 1);
	EXPECT_EQ(pcpu_size_to_slot(2), 1);
	EXPECT_EQ(pcpu_size_to_slot(100), 4);
	EXPECT_EQ(pcpu_size_to_slot(UNIT), 16);
	EXPECT_EQ(pcpu_size_to_slot(UNIT - 2), 14);
}

TEST_F(PercpuAreaMap, MapGrowsByDoublingFromSixteen)
{
	pcpu_chunk chunk{};
	struct Case {
		int map_alloc, map_used, want;
	};
	for (const Case &c : {Case{16, 1, 0}, Case{16, 13, 0}, Case{16, 14, 32}, Case{32, 30, 64},
			      Case{128, 125, 0}, Case{128, 126, 256}, Case{16, 100, 128}}) {
		chunk.map_alloc = c.map_alloc;
		chunk.map_used = c.map_used;
		EXPECT_EQ(pcpu_need_to_extend(&chunk), c.want) << c.map_alloc << "/" << c.map_used;
	}
}

} // namespace

namespace {

// A chunk in the simulated slots: areas in use with free blocks of the
// given sizes after each, and a contig_hint that may be stale.
struct TestChunk {
	alignas(pcpu_chunk) unsigned char storage[sizeof(pcpu_chunk) + 64] = {};
	std::vector<int> map = std::vector<int>(64, 0);
	pcpu_chunk *chunk() { return reinterpret_cast<pcpu_chunk *>(storage); }

	TestChunk(const std::vector<int> &free_blocks, int contig_hint)
	{
		pcpu_chunk *c = chunk();
		INIT_LIST_HEAD(&c->list);
		c->map = map.data();
		c->map_alloc = static_cast<int>(map.size());
		int off = 0, used = 0;
		for (int size : free_blocks) {
			c->map[used++] = off | 1;
			off += 30;
			c->map[used++] = off;
			off += size;
			c->free_size += size;
		}
		c->map[used] = off | 1;
		c->map_used = used;
		c->contig_hint = contig_hint;
		pcpu_chunk_relocate(c, -1);
	}
};

} // namespace

TEST_F(PercpuAreaMap, SlotWalkGoesOnPastAChunkThatDropsToSlotZero)
{
	// Both in slot 2 (16 free bytes), the first tried first: its hint
	// promises room, but its scan finds only 2-byte blocks.
	TestChunk crumbs({2, 2, 2, 2, 2, 2, 2, 2}, 1000);
	TestChunk room({16}, 16);
	list_move_tail(&room.chunk()->list, &slots[2]);
	ASSERT_EQ(slot_of(crumbs.chunk(), slots), 2);
	ASSERT_EQ(slots[2].next, &crumbs.chunk()->list);

	pcpu_chunk *chunk = nullptr;
	int new_alloc = -1;
	const int off = pcpu_alloc_from_slots(8, 8, &chunk, &new_alloc);
	EXPECT_EQ(chunk, room.chunk());
	EXPECT_EQ(off, 32);
	EXPECT_EQ(new_alloc, 0);
	// The crumbs' exact hint now keeps them out of every walk.
	EXPECT_EQ(crumbs.chunk()->contig_hint, 2);
	EXPECT_EQ(slot_of(crumbs.chunk(), slots), 0);
}

TEST_F(PercpuAreaMap, SlotWalkReportsTheChunkWhoseMapMustGrow)
{
	TestChunk full_map({64}, 64);
	full_map.chunk()->map_alloc = full_map.chunk()->map_used + 2;
	pcpu_chunk *chunk = nullptr;
	int new_alloc = 0;
	EXPECT_EQ(pcpu_alloc_from_slots(8, 8, &chunk, &new_alloc), -1);
	EXPECT_EQ(chunk, full_map.chunk());
	EXPECT_EQ(new_alloc, 16);
	// Too big for every chunk: none.
	EXPECT_EQ(pcpu_alloc_from_slots(128, 8, &chunk, &new_alloc), -1);
	EXPECT_EQ(chunk, nullptr);
	EXPECT_EQ(new_alloc, 0);
}
