// Arithmetic of the node emulation: how "numa=fake=" text is read and how
// much memory each emulated node gets. Freestanding; the emulation and its
// host tests use these same routines.
#pragma once

#include <varno/types.h>

namespace numa_emu {

// Emulated node sizes are multiples of this grain.
inline constexpr u64 node_grain = 32ULL << 20;
// A node that would leave less than one grain below 4 GiB runs up to it.
inline constexpr u64 dma32_end = 1ULL << 32;
inline constexpr int max_emu_nodes = 64;

// The text names a node size (it holds an M or G anywhere) rather than a
// node count.
constexpr bool cmdline_is_size(const char *text)
{
	for (; *text; text++)
		if (*text == 'M' || *text == 'G')
			return true;
	return false;
}

// The split by count: each node's share and how many nodes get one grain
// more than the share, for usable bytes of memory over n nodes (1 to 64).
struct count_plan {
	u64 size; // a multiple of the grain; 0 when the share is below it
	u64 big;  // nodes that get one extra grain
};

constexpr count_plan plan_count_split(u64 usable_pages, u64 n)
{
	const u64 share = (usable_pages << 12) / n;
	return {share & ~(node_grain - 1), (share & (node_grain - 1)) * n / node_grain};
}

// The smallest node the split by size makes: a 64th of the usable memory,
// at least one grain, rounded up to whole grains.
constexpr u64 size_split_minimum(u64 usable_bytes)
{
	u64 min_size = usable_bytes / max_emu_nodes;
	if (min_size < node_grain)
		min_size = node_grain;
	if (min_size & (node_grain - 1))
		min_size = (min_size + node_grain) & ~(node_grain - 1);
	return min_size;
}

static_assert(plan_count_split(0x40000, 4).size == 256ULL << 20 && plan_count_split(0x40000, 4).big == 0);
static_assert(size_split_minimum(1ULL << 30) == node_grain);
static_assert(size_split_minimum(65ULL << 30) == (1ULL << 30) + node_grain);
static_assert(cmdline_is_size("64M") && !cmdline_is_size("4:10,20"));

} // namespace numa_emu
