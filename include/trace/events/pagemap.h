// The LRU trace events (system "pagemap"): a page added to an LRU list and
// a page moved to its active list. Records start with the tracing header;
// their layouts are seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/mm.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_mm_lru_insertion;
extern struct tracepoint __tracepoint_mm_lru_activate;
}

// (page, the list it was linked to), after the link.
inline constexpr tracepoint_event<__tracepoint_mm_lru_insertion, struct page *, int> trace_mm_lru_insertion;
// (page), after the move to the active list.
inline constexpr tracepoint_event<__tracepoint_mm_lru_activate, struct page *> trace_mm_lru_activate;

// The flag word of mm_lru_insertion.
inline constexpr unsigned long PAGEMAP_MAPPED = 0x1;
inline constexpr unsigned long PAGEMAP_ANONYMOUS = 0x2;
inline constexpr unsigned long PAGEMAP_FILE = 0x4;
inline constexpr unsigned long PAGEMAP_SWAPCACHE = 0x8;
inline constexpr unsigned long PAGEMAP_SWAPBACKED = 0x10;
inline constexpr unsigned long PAGEMAP_MAPPEDDISK = 0x20;
inline constexpr unsigned long PAGEMAP_BUFFERS = 0x40;

inline unsigned long trace_pagemap_flags(struct page *page)
{
	return (page_mapped(page) ? PAGEMAP_MAPPED : 0) | (PageAnon(page) ? PAGEMAP_ANONYMOUS : PAGEMAP_FILE) |
	       (PageSwapCache(page) ? PAGEMAP_SWAPCACHE : 0) | (PageSwapBacked(page) ? PAGEMAP_SWAPBACKED : 0) |
	       (PageMappedToDisk(page) ? PAGEMAP_MAPPEDDISK : 0) |
	       (PagePrivate(page) || PagePrivate2(page) ? PAGEMAP_BUFFERS : 0);
}

struct mm_lru_insertion_record {
	struct trace_entry ent;
	struct page *page;
	unsigned long pfn;
	int lru;
	unsigned long flags;

	void assign(struct page *p, int list)
	{
		page = p;
		pfn = page_to_pfn(p);
		lru = list;
		flags = trace_pagemap_flags(p);
	}
};
static_assert(__builtin_offsetof(mm_lru_insertion_record, page) == 8);
static_assert(__builtin_offsetof(mm_lru_insertion_record, pfn) == 16);
static_assert(__builtin_offsetof(mm_lru_insertion_record, lru) == 24);
static_assert(__builtin_offsetof(mm_lru_insertion_record, flags) == 32);
static_assert(sizeof(mm_lru_insertion_record) == 40);

struct mm_lru_activate_record {
	struct trace_entry ent;
	struct page *page;
	unsigned long pfn;

	void assign(struct page *p)
	{
		page = p;
		pfn = page_to_pfn(p);
	}
};
static_assert(__builtin_offsetof(mm_lru_activate_record, pfn) == 16);
static_assert(sizeof(mm_lru_activate_record) == 24);
