// The MLS part of a security context: levels (a sensitivity and a category
// set) and ranges (low and high level), with the relations between them.
#pragma once

#include <varno/types.h>

#include "ebitmap.h"

struct mls_level {
	u32 sens;          // sensitivity value, one-based
	struct ebitmap cat; // bit = category value - 1
};

struct mls_range {
	struct mls_level level[2]; // 0 low, 1 high
};

inline void mls_level_init(struct mls_level *l)
{
	l->sens = 0;
	ebitmap_init(&l->cat);
}

inline void mls_level_destroy(struct mls_level *l)
{
	ebitmap_destroy(&l->cat);
	mls_level_init(l);
}

inline int mls_level_eq(const struct mls_level *l1, const struct mls_level *l2)
{
	return l1->sens == l2->sens && ebitmap_cmp(&l1->cat, &l2->cat);
}

// l1 dominates l2: a sensitivity at least as high and a superset of its
// categories.
inline int mls_level_dom(const struct mls_level *l1, const struct mls_level *l2)
{
	return l1->sens >= l2->sens && ebitmap_contains(&l1->cat, &l2->cat, 0);
}

inline int mls_level_between(const struct mls_level *l, const struct mls_level *lo,
			     const struct mls_level *hi)
{
	return mls_level_dom(l, lo) && mls_level_dom(hi, l);
}

// r1 contains r2: r2's low dominates r1's low and r1's high dominates r2's
// high.
inline int mls_range_contains(const struct mls_range *r1, const struct mls_range *r2)
{
	return mls_level_dom(&r2->level[0], &r1->level[0]) &&
	       mls_level_dom(&r1->level[1], &r2->level[1]);
}
