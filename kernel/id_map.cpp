// ID maps: conversions through the extents of a user namespace's map.
//
// A map is written once; a reader that sees nr_extents sees the extents
// (the writer stores the count last, after a write barrier), so the
// conversions take no lock.
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/user_namespace.h>

extern "C" u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count)
{
	u32 extents = READ_ONCE(map->nr_extents);
	smp_rmb();
	if (count == 0 || extents > UID_GID_MAP_MAX_EXTENTS)
		return static_cast<u32>(-1);
	u32 last = id + count - 1;
	if (last < id)
		return static_cast<u32>(-1);
	for (u32 idx = 0; idx < extents; idx++) {
		const uid_gid_extent &e = map->extent[idx];
		u32 first = e.first;
		u32 top = first + (e.count - 1);
		if (first <= id && last <= top)
			return id - first + e.lower_first;
	}
	return static_cast<u32>(-1);
}

extern "C" u32 map_id_down(const struct uid_gid_map *map, u32 id)
{
	return map_id_range_down(map, id, 1);
}

extern "C" u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
	u32 extents = READ_ONCE(map->nr_extents);
	smp_rmb();
	if (extents > UID_GID_MAP_MAX_EXTENTS)
		return static_cast<u32>(-1);
	for (u32 idx = 0; idx < extents; idx++) {
		const uid_gid_extent &e = map->extent[idx];
		u32 first = e.lower_first;
		u32 top = first + (e.count - 1);
		if (first <= id && id <= top)
			return id - first + e.first;
	}
	return static_cast<u32>(-1);
}
