// The MLS part of security contexts (see mls.h).
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "avtab_rules.h"
#include "hashtab.h"
#include "mls.h"
#include "mls_rules.h"
#include "policydb.h"
#include "services.h"
#include "services_context.h"
#include "sidtab.h"

const char *sym_value_name(const struct policydb *p, unsigned sym, u32 value)
{
	if (!value || value > p->symtab[sym].nprim || !p->sym_val_to_name[sym])
		return "";
	const char *name = p->sym_val_to_name[sym][value - 1];
	return name ? name : "";
}

namespace {

// Writes the MLS part of `c` through put(text): ":", the low level and,
// when the high level differs, "-" and the high level. A level is its
// sensitivity's name and its categories as runs.
template <typename Put>
void write_range(const struct policydb *p, const struct context *c, Put &&put)
{
	put(":");
	for (int l = 0; l < 2; l++) {
		const struct mls_level *level = &c->range.level[l];
		put(sym_value_name(p, SYM_LEVELS, level->sens));
		mls_write_categories(
			[&](auto &&fn) {
				ebitmap_for_each_positive_bit(&level->cat, [&](unsigned int bit) {
					fn(u32(bit) + 1);
					return 0;
				});
			},
			[&](u32 value) { return sym_value_name(p, SYM_CATS, value); }, put);
		if (l == 0) {
			if (mls_level_eq(&c->range.level[0], &c->range.level[1]))
				break;
			put("-");
		}
	}
}

struct level_datum *find_level(struct policydb *p, const char *name)
{
	return static_cast<struct level_datum *>(hashtab_search(p->symtab[SYM_LEVELS].table, name));
}

struct cat_datum *find_cat(struct policydb *p, const char *name)
{
	return static_cast<struct cat_datum *>(hashtab_search(p->symtab[SYM_CATS].table, name));
}

// Moves *pos to the first of `stops` (or the end), overwrites that
// separator with a terminator and steps past it. Returns the separator, 0
// at the end (where *pos stays on the terminator).
char cut_at(char **pos, const char *stops)
{
	char *q = *pos;
	while (*q && !strchr(stops, *q))
		q++;
	char sep = *q;
	if (sep)
		*q++ = '\0';
	*pos = q;
	return sep;
}

// Reads the category list of one level ("a,b.c,..."), ending at "-" or
// the end; returns the separator that ended it through *sep.
int parse_categories(struct policydb *p, char **pos, struct mls_level *level, char *sep)
{
	for (;;) {
		char *item = *pos;
		*sep = cut_at(pos, ",-");
		char *last = strchr(item, '.');
		if (last)
			*last++ = '\0';
		struct cat_datum *cat = find_cat(p, item);
		if (!cat)
			return -EINVAL;
		u32 hi = cat->value;
		if (last) {
			struct cat_datum *rng = find_cat(p, last);
			if (!rng || cat->value >= rng->value)
				return -EINVAL;
			hi = rng->value;
		}
		for (u32 v = cat->value; v <= hi; v++) {
			int rc = ebitmap_set_bit(&level->cat, v - 1, 1);
			if (rc)
				return rc;
		}
		if (*sep != ',')
			return 0;
	}
}

} // namespace

extern "C" int mls_level_isvalid(struct policydb *p, struct mls_level *l)
{
	if (!l->sens || l->sens > p->symtab[SYM_LEVELS].nprim)
		return 0;
	struct level_datum *levdatum = find_level(p, sym_value_name(p, SYM_LEVELS, l->sens));
	if (!levdatum)
		return 0;
	// The categories must be ones this sensitivity allows and no bit may lie
	// above the number of category values.
	return ebitmap_contains(&levdatum->level->cat, &l->cat, p->symtab[SYM_CATS].nprim);
}

extern "C" int mls_range_isvalid(struct policydb *p, struct mls_range *r)
{
	return mls_level_isvalid(p, &r->level[0]) && mls_level_isvalid(p, &r->level[1]) &&
	       mls_level_dom(&r->level[1], &r->level[0]);
}

