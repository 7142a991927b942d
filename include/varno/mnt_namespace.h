// Mount namespaces as the namespace sets see them.
#pragma once

struct mnt_namespace;
struct user_namespace;
struct fs_struct;
struct proc_ns_operations;

extern "C" {
// With CLONE_NEWNS a copy of ns's tree owned by user_ns (new_fs's root and
// working directory move to their copies); else ns with a new reference.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
extern const struct proc_ns_operations mntns_operations;
}
