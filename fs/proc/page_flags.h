// The stable page-flag word of /proc/kpageflags from the memory manager's
// own flag bits, whose numbering may change; kept apart from struct page
// so that the mapping can be checked on its own.
#pragma once

#include <varno/types.h>

namespace kpageflags {

// The exported bit numbers.
enum : unsigned int {
	KPF_LOCKED = 0,
	KPF_ERROR = 1,
	KPF_REFERENCED = 2,
	KPF_UPTODATE = 3,
	KPF_DIRTY = 4,
	KPF_LRU = 5,
	KPF_ACTIVE = 6,
	KPF_SLAB = 7,
	KPF_WRITEBACK = 8,
	KPF_RECLAIM = 9,
	KPF_BUDDY = 10,
	KPF_MMAP = 11,
	KPF_ANON = 12,
	KPF_SWAPCACHE = 13,
	KPF_SWAPBACKED = 14,
	KPF_COMPOUND_HEAD = 15,
	KPF_COMPOUND_TAIL = 16,
	KPF_HUGE = 17,
	KPF_UNEVICTABLE = 18,
	KPF_HWPOISON = 19,
	KPF_NOPAGE = 20,
	KPF_KSM = 21,
	KPF_THP = 22,
	KPF_RESERVED = 32,
	KPF_MLOCKED = 33,
	KPF_MAPPEDTODISK = 34,
	KPF_PRIVATE = 35,
	KPF_PRIVATE_2 = 36,
	KPF_OWNER_PRIVATE = 37,
	KPF_ARCH = 38,
	KPF_UNCACHED = 39,
};

// What the word is made of, read from one page by the caller.
struct PageState {
	unsigned long flags; // the manager's flag bits
	int mapcount;	     // the page's map-count field
	unsigned long mapping_low_bits; // bits 0 and 1 of the mapping pointer
	bool huge;	     // belongs to a hugetlb page
	bool head_lru_or_anon; // its compound head is on an LRU list or anonymous
};

// Positions of the manager's flags the word copies, as (manager bit,
// exported bit) pairs.
struct Copy {
	unsigned int from, to;
};

template <size_t N>
constexpr u64 stable_flags(const PageState &s, const Copy (&copies)[N], unsigned int pg_slab, unsigned int pg_head,
			   unsigned int pg_tail)
{
	constexpr int BUDDY_MAPCOUNT = -128;
	u64 u = 0;
	auto test = [&](unsigned int bit) { return (s.flags >> bit) & 1; };
	// A mapped page that is not a slab page (whose field holds other data).
	if (!test(pg_slab) && s.mapcount >= 0)
		u |= 1ULL << KPF_MMAP;
	if (s.mapping_low_bits & 1)
		u |= 1ULL << KPF_ANON;
	if ((s.mapping_low_bits & 3) == 3)
		u |= 1ULL << KPF_KSM;
	if (s.huge)
		u |= 1ULL << KPF_HUGE;
	else if ((test(pg_head) || test(pg_tail)) && s.head_lru_or_anon)
		u |= 1ULL << KPF_THP;
	if (s.mapcount == BUDDY_MAPCOUNT)
		u |= 1ULL << KPF_BUDDY;
	for (const Copy &c : copies)
		if (test(c.from))
			u |= 1ULL << c.to;
	return u;
}

} // namespace kpageflags
