// The pure parts of directory trees, kept free of kernel state so that
// they are tested on the host: the path a tree may have, the chunk-hash
// bucket of an inode, and the owner-slot index with the mark of a running
// operation, and where a slot's index goes when its chunk is copied.
#pragma once

#include <varno/types.h>

namespace audit_tree_rules {

// Bit 31 of a slot's index: added or found stale by the running
// operation, removed by trimming unless the operation confirms it. The
// other bits are the slot's position in its chunk.
inline constexpr unsigned int NODE_MARKED = 1U << 31;

inline constexpr int CHUNK_HASH_SIZE = 128;
inline constexpr unsigned long CHUNK_HASH_STRIDE = 64;

// A tree is named by an absolute path.
constexpr bool audit_tree_path_valid(const char *path)
{
	return path[0] == '/';
}

// The chunk-hash bucket of the inode at this address.
constexpr int chunk_hash_bucket(unsigned long inode_address)
{
	return static_cast<int>((inode_address / CHUNK_HASH_STRIDE) % CHUNK_HASH_SIZE);
}

// The position a slot's index names, its mark aside.
constexpr unsigned int slot_position(unsigned int index)
{
	return index & ~NODE_MARKED;
}

// The index of a slot moved from position from to position to of a copy
// of its chunk: the new position, the mark kept.
constexpr unsigned int moved_slot_index(unsigned int index, unsigned int from, unsigned int to)
{
	return index - from + to;
}

} // namespace audit_tree_rules
