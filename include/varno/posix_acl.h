// POSIX access control lists in memory: one allocation per list, shared
// once cached and never changed then (changes go through a private copy).
#pragma once

#include <varno/atomic.h>
#include <varno/posix_acl_rules.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct inode;
struct user_namespace;
struct xattr_handler;

struct posix_acl {
	union {
		atomic_t a_refcount;
		struct callback_head a_rcu; // once the count is zero
	};
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

extern "C" {
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
void posix_acl_release(struct posix_acl *acl);
int posix_acl_valid(const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int posix_acl_chmod(struct inode *inode, umode_t mode);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);

// The cache slot of one type; any other type is a programming error.
struct posix_acl **acl_by_type(struct inode *inode, int type);

struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_acl(struct inode *inode, int type);

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);

extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);
}

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		atomic_inc(&acl->a_refcount);
	return acl;
}
