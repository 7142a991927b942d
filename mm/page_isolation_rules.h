// The walks of page-block isolation over a block's pages, as plain rules:
// the kernel gives them a view of its page descriptors, the host tests a
// table of pages.
#pragma once

namespace isolation_rules {

// What a walk needs to know of one page frame.
enum class page_kind : unsigned char {
	free_block, // the first page of a free block (order: its order; isolated: on an isolate list)
	free_page,  // count 0, not a block head (isolated: its recorded free-list type is the isolate one)
	huge,	    // a page of a huge page (order: the compound order)
	lru,	    // in use, on an LRU list: movable
	poisoned,   // hardware-poisoned (on_lru: it is still on an LRU list)
	pinned,	    // anything else in use
};

struct page_view {
	page_kind kind;
	unsigned int order;
	bool isolated;
	bool on_lru = false;
};

// Whether the first nr pages (one page block) hold more than count pages
// that cannot be moved: free blocks are jumped over whole, a huge page to
// the end of its compound block, and poisoned pages are skipped when asked.
template <typename View>
bool unmovable_pages_exceed(View &&view, unsigned long nr, unsigned long count, bool skip_hwpoisoned)
{
	unsigned long found = 0;
	for (unsigned long i = 0; i < nr; i++) {
		const page_view p = view(i);
		switch (p.kind) {
		case page_kind::huge: {
			const unsigned long size = 1UL << p.order;
			i = ((i + 1 + size - 1) & ~(size - 1)) - 1;
			continue;
		}
		case page_kind::free_block:
			i += (1UL << p.order) - 1;
			continue;
		case page_kind::free_page:
		case page_kind::lru:
			continue;
		case page_kind::poisoned:
			// Not skipped, it counts as any page does: as movable
			// while an LRU list holds it.
			if (skip_hwpoisoned || p.on_lru)
				continue;
			break;
		case page_kind::pinned:
			break;
		}
		if (++found > count)
			return true;
	}
	return false;
}

// How far the pages [0, nr) of an isolated range are free and isolated:
// nr when all are. A free block still on another list is handed to
// to_isolate (which moves it to the isolate lists) and then accepted.
template <typename View, typename ToIsolate>
unsigned long isolated_free_extent(View &&view, unsigned long nr, bool skip_hwpoisoned, ToIsolate &&to_isolate)
{
	unsigned long i = 0;
	while (i < nr) {
		const page_view p = view(i);
		if (p.kind == page_kind::free_block) {
			if (!p.isolated)
				to_isolate(i);
			i += 1UL << p.order;
		} else if (p.kind == page_kind::free_page && p.isolated) {
			i++;
		} else if (p.kind == page_kind::poisoned && skip_hwpoisoned) {
			i++;
		} else {
			break;
		}
	}
	return i;
}

} // namespace isolation_rules
