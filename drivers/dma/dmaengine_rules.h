// The DMA engine's pure rules: which unmap pool serves a count of
// addresses, and which channel fills one processor's slot of the per-CPU
// channel table.
#pragma once

#include <varno/types.h>

namespace dmaengine_rules {

// The unmap pools, smallest first: the addresses each holds.
inline constexpr int unmap_pool_addresses[] = {2, 16, 128, 256};
inline constexpr int unmap_pool_count = 4;
inline constexpr int unmap_max_addresses = 256;

// Bytes of an unmap record with room for n addresses: a 32-byte header,
// then the addresses.
constexpr size_t unmap_object_size(int n) { return 32 + 8 * static_cast<size_t>(n); }
static_assert(unmap_object_size(2) == 48 && unmap_object_size(16) == 160);
static_assert(unmap_object_size(128) == 1056 && unmap_object_size(256) == 2080);

// The smallest pool that holds nr addresses; -1 for 0 or more than 256.
constexpr int unmap_pool_index(int nr)
{
	if (nr <= 0)
		return -1;
	for (int i = 0; i < unmap_pool_count; i++)
		if (nr <= unmap_pool_addresses[i])
			return i;
	return -1;
}

// The channel for one processor on node cpu_node: among the candidates
// (the channels with clients of the public devices that have the
// operation, in device and channel order), the one with the fewest table
// slots whose device is on that node (node -1 is on every node); without
// one, the one with the fewest anywhere. Ties go to the first. each(visit)
// calls visit(channel, node, table_count) for every candidate in order.
template <typename Chan, typename ForEachCandidate>
Chan *choose_channel(int cpu_node, ForEachCandidate each)
{
	Chan *local = nullptr, *any = nullptr;
	int local_count = 0, any_count = 0;
	each([&](Chan *chan, int node, int table_count) {
		if (node == -1 || node == cpu_node) {
			if (!local || table_count < local_count) {
				local = chan;
				local_count = table_count;
			}
		}
		if (!any || table_count < any_count) {
			any = chan;
			any_count = table_count;
		}
	});
	return local ? local : any;
}

} // namespace dmaengine_rules
