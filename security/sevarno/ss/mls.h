// The MLS part of security contexts: validity of levels, ranges and
// contexts against a policy, the MLS part of the context string, its
// conversion to a new policy, the MLS part of computed labels and the
// choice of a user's login range. With MLS disabled every operation is a
// no-op that succeeds, except mls_from_string, which fails.
//
// Everything here runs under the policy lock: held for reading for parsing,
// formatting and computation; a conversion runs during a policy load with
// the new policy private to the loader. The level and range records and
// the range copies of contexts are in mls_types.h and context.h.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

#include "context.h"
#include "mls_types.h"

struct policydb;
struct sidtab;
struct user_datum;

extern "C" {

int mls_level_isvalid(struct policydb *p, struct mls_level *l);
int mls_range_isvalid(struct policydb *p, struct mls_range *r);
int mls_context_isvalid(struct policydb *p, struct context *c);

// Copies both levels of `range` into `context`; -ENOMEM.
int mls_range_set(struct context *context, struct mls_range *range);

// The length of the MLS part of the string form of `context` in the active
// policy, counting its leading ":" but no terminator; 0 without MLS.
int mls_compute_context_len(struct context *context);
// Writes the MLS part at *scontext and advances it; writes no terminator.
void mls_sid_to_context(struct context *context, char **scontext);

// Parses the MLS part of a writable context string at *scontext, whose
// separators are overwritten; `oldc` is the character that ended the type
// field. Advances *scontext past what it parsed.
int mls_context_to_sid(struct policydb *p, char oldc, char **scontext, struct context *context,
		       struct sidtab *s, u32 def_sid);
// Parses a string holding only an MLS range (such as "s0-s1:c0") on a
// private copy; -EINVAL without MLS or for a bad string, -ENOMEM.
int mls_from_string(char *str, struct context *context, gfp_t gfp_mask);

// Re-maps the MLS part of `context` from oldp's values to newp's by name.
// oldp is the active policy. May sleep.
int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *context);

// The MLS part of a computed label for rule kind `specified`; `tclass` is a
// policy class value, `sock` says the class is a socket class.
int mls_compute_sid(struct context *scontext, struct context *tcontext, u16 tclass, u32 specified,
		    struct context *newcontext, bool sock);

// The range of a context offered to `user` logging in from `fromcon`,
// stored in `usercon`. The levels are taken over without copying their
// categories: the result only serves to find or create a SID.
int mls_setup_user_range(struct context *fromcon, struct user_datum *user, struct context *usercon);

} // extern "C"

// The same operations on a given policy instead of the active one.
int mls_compute_context_len(struct policydb *p, struct context *context);
void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext);
int mls_from_string(struct policydb *p, char *str, struct context *context, gfp_t gfp_mask);
int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext,
		    u16 tclass, u32 specified, struct context *newcontext, bool sock);
int mls_setup_user_range(struct policydb *p, struct context *fromcon, struct user_datum *user,
			 struct context *usercon);
