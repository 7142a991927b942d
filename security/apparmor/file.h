// AppArmor file mediation: the permission bits every AppArmor request is
// made of, the decoded permissions of one DFA accept state, the condition
// a rule's owner test reads, and the path and file checks (file.cpp).
#pragma once

#include <varno/types.h>
#include <varno/uidgid.h>

#include "file_rules.h"

struct aa_dfa;
struct aa_profile;
struct dentry;
struct file;
struct path;

extern "C" {
// Builds the name of `path` with `flags` and checks `request` against the
// profile's file DFA; audited. 0 or a negative error (0 for a denial in
// complain mode).
int aa_path_perm(int op, struct aa_profile *profile, const struct path *path, int flags, u32 request,
		 struct path_cond *cond);
// aa_path_perm on an open file's path, the owner and mode of its inode,
// with PATH_DELEGATE_DELETED.
int aa_file_perm(int op, struct aa_profile *profile, struct file *file, u32 request);
// The hard-link rule: may `new_dentry` in `new_dir` become a link to
// `old_dentry`? Audited; 0 or a negative error.
int aa_path_link(struct aa_profile *profile, struct dentry *old_dentry, const struct path *new_dir,
		 struct dentry *new_dentry);
// Matches `name` from `start` and decodes the accept state for the caller
// against `cond`; returns the final state (0 and no permissions without a
// DFA).
unsigned int aa_str_perms(struct aa_dfa *dfa, unsigned int start, const char *name, struct path_cond *cond,
			  struct file_perms *perms);
// Writes the file audit record of one decision; returns the error the
// caller must use.
int aa_audit_file(struct aa_profile *profile, struct file_perms *perms, gfp_t gfp, int op, u32 request,
		  const char *name, const char *target, kuid_t ouid, const char *info, int error);
}
