// Page vectors: small batches of page references, so that the LRU lock
// is taken once per batch.
#pragma once

#include <varno/types.h>

struct page;
struct address_space;

// Pages a vector holds.
#define PAGEVEC_SIZE 14

struct pagevec {
	unsigned long nr;
	unsigned long cold; // free the pages as cache-cold
	struct page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = static_cast<unsigned long>(cold);
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(const struct pagevec *pvec) { return static_cast<unsigned>(pvec->nr); }
static inline unsigned pagevec_space(const struct pagevec *pvec)
{
	return PAGEVEC_SIZE - static_cast<unsigned>(pvec->nr);
}
// Adds a page (the caller's reference moves in); the free slots left, so
// 0 means the vector is now full.
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}

extern "C" {
void __pagevec_release(struct pagevec *pvec);
void __pagevec_lru_add(struct pagevec *pvec);
unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices);
void pagevec_remove_exceptionals(struct pagevec *pvec);
unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start, unsigned nr_pages);
unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index, int tag,
			    unsigned nr_pages);
}

static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
