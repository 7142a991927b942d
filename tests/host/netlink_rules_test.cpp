// Netlink memory-mapped rings: the ring request checks as a table (the
// geometry examples, tear-down forms and counts that would wrap in 32
// bits), block orders, frame places and the ring walk.
#include <gtest/gtest.h>

#include "../../net/netlink/netlink_rules.h"

namespace {

using namespace netlink_rules;

TEST(netlink_rules, ring_requests)
{
	struct Case {
		const char *what;
		RingRequest req;
		int want;
	} cases[] = {
		{"two blocks of two 2048-byte frames", {4096, 2, 2048, 4}, 0},
		{"one frame too many", {4096, 2, 2048, 5}, -EINVAL},
		{"one frame too few", {4096, 2, 2048, 3}, -EINVAL},
		{"frames smaller than the frame header", {4096, 2, 20, 408}, -EINVAL},
		{"frames of just the header", {4096, 1, 24, 170}, 0},
		{"frames not a multiple of 4", {4096, 1, 2046, 2}, -EINVAL},
		{"blocks not whole pages", {4000, 1, 2000, 2}, -EINVAL},
		{"block size zero", {0, 1, 2048, 0}, -EINVAL},
		{"block size with the top bit set", {0x80000000u, 1, 0x40000000u, 2}, -EINVAL},
		{"frames larger than a block", {4096, 1, 8192, 0}, -EINVAL},
		{"one frame per 16 KiB block", {16384, 3, 16384, 3}, 0},
		{"a partly used block", {8192, 2, 3000, 4}, 0},
		{"tear-down", {0, 0, 0, 0}, 0},
		{"tear-down keeps other sizes", {4096, 0, 2048, 0}, 0},
		{"tear-down naming frames", {0, 0, 0, 1}, -EINVAL},
		// 1024 frames per block x 2^22 blocks is 2^32: 0 in 32 bits.
		{"a frame count that wraps to 0", {4096, 0x400000u, 4, 0}, -EINVAL},
		{"a frame count that wraps to 1024", {4096, 0x400001u, 4, 1024}, -EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(check_ring_request(c.req), c.want) << c.what;
}

TEST(netlink_rules, block_orders)
{
	struct Case {
		u32 block_size;
		unsigned int order;
	} cases[] = {{4096, 0}, {8192, 1}, {12288, 2}, {16384, 2}, {1u << 20, 8}, {0x7ffff000u, 19}};
	for (const Case &c : cases)
		EXPECT_EQ(block_order(c.block_size), c.order) << c.block_size;
}

TEST(netlink_rules, frame_places)
{
	// Three 1360-byte frames per 4096-byte block: the rest of a block
	// stays unused and frame 3 starts the next block.
	struct Case {
		u32 index;
		FramePlace want;
	} cases[] = {{0, {0, 0}}, {1, {0, 1360}}, {2, {0, 2720}}, {3, {1, 0}}, {8, {2, 2720}}};
	for (const Case &c : cases) {
		const FramePlace got = frame_place(c.index, 3, 1360);
		EXPECT_EQ(got.block, c.want.block) << c.index;
		EXPECT_EQ(got.offset, c.want.offset) << c.index;
	}
}

TEST(netlink_rules, ring_walk)
{
	EXPECT_EQ(next_frame(0, 3), 1u);
	EXPECT_EQ(next_frame(3, 3), 0u);
	EXPECT_EQ(next_frame(0, 0), 0u);
	EXPECT_EQ(previous_frame(0, 3), 3u);
	EXPECT_EQ(previous_frame(2, 3), 1u);
	// Eight frames: half a ring ahead, wrapping.
	EXPECT_EQ(dump_room_frame(0, 7), 3u);
	EXPECT_EQ(dump_room_frame(6, 7), 1u);
	// One frame: the current frame itself.
	EXPECT_EQ(dump_room_frame(0, 0), 0u);
	EXPECT_EQ(dump_room_frame(0xfffffffeu, 0xffffffffu), 0x7ffffffdu);
}

TEST(netlink_rules, hash_max_shift_follows_memory_size)
{
	struct Case {
		unsigned long pages;
		unsigned int want;
	} cases[] = {
		{0, 8},          // no pages: the smallest limit
		{2047, 8},       // below 8 MiB: pages >> 11 is 0
		{2048, 9},       // pages >> 11 is 1
		{131071, 14},    // the last size measured in 2048-page steps
		{131072, 17},    // 512 MiB: now in 512-page steps
		{262144, 18},    // 1 GiB
		{1ul << 40, 31}, // capped
	};
	for (const Case &c : cases)
		EXPECT_EQ(hash_max_shift(c.pages), c.want) << c.pages;
}

} // namespace
