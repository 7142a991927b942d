// Page flags: the low 25 bits of page->flags, and where node, zone and the
// last CPU/PID sit above them.
#pragma once

#include <varno/bitops.h>
#include <varno/mm_types.h>

enum pageflags {
	PG_locked,
	PG_error,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_active,
	PG_slab,
	PG_owner_priv_1,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_writeback,
	PG_head,
	PG_tail,
	PG_swapcache,
	PG_mappedtodisk,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,
	PG_uncached,
	PG_hwpoison,
	PG_compound_lock,
	__NR_PAGEFLAGS,

	PG_checked = PG_owner_priv_1,
	PG_pinned = PG_owner_priv_1,
	PG_savepinned = PG_dirty,
	PG_fscache = PG_private_2,
	PG_slob_free = PG_private,
};
static_assert(__NR_PAGEFLAGS == 25 && PG_compound_lock == 24 && PG_reserved == 10);

// Flags that must be clear on a page being freed, and on a page leaving
// the free lists.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
	1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab | 1UL << PG_reserved |
	1UL << PG_private | 1UL << PG_private_2 | 1UL << PG_writeback | 1UL << PG_swapcache |
	1UL << PG_unevictable | 1UL << PG_mlocked | 1UL << PG_hwpoison | 1UL << PG_compound_lock;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = (1UL << __NR_PAGEFLAGS) - 1;
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x1b13ce1 && PAGE_FLAGS_CHECK_AT_PREP == 0x1ffffff);

// Layout of the upper part of page->flags (no section field: the memory
// map is virtually contiguous).
#define SECTIONS_WIDTH 0
#define NODES_WIDTH 6
#define ZONES_WIDTH 2
#define LAST_CPUPID_WIDTH 17
#define NODES_PGSHIFT 58
#define ZONES_PGSHIFT 56
#define LAST_CPUPID_PGSHIFT 39
#define SECTIONS_PGSHIFT 0
#define NODES_MASK ((1UL << NODES_WIDTH) - 1)
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)
#define LAST_CPUPID_MASK ((1UL << LAST_CPUPID_WIDTH) - 1)
// Node and zone together: pages with different zone ids never merge.
#define ZONEID_SHIFT ZONES_PGSHIFT
#define ZONEID_PGOFF ZONES_PGSHIFT
#define ZONEID_MASK ((1UL << (NODES_WIDTH + ZONES_WIDTH)) - 1)
static_assert(NODES_PGSHIFT == ZONES_PGSHIFT + ZONES_WIDTH);
static_assert(ZONES_PGSHIFT == LAST_CPUPID_PGSHIFT + LAST_CPUPID_WIDTH);

// Test, set and clear one flag: atomic forms, and double-underscore
// forms for pages nobody else can see yet.
template <int Bit>
struct page_flag {
	static bool test(const struct page *p) { return test_bit(Bit, &p->flags); }
	static void set(struct page *p) { set_bit(Bit, &p->flags); }
	static void clear(struct page *p) { clear_bit(Bit, &p->flags); }
	static void set_nonatomic(struct page *p) { __set_bit(Bit, &p->flags); }
	static void clear_nonatomic(struct page *p) { __clear_bit(Bit, &p->flags); }
};

#define PAGEFLAG_ACCESSORS(uname, bit)                                                    \
	static inline bool Page##uname(const struct page *p) { return page_flag<bit>::test(p); } \
	static inline void SetPage##uname(struct page *p) { page_flag<bit>::set(p); }          \
	static inline void ClearPage##uname(struct page *p) { page_flag<bit>::clear(p); }      \
	static inline void __SetPage##uname(struct page *p) { page_flag<bit>::set_nonatomic(p); } \
	static inline void __ClearPage##uname(struct page *p) { page_flag<bit>::clear_nonatomic(p); }

PAGEFLAG_ACCESSORS(Locked, PG_locked)
PAGEFLAG_ACCESSORS(Error, PG_error)
PAGEFLAG_ACCESSORS(Referenced, PG_referenced)
PAGEFLAG_ACCESSORS(Uptodate, PG_uptodate)
PAGEFLAG_ACCESSORS(Dirty, PG_dirty)
PAGEFLAG_ACCESSORS(LRU, PG_lru)
PAGEFLAG_ACCESSORS(Active, PG_active)
PAGEFLAG_ACCESSORS(Slab, PG_slab)
PAGEFLAG_ACCESSORS(Checked, PG_checked)
PAGEFLAG_ACCESSORS(Reserved, PG_reserved)
PAGEFLAG_ACCESSORS(Private, PG_private)
PAGEFLAG_ACCESSORS(Private2, PG_private_2)
PAGEFLAG_ACCESSORS(Writeback, PG_writeback)
PAGEFLAG_ACCESSORS(Head, PG_head)
PAGEFLAG_ACCESSORS(Tail, PG_tail)
PAGEFLAG_ACCESSORS(SwapCache, PG_swapcache)
PAGEFLAG_ACCESSORS(MappedToDisk, PG_mappedtodisk)
PAGEFLAG_ACCESSORS(Reclaim, PG_reclaim)
PAGEFLAG_ACCESSORS(SwapBacked, PG_swapbacked)
PAGEFLAG_ACCESSORS(Unevictable, PG_unevictable)
PAGEFLAG_ACCESSORS(Mlocked, PG_mlocked)
PAGEFLAG_ACCESSORS(Uncached, PG_uncached)
PAGEFLAG_ACCESSORS(HWPoison, PG_hwpoison)
#undef PAGEFLAG_ACCESSORS

// A slab's head page whose block came from the emergency reserves. Slab
// pages are never on an LRU list, so the active bit is free to carry it.
static inline bool PageSlabPfmemalloc(const struct page *p)
{
	return PageSlab(p) && page_flag<PG_active>::test(p);
}
static inline void SetPageSlabPfmemalloc(struct page *p) { page_flag<PG_active>::set(p); }
static inline void ClearPageSlabPfmemalloc(struct page *p) { page_flag<PG_active>::clear(p); }
static inline void __ClearPageSlabPfmemalloc(struct page *p) { page_flag<PG_active>::clear_nonatomic(p); }

// Buddy state: the first page of a free block on a buddy list.
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)
static inline bool PageBuddy(const struct page *p) { return p->_mapcount == PAGE_BUDDY_MAPCOUNT_VALUE; }
