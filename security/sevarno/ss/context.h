// A security context as the security server holds it: user, role and type
// values of the loaded policy and an MLS range, or, for a context the
// policy does not know, its kept string form.
//
// The copy helpers never sleep (they run under the SID table lock); a
// failed copy frees what it made and reports -ENOMEM.
#pragma once

#include <varno/gfp.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/types.h>
#include <uapi/varno/errno.h>

#include "ebitmap.h"
#include "mls_types.h"

struct context {
	u32 user;
	u32 role;
	u32 type;
	u32 len;               // length of `str` for a kept-string context, else 0
	struct mls_range range;
	char *str;             // the kept string form, or null
};

inline void mls_context_init(struct context *c)
{
	mls_level_init(&c->range.level[0]);
	mls_level_init(&c->range.level[1]);
}

// Copies the source's full range; both levels from its low level; both
// levels from its high level.
inline int mls_context_cpy_levels(struct context *dst, const struct context *src,
				  int low_from, int high_from)
{
	dst->range.level[0].sens = src->range.level[low_from].sens;
	int rc = ebitmap_cpy(&dst->range.level[0].cat, &src->range.level[low_from].cat);
	if (rc)
		return rc;
	dst->range.level[1].sens = src->range.level[high_from].sens;
	rc = ebitmap_cpy(&dst->range.level[1].cat, &src->range.level[high_from].cat);
	if (rc)
		ebitmap_destroy(&dst->range.level[0].cat);
	return rc;
}

inline int mls_context_cpy(struct context *dst, const struct context *src)
{
	return mls_context_cpy_levels(dst, src, 0, 1);
}

inline int mls_context_cpy_low(struct context *dst, const struct context *src)
{
	return mls_context_cpy_levels(dst, src, 0, 0);
}

inline int mls_context_cpy_high(struct context *dst, const struct context *src)
{
	return mls_context_cpy_levels(dst, src, 1, 1);
}

inline int mls_context_cmp(const struct context *c1, const struct context *c2)
{
	return mls_level_eq(&c1->range.level[0], &c2->range.level[0]) &&
	       mls_level_eq(&c1->range.level[1], &c2->range.level[1]);
}

inline void mls_context_destroy(struct context *c)
{
	ebitmap_destroy(&c->range.level[0].cat);
	ebitmap_destroy(&c->range.level[1].cat);
	mls_context_init(c);
}

inline void context_init(struct context *c)
{
	__builtin_memset(c, 0, sizeof(*c));
}

inline int context_cpy(struct context *dst, const struct context *src)
{
	dst->user = src->user;
	dst->role = src->role;
	dst->type = src->type;
	if (src->str) {
		dst->str = kstrdup(src->str, GFP_ATOMIC);
		if (!dst->str)
			return -ENOMEM;
		dst->len = src->len;
	} else {
		dst->str = nullptr;
		dst->len = 0;
	}
	int rc = mls_context_cpy(dst, src);
	if (rc) {
		kfree(dst->str);
		dst->str = nullptr;
		dst->len = 0;
	}
	return rc;
}

inline void context_destroy(struct context *c)
{
	c->user = c->role = c->type = 0;
	kfree(c->str);
	c->str = nullptr;
	c->len = 0;
	mls_context_destroy(c);
}

// Equal kept strings, or (neither kept) equal values and ranges; a
// kept-string context never equals a structured one.
inline int context_cmp(const struct context *c1, const struct context *c2)
{
	if (c1->len && c2->len)
		return c1->len == c2->len && !__builtin_strcmp(c1->str, c2->str);
	if (c1->len || c2->len)
		return 0;
	return c1->user == c2->user && c1->role == c2->role && c1->type == c2->type &&
	       mls_context_cmp(c1, c2);
}
