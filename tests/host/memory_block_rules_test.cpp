// The words a memory block's "state" file takes, compared over the
// shorter of the written text and each keyword in turn, and the block size
// over memory sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "kapi.h"

#include "kapi_rename_on.h"
#include <varno/memory_block_rules.h>
#include "kapi_rename_off.h"

using memory_block_rules::StateRequest;

TEST(MemoryBlockState, KeywordsByPrefixInTableOrder)
{
	struct {
		const char *text;
		StateRequest request;
	} const cases[] = {
		{"online\n", StateRequest::online_keep},
		// Six bytes match the front of "online_kernel", compared first.
		{"online", StateRequest::online_kernel},
		{"online_kernel\n", StateRequest::online_kernel},
		{"online_kernel", StateRequest::online_kernel},
		{"online_movable\n", StateRequest::online_movable},
		{"online_movable", StateRequest::online_movable},
		{"offline\n", StateRequest::offline},
		{"offline", StateRequest::offline},
		{"of", StateRequest::offline},
		{"o", StateRequest::online_kernel},
		// Only the keyword's own length is compared: what follows is not read.
		{"onlinex\n", StateRequest::online_keep},
		{"online_m", StateRequest::online_movable},
		{"offlinex", StateRequest::offline},
		{"ONLINE\n", StateRequest::invalid},
		{"remove\n", StateRequest::invalid},
		{" online\n", StateRequest::invalid},
	};
	for (const auto &c : cases)
		EXPECT_EQ(memory_block_rules::parse_state(c.text, strlen(c.text)), c.request) << '"' << c.text << '"';
}

TEST(MemoryBlockSize, FollowsTheMemorySize)
{
	constexpr u64 MiB = 1ULL << 20, GiB = 1ULL << 30;
	struct {
		u64 memory, block;
	} const cases[] = {
		{256 * MiB, 128 * MiB},
		{63 * GiB, 128 * MiB},
		{64 * GiB - 1, 128 * MiB},
		{64 * GiB, 2 * GiB},
		{65 * GiB, 1 * GiB},
		{64 * GiB + 512 * MiB, 512 * MiB},
		{64 * GiB + 256 * MiB, 256 * MiB},
		{64 * GiB + 128 * MiB, 128 * MiB},
		{128 * GiB, 2 * GiB},
		{64 * GiB + 4096, 128 * MiB}, // at most four halvings
	};
	for (const auto &c : cases)
		EXPECT_EQ(memory_block_rules::block_size_for(c.memory), c.block) << std::hex << c.memory;
}
