// Directory trees' pure parts: the tree path, the chunk-hash bucket and
// the owner-slot index through a chunk's copy.
#include <gtest/gtest.h>

#include "../../kernel/audit_tree_rules.h"

namespace {

using namespace audit_tree_rules;

TEST(AuditTreePaths, OnlyAnAbsolutePathNamesATree)
{
	EXPECT_TRUE(audit_tree_path_valid("/"));
	EXPECT_TRUE(audit_tree_path_valid("/srv/data"));
	EXPECT_TRUE(audit_tree_path_valid("/srv/data/"));
	EXPECT_FALSE(audit_tree_path_valid("srv"));
	EXPECT_FALSE(audit_tree_path_valid("./srv"));
	EXPECT_FALSE(audit_tree_path_valid(""));
}

TEST(AuditTreeChunkHash, BucketIsTheAddressInUnitsOf64ModuloTheTableSize)
{
	const struct {
		unsigned long address;
		int bucket;
	} cases[] = {
		{0, 0}, {63, 0}, {64, 1}, {127 * 64, 127}, {128 * 64, 0}, {0xffff888000001040UL, 65},
	};
	for (const auto &c : cases)
		EXPECT_EQ(chunk_hash_bucket(c.address), c.bucket) << std::hex << c.address;
}

TEST(AuditTreeSlots, MovedSlotKeepsItsMarkAndTakesItsNewPosition)
{
	const struct {
		unsigned int index, from, to, moved;
	} cases[] = {
		// Compacted past a removed slot: one place down.
		{3, 3, 2, 2},
		{3 | NODE_MARKED, 3, 2, 2 | NODE_MARKED},
		// Before the removed slot, or copied into a larger chunk: in place.
		{0, 0, 0, 0},
		{1 | NODE_MARKED, 1, 1, 1 | NODE_MARKED},
		{30, 30, 29, 29},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(slot_position(c.index), c.from);
		EXPECT_EQ(moved_slot_index(c.index, c.from, c.to), c.moved);
		EXPECT_EQ(slot_position(c.moved), c.to);
		EXPECT_EQ(c.moved & NODE_MARKED, c.index & NODE_MARKED);
	}
}

} // namespace
