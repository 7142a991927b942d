// The AppArmor policy file system: the "apparmor" tree under securityfs
// with the policy write files, the profile listing, the feature files, and
// one directory per namespace and per profile (apparmorfs.cpp).
#pragma once

#include <varno/types.h>

struct aa_namespace;
struct aa_profile;
struct dentry;
struct file_operations;

// Kinds of fixed entries.
enum aa_fs_type {
	AA_FS_TYPE_BOOLEAN = 0,
	AA_FS_TYPE_STRING = 1,
	AA_FS_TYPE_U64 = 2,
	AA_FS_TYPE_FOPS = 3,
	AA_FS_TYPE_DIR = 4,
};

// One entry of the fixed part of the tree; a directory's list ends with an
// entry without name.
struct aa_fs_entry {
	const char *name;
	struct dentry *dentry; // set when created
	umode_t mode;
	enum aa_fs_type v_type;
	union {
		bool boolean;
		const char *string;
		unsigned long u64;
		struct aa_fs_entry *files;
	} v;
	const struct file_operations *file_ops;
};

extern "C" {
// Creates the tree at file-system start-up (nothing unless AppArmor
// started): 0, -EEXIST when it exists, or securityfs's error.
int aa_create_aafs(void);
// Removes the fixed tree.
void aa_destroy_aafs(void);

// Namespace and profile directories, made and removed under the owning
// namespace's lock. `name` (may be null: the namespace's own name) names
// the namespace's directory inside `parent`.
int __aa_fs_namespace_mkdir(struct aa_namespace *ns, struct dentry *parent, const char *name);
void __aa_fs_namespace_rmdir(struct aa_namespace *ns);
// With a null parent the directory goes into the parent profile's (or the
// namespace's) "profiles" directory.
int __aa_fs_profile_mkdir(struct aa_profile *profile, struct dentry *parent);
void __aa_fs_profile_rmdir(struct aa_profile *profile);
// The files of old now show new (its replacement); when new has a
// directory of its own already, old's goes instead.
void __aa_fs_profile_migrate_dents(struct aa_profile *old, struct aa_profile *new_);
} // extern "C"