extern "C" int mls_context_isvalid(struct policydb *p, struct context *c)
{
	if (!p->mls_enabled)
		return 1;
	if (!mls_range_isvalid(p, &c->range))
		return 0;
	if (c->role == OBJECT_R_VAL)
		return 1;
	// The user must be able to have this range.
	if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
		return 0;
	struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
	return usrdatum && mls_range_contains(&usrdatum->range, &c->range);
}

extern "C" int mls_range_set(struct context *context, struct mls_range *range)
{
	for (int l = 0; l < 2; l++) {
		context->range.level[l].sens = range->level[l].sens;
		int rc = ebitmap_cpy(&context->range.level[l].cat, &range->level[l].cat);
		if (rc) {
			if (l)
				ebitmap_destroy(&context->range.level[0].cat);
			return rc;
		}
	}
	return 0;
}

int mls_compute_context_len(struct policydb *p, struct context *context)
{
	if (!p->mls_enabled)
		return 0;
	size_t len = 0;
	write_range(p, context, [&](const char *text) { len += strlen(text); });
	return int(len);
}

void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext)
{
	if (!p->mls_enabled)
		return;
	char *out = *scontext;
	write_range(p, context, [&](const char *text) {
		size_t n = strlen(text);
		memcpy(out, text, n);
		out += n;
	});
	*scontext = out;
}

extern "C" int mls_context_to_sid(struct policydb *p, char oldc, char **scontext,
				  struct context *context, struct sidtab *s, u32 def_sid)
{
	if (!p->mls_enabled) {
		// A default SID lets a context with an MLS part be used with a
		// policy without MLS: the MLS part is ignored. Without one the
		// remainder stays unconsumed and the caller refuses the string.
		if (def_sid && oldc)
			*scontext += strlen(*scontext) + 1;
		return 0;
	}

	if (!oldc) {
		// No MLS part: take the default SID's range.
		if (!def_sid || !s)
			return -EINVAL;
		struct context *defcon = sidtab_search(s, def_sid);
		if (!defcon)
			return -EINVAL;
		return mls_context_cpy(context, defcon);
	}

	char *pos = *scontext;
	char *sens = pos;
	char sep = cut_at(&pos, ":-");
	for (int l = 0; l < 2; l++) {
		struct level_datum *levdatum = find_level(p, sens);
		if (!levdatum)
			return -EINVAL;
		struct mls_level *level = &context->range.level[l];
		level->sens = levdatum->level->sens;
		if (sep == ':') {
			int rc = parse_categories(p, &pos, level, &sep);
			if (rc)
				return rc;
		}
		if (l == 1 || sep != '-') {
			if (l == 0) {
				// No high level given: it is the low one.
				context->range.level[1].sens = level->sens;
				int rc = ebitmap_cpy(&context->range.level[1].cat, &level->cat);
				if (rc)
					return rc;
			}
			break;
		}
		sens = pos;
		sep = cut_at(&pos, ":");
	}
	// At the end of the string `pos` rests on its terminator: step past it,
	// so that the caller sees the whole string consumed. After a separator
	// that ended the high level the rest stays unconsumed.
	*scontext = sep ? pos : pos + 1;
	return 0;
}

int mls_from_string(struct policydb *p, char *str, struct context *context, gfp_t gfp_mask)
{
	if (!p->mls_enabled)
		return -EINVAL;
	char *copy = kstrdup(str, gfp_mask);
	if (!copy)
		return -ENOMEM;
	size_t len = strlen(copy);
	char *pos = copy;
	int rc = mls_context_to_sid(p, ':', &pos, context, nullptr, SECSID_NULL);
	// The string must be a range and nothing more.
	if (!rc && pos != copy + len + 1)
		rc = -EINVAL;
	if (rc)
		mls_context_destroy(context);
	kfree(copy);
	return rc;
}

