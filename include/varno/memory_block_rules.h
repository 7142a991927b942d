// The words a memory block's "state" file takes, and the x86-64 memory
// block size. Freestanding: the kernel and its host tests call these.
#pragma once

#include <varno/types.h>

namespace memory_block_rules {

enum class StateRequest {
	online_kernel,
	online_movable,
	online_keep,
	offline,
	invalid,
};

// Each keyword is compared over min(written length, keyword length)
// bytes, in this order; so "online" without its newline matches the first
// six bytes of "online_kernel", and "of" is enough for "offline".
constexpr StateRequest parse_state(const char *buf, size_t count)
{
	struct keyword {
		const char *word;
		size_t len;
		StateRequest request;
	};
	constexpr keyword keywords[] = {
		{"online_kernel", 13, StateRequest::online_kernel},
		{"online_movable", 14, StateRequest::online_movable},
		{"online", 6, StateRequest::online_keep},
		{"offline", 7, StateRequest::offline},
	};
	for (const keyword &k : keywords) {
		const size_t n = count < k.len ? count : k.len;
		bool same = true;
		for (size_t i = 0; i < n && same; i++)
			same = buf[i] == k.word[i];
		if (same)
			return k.request;
	}
	return StateRequest::invalid;
}

static_assert(parse_state("online\n", 7) == StateRequest::online_keep);
static_assert(parse_state("online", 6) == StateRequest::online_kernel);

inline constexpr u64 min_block_size = 1ULL << 27; // one section, 128 MiB

// The block size for a machine whose highest frame ends at mem_bytes:
// one section below 64 GiB; above, the largest of 2 GiB, 1 GiB, 512 MiB,
// 256 MiB that divides the memory size, else one section.
constexpr u64 block_size_for(u64 mem_bytes)
{
	if (mem_bytes <= 0xfffffffffULL)
		return min_block_size;
	u64 bz = 2ULL << 30;
	for (int i = 0; i < 4 && (mem_bytes & (bz - 1)); i++)
		bz >>= 1;
	return bz;
}

static_assert(block_size_for(63ULL << 30) == min_block_size);
static_assert(block_size_for(64ULL << 30) == 2ULL << 30);

} // namespace memory_block_rules
