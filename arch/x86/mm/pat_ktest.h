// For the memory-type tests: a RAM page above the first megabyte (which
// never counts as RAM for memory types, so its types live in the tree).
#pragma once

#include <varno/gfp.h>
#include <varno/mm.h>

inline struct page *ktest_page_above_first_mb()
{
	constexpr unsigned long first_mb_pages = 256;
	struct page *held[first_mb_pages + 1];
	unsigned long n = 0;
	struct page *pg = nullptr;
	while (n <= first_mb_pages) {
		pg = alloc_page(GFP_KERNEL);
		if (!pg || page_to_pfn(pg) >= first_mb_pages)
			break;
		held[n++] = pg;
		pg = nullptr;
	}
	while (n)
		__free_page(held[--n]);
	return pg;
}

inline unsigned long ktest_addr_above_first_mb()
{
	struct page *pg = ktest_page_above_first_mb();
	return pg ? reinterpret_cast<unsigned long>(page_address(pg)) : 0;
}