extern "C" int mls_convert_context(struct policydb *oldp, struct policydb *newp,
				   struct context *context)
{
	// oldp is the active policy: nothing to convert when it has no MLS.
	if (!oldp->mls_enabled)
		return 0;
	for (int l = 0; l < 2; l++) {
		struct mls_level *level = &context->range.level[l];
		struct level_datum *levdatum = find_level(newp, sym_value_name(oldp, SYM_LEVELS, level->sens));
		if (!levdatum)
			return -EINVAL;
		level->sens = levdatum->level->sens;

		struct ebitmap bitmap;
		ebitmap_init(&bitmap);
		int rc = ebitmap_for_each_positive_bit(&level->cat, [&](unsigned int bit) {
			struct cat_datum *catdatum = find_cat(newp, sym_value_name(oldp, SYM_CATS, bit + 1));
			if (!catdatum)
				return -EINVAL;
			int err = ebitmap_set_bit(&bitmap, catdatum->value - 1, 1);
			if (err)
				return err;
			cond_resched();
			return 0;
		});
		if (rc) {
			ebitmap_destroy(&bitmap);
			return rc;
		}
		ebitmap_destroy(&level->cat);
		level->cat = bitmap;
	}
	return 0;
}

int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext,
		    u16 tclass, u32 specified, struct context *newcontext, bool sock)
{
	if (!p->mls_enabled)
		return 0;

	switch (specified) {
	case AVTAB_TRANSITION: {
		struct range_trans rtr = {scontext->type, tcontext->type, tclass};
		struct mls_range *r = p->range_tr
			? static_cast<struct mls_range *>(hashtab_search(p->range_tr, &rtr))
			: nullptr;
		if (r)
			return mls_range_set(newcontext, r);
		if (tclass && tclass <= p->symtab[SYM_CLASSES].nprim) {
			struct class_datum *cladatum = p->class_val_to_struct[tclass - 1];
			mls_default_range_choice choice;
			if (cladatum && mls_default_range(u8(cladatum->default_range), &choice))
				return mls_context_cpy_levels(newcontext,
							      choice.from_target ? tcontext : scontext,
							      choice.low, choice.high);
		}
		[[fallthrough]];
	}
	case AVTAB_CHANGE:
		// Processes and sockets keep their full range, other objects
		// the low level.
		if (tclass == p->process_class || sock)
			return mls_context_cpy(newcontext, scontext);
		return mls_context_cpy_low(newcontext, scontext);
	case AVTAB_MEMBER:
		return mls_context_cpy_low(newcontext, scontext);
	default:
		return -EINVAL;
	}
}

int mls_setup_user_range(struct policydb *p, struct context *fromcon, struct user_datum *user,
			 struct context *usercon)
{
	if (!p->mls_enabled)
		return 0;
	const struct mls_level *low;
	const struct mls_level *high;
	if (!mls_user_range(&fromcon->range.level[0], &fromcon->range.level[1],
			    &user->range.level[0], &user->range.level[1], &user->dfltlevel,
			    [](const struct mls_level *a, const struct mls_level *b) {
				    return mls_level_dom(a, b) != 0;
			    },
			    &low, &high))
		return -EINVAL;
	// Shares the sources' category storage (see mls.h).
	usercon->range.level[0] = *low;
	usercon->range.level[1] = *high;
	return 0;
}

// The forms on the active policy.

extern "C" int mls_compute_context_len(struct context *context)
{
	return mls_compute_context_len(&policydb, context);
}

extern "C" void mls_sid_to_context(struct context *context, char **scontext)
{
	mls_sid_to_context(&policydb, context, scontext);
}

extern "C" int mls_from_string(char *str, struct context *context, gfp_t gfp_mask)
{
	return mls_from_string(&policydb, str, context, gfp_mask);
}

extern "C" int mls_compute_sid(struct context *scontext, struct context *tcontext, u16 tclass,
			       u32 specified, struct context *newcontext, bool sock)
{
	return mls_compute_sid(&policydb, scontext, tcontext, tclass, specified, newcontext, sock);
}

extern "C" int mls_setup_user_range(struct context *fromcon, struct user_datum *user,
				    struct context *usercon)
{
	return mls_setup_user_range(&policydb, fromcon, user, usercon);
}
