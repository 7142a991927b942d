// Apple partition maps.
#include "check.h"

namespace {

constexpr u16 MAC_DRIVER_MAGIC = 0x4552;    // "ER"
constexpr u16 MAC_PARTITION_MAGIC = 0x504D; // "PM"

struct mac_driver_desc {
	u16 signature;
	u16 block_size;
	u32 block_count;
} __attribute__((packed));
static_assert(sizeof(mac_driver_desc) == 8);

// The fields of a map entry read here; the rest of it is not.
struct mac_partition {
	u16 signature;
	u16 res1;
	u32 map_count;
	u32 start_block;
	u32 block_count;
} __attribute__((packed));
static_assert(sizeof(mac_partition) == 16);

// The map entry at byte `pos` of the disk, or null when the sector cannot
// be read. An entry that would run past its sector counts as absent
// (`*fits` false).
const u8 *map_entry(const SectorRef &s, u64 pos, bool *fits)
{
	*fits = pos % 512 + sizeof(mac_partition) <= 512;
	return s ? s.get() + pos % 512 : nullptr;
}

} // namespace

extern "C" int mac_partition(struct parsed_partitions *state)
{
	u32 secsize;
	{
		SectorRef s(state, 0);
		if (!s)
			return -1;
		if (get_be16(s.get()) != MAC_DRIVER_MAGIC)
			return 0;
		secsize = get_be16(s.get() + 2);
	}
	u32 blocks_in_map;
	{
		SectorRef s(state, secsize / 512);
		bool fits;
		const u8 *part = map_entry(s, secsize, &fits);
		if (!part)
			return -1;
		if (!fits || get_be16(part) != MAC_PARTITION_MAGIC)
			return 0;
		blocks_in_map = get_be32(part + 4);
	}
	if (static_cast<s32>(blocks_in_map) < 0 || blocks_in_map >= 256)
		return 0;
	if (blocks_in_map >= static_cast<u32>(state->limit))
		blocks_in_map = static_cast<u32>(state->limit) - 1;

	pp_printf(state, " [mac]");
	const u64 factor = secsize / 512;
	for (u32 slot = 1; slot <= blocks_in_map; slot++) {
		u64 pos = static_cast<u64>(slot) * secsize;
		SectorRef s(state, pos / 512);
		bool fits;
		const u8 *part = map_entry(s, pos, &fits);
		if (!part)
			return -1;
		if (!fits || get_be16(part) != MAC_PARTITION_MAGIC)
			break;
		put_partition(state, static_cast<int>(slot), get_be32(part + 8) * factor, get_be32(part + 12) * factor);
	}
	pp_printf(state, "\n");
	return 1;
}
