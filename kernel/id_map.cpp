// ID maps: conversions through the extents of a user namespace's map.
//
// A map is written once; a reader that sees nr_extents sees the extents
// (the writer stores the count last, after a write barrier), so the
// conversions take no lock.
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/user_namespace.h>

namespace {

// The ids [id, id + count) mapped through one extent of map, down (from
// the namespace to the parent's ids) or up; -1 when no extent holds all of
// them.
template <bool Up>
u32 map_id_range(const struct uid_gid_map *map, u32 id, u32 count)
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
		u32 first = Up ? e.lower_first : e.first;
		u32 top = first + (e.count - 1);
		if (first <= id && last <= top)
			return id - first + (Up ? e.first : e.lower_first);
	}
	return static_cast<u32>(-1);
}

} // namespace

extern "C" u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count)
{
	return map_id_range<false>(map, id, count);
}

extern "C" u32 map_id_down(const struct uid_gid_map *map, u32 id)
{
	return map_id_range<false>(map, id, 1);
}

extern "C" u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
	return map_id_range<true>(map, id, 1);
}

namespace {

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number that fits in 32 bits; advances *pos past it.
bool parse_u32(const char *buf, size_t end, size_t *pos, u32 *value)
{
	size_t i = *pos;
	u64 v = 0;
	if (i >= end || buf[i] < '0' || buf[i] > '9')
		return false;
	for (; i < end && buf[i] >= '0' && buf[i] <= '9'; i++) {
		v = v * 10 + static_cast<u64>(buf[i] - '0');
		if (v > 0xffffffffULL)
			return false;
	}
	*value = static_cast<u32>(v);
	*pos = i;
	return true;
}

// At least one blank, skipped.
bool skip_blanks(const char *buf, size_t end, size_t *pos, bool required)
{
	size_t i = *pos;
	while (i < end && is_space(buf[i]))
		i++;
	if (required && i == *pos)
		return false;
	*pos = i;
	return true;
}

// Whether [a, a + alen) and [b, b + blen) share an ID.
bool ranges_overlap(u32 a, u32 alen, u32 b, u32 blen)
{
	u64 a_end = static_cast<u64>(a) + alen;
	u64 b_end = static_cast<u64>(b) + blen;
	return a < b_end && b < a_end;
}

} // namespace

extern "C" int parse_id_map(const char *buf, size_t len, struct uid_gid_map *out)
{
	*out = {};
	size_t pos = 0;
	while (pos < len) {
		size_t end = pos;
		while (end < len && buf[end] != '\n')
			end++;
		// A sixth line, or more text after the fifth.
		if (out->nr_extents == UID_GID_MAP_MAX_EXTENTS)
			return -EINVAL;
		struct uid_gid_extent e;
		size_t i = pos;
		skip_blanks(buf, end, &i, false);
		if (!parse_u32(buf, end, &i, &e.first) || !skip_blanks(buf, end, &i, true) ||
		    !parse_u32(buf, end, &i, &e.lower_first) || !skip_blanks(buf, end, &i, true) ||
		    !parse_u32(buf, end, &i, &e.count))
			return -EINVAL;
		skip_blanks(buf, end, &i, false);
		if (i != end)
			return -EINVAL;
		if (e.first == 0xffffffffu || e.lower_first == 0xffffffffu || e.count == 0)
			return -EINVAL;
		if (static_cast<u64>(e.first) + e.count > 0xffffffffULL ||
		    static_cast<u64>(e.lower_first) + e.count > 0xffffffffULL)
			return -EINVAL;
		for (u32 k = 0; k < out->nr_extents; k++) {
			const struct uid_gid_extent &prev = out->extent[k];
			if (ranges_overlap(prev.first, prev.count, e.first, e.count) ||
			    ranges_overlap(prev.lower_first, prev.count, e.lower_first, e.count))
				return -EINVAL;
		}
		out->extent[out->nr_extents++] = e;
		// Past the newline (a final one is allowed).
		pos = end + 1;
	}
	return out->nr_extents ? 0 : -EINVAL;
}
