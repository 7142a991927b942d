// AppArmor's policy stream reader and the policy changes it feeds: a
// stream written to the policy files becomes a list of load entries, each
// holding one unpacked profile, which the loader then commits into a
// namespace in one step.
#pragma once

#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/types.h>

#include "policy_unpack_rules.h"

struct aa_profile;
struct audit_buffer;

// One entry of a set being loaded. Each profile pointer is a counted
// reference (or null): the unpacked profile, the profile of the same name it
// replaces, and the profile named by the new profile's rename.
// (`new` is a C++ keyword: the member for the new profile is `new_`.)
struct aa_load_ent {
	struct list_head list;
	struct aa_profile *new_;
	struct aa_profile *old;
	struct aa_profile *rename;
};

extern "C" {

// A zeroed entry with an empty list link, or null.
struct aa_load_ent *aa_load_ent_alloc(void);
// Puts rename, old and new, then frees the entry.
void aa_load_ent_free(struct aa_load_ent *ent);

// Unpacks every profile of the stream [udata, udata + size) into entries
// appended to lh in stream order; *ns is the stream's namespace name
// (pointing into udata) or null. Returns 0 or a negative error, in which
// case lh is left empty and everything made so far is freed.
int aa_unpack(void *udata, size_t size, struct list_head *lh, const char **ns);

// Policy changes from the policy files.
// Whether the current task may change policy; a refusal is audited.
bool aa_may_manage_policy(int op);
// Loads (noreplace: refuses existing names) or replaces the set of profiles
// in the stream; returns size or a negative error.
ssize_t aa_replace_profiles(void *udata, size_t size, bool noreplace);
// Removes the profile, or the namespace (":ns" or ":ns:"), named by
// fqname[0, size); fqname must be NUL-terminated. Returns size or a
// negative error.
ssize_t aa_remove_profiles(char *fqname, size_t size);

} // extern "C"

// Writes a status record of a policy change or of a rejected stream
// against the writing task's profile (none while the module is not
// active for it) and returns the error the caller must use.
struct apparmor_audit_data;
int aa_audit_policy_writer(struct apparmor_audit_data *aad, gfp_t gfp, void (*cb)(struct audit_buffer *, void *));

// The same changes with the base namespace given by the caller rather than
// taken from the current task's profile (the in-kernel tests load into
// namespaces of their own).
struct aa_namespace;
ssize_t aa_replace_profiles_in(struct aa_namespace *base, void *udata, size_t size, bool noreplace);
ssize_t aa_remove_profiles_in(struct aa_namespace *base, char *fqname, size_t size);
