// Context conversions and label computation on a given policy, for the
// server's own files and for tests on private policies. The extern "C"
// forms in services.h work on the active policy.
#pragma once

#include <varno/types.h>

struct policydb;
struct sidtab;
struct context;

// A class's default user, role or type setting: take it from the source
// or from the target context.
inline constexpr char DEFAULT_SOURCE = 1;
inline constexpr char DEFAULT_TARGET = 2;

// The primary name of value `value` of symbol space `sym` in `p`, or ""
// for a value the policy does not have (never written for a valid
// context).
const char *sym_value_name(const struct policydb *p, unsigned sym, u32 value);

// The string form of `context` in policy `p` (see context_struct_to_string).
int context_struct_to_string(struct policydb *p, struct context *context, char **scontext,
			     u32 *scontext_len);

// Reports a computed context that policy `p` refuses: a warning in
// permissive mode (returns 0), an audit record naming `what` in enforcing
// mode (returns -EINVAL). policy_rwlock is held for reading.
int report_invalid_context_locked(struct policydb *p, struct context *context, const char *what);

// The new context of a label computation, before a SID is found for it:
// user, role, type and MLS range from `scontext` and `tcontext` for policy
// class `tclass`, rule kind `specified`, object name `objname` (or null)
// and `sock` (the class is a socket class).
int compute_context(struct policydb *p, struct context *scontext, struct context *tcontext,
		    u16 tclass, u32 specified, const char *objname, bool sock,
		    struct context *newcontext);

// The context of `sid` in the active SID table, or null after logging
// "unrecognized SID" for function `func`. policy_rwlock is held for
// reading.
struct context *context_of_sid_locked(u32 sid, const char *func);
