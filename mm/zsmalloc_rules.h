// The arithmetic of zsmalloc: size classes, pages per zspage, fullness
// groups and the handle that names an object. Pure functions of plain
// values, shared by mm/zsmalloc.cpp and the host tests.
#pragma once

#include <varno/types.h>

namespace zsmalloc_rules {

inline constexpr unsigned int PAGE_BYTES = 4096;
inline constexpr int ZS_MIN_ALLOC_SIZE = 32;
inline constexpr int ZS_MAX_ALLOC_SIZE = 4096;
inline constexpr int ZS_SIZE_CLASS_DELTA = 16;
inline constexpr int ZS_SIZE_CLASSES = (ZS_MAX_ALLOC_SIZE - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA + 1;
inline constexpr int ZS_MAX_PAGES_PER_ZSPAGE = 4;
// Objects counted within their page take the low bits of a handle, the
// page frame number the rest.
inline constexpr unsigned int OBJ_INDEX_BITS = 30;
inline constexpr unsigned long OBJ_INDEX_MASK = (1UL << OBJ_INDEX_BITS) - 1;
// A zspage with at most 1/fullness_threshold_frac of its objects in use is
// almost empty.
inline constexpr int fullness_threshold_frac = 4;
static_assert(ZS_SIZE_CLASSES == 255);

enum fullness_group {
	ZS_ALMOST_FULL = 0,
	ZS_ALMOST_EMPTY = 1,
	_ZS_NR_FULLNESS_GROUPS = 2,
	ZS_EMPTY = 3,
	ZS_FULL = 4,
};

// The class of an object of size bytes (1 .. ZS_MAX_ALLOC_SIZE).
constexpr int get_size_class_index(int size)
{
	if (size <= ZS_MIN_ALLOC_SIZE)
		return 0;
	return (size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA;
}

// The object size of a class.
constexpr int class_size(int index) { return ZS_MIN_ALLOC_SIZE + index * ZS_SIZE_CLASS_DELTA; }

// Pages per zspage for objects of class_size bytes: the smallest count
// (1..4) whose pages whole objects fill best.
constexpr int get_pages_per_zspage(int class_size)
{
	int max_usedpc = 0;
	int max_usedpc_order = 1;
	for (int i = 1; i <= ZS_MAX_PAGES_PER_ZSPAGE; i++) {
		const int zspage_size = i * static_cast<int>(PAGE_BYTES);
		const int waste = zspage_size % class_size;
		const int usedpc = (zspage_size - waste) * 100 / zspage_size;
		if (usedpc > max_usedpc) {
			max_usedpc = usedpc;
			max_usedpc_order = i;
		}
	}
	return max_usedpc_order;
}

// Objects of a zspage.
constexpr int objects_per_zspage(int pages_per_zspage, int class_size)
{
	return pages_per_zspage * static_cast<int>(PAGE_BYTES) / class_size;
}

constexpr fullness_group get_fullness_group(int inuse, int max_objects)
{
	if (inuse == 0)
		return ZS_EMPTY;
	if (inuse == max_objects)
		return ZS_FULL;
	if (inuse <= max_objects / fullness_threshold_frac)
		return ZS_ALMOST_EMPTY;
	return ZS_ALMOST_FULL;
}

// The handle of object obj_idx of the page with frame number pfn; 0 means
// no object.
constexpr unsigned long obj_location_to_handle(unsigned long pfn, unsigned long obj_idx)
{
	return (pfn << OBJ_INDEX_BITS) | ((obj_idx + 1) & OBJ_INDEX_MASK);
}

constexpr unsigned long handle_to_pfn(unsigned long handle) { return handle >> OBJ_INDEX_BITS; }
constexpr unsigned long handle_to_obj_idx(unsigned long handle) { return (handle & OBJ_INDEX_MASK) - 1; }

// Offset of an object in the page where it starts, given that page's
// first-object offset.
constexpr unsigned long obj_offset(unsigned long first_obj_offset, unsigned long obj_idx, int class_size)
{
	return first_obj_offset + obj_idx * static_cast<unsigned long>(class_size);
}

// Whether an object at offset off of its page runs into the next page.
constexpr bool object_straddles(unsigned long off, int class_size)
{
	return off + static_cast<unsigned long>(class_size) > PAGE_BYTES;
}

} // namespace zsmalloc_rules
