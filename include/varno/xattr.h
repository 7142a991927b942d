// Extended attributes: named values kept beside an inode's data. A name's
// namespace prefix decides who may read and write it.
#pragma once

#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct dentry;
struct inode;

inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
inline constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
inline constexpr char XATTR_USER_PREFIX[] = "user.";
inline constexpr size_t XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
inline constexpr size_t XATTR_SYSTEM_PREFIX_LEN = sizeof(XATTR_SYSTEM_PREFIX) - 1;
inline constexpr size_t XATTR_TRUSTED_PREFIX_LEN = sizeof(XATTR_TRUSTED_PREFIX) - 1;
inline constexpr size_t XATTR_USER_PREFIX_LEN = sizeof(XATTR_USER_PREFIX) - 1;
inline constexpr char XATTR_NAME_POSIX_ACL_ACCESS[] = "system.posix_acl_access";
inline constexpr char XATTR_NAME_POSIX_ACL_DEFAULT[] = "system.posix_acl_default";

// Limits: a name of at most 255 bytes, a value and a name list of at most
// 64 KiB.
inline constexpr size_t XATTR_NAME_MAX = 255;
inline constexpr size_t XATTR_SIZE_MAX = 65536;
inline constexpr size_t XATTR_LIST_MAX = 65536;

// Set flags: fail when the attribute exists / does not exist.
inline constexpr int XATTR_CREATE = 0x1;
inline constexpr int XATTR_REPLACE = 0x2;

// One namespace of a file system; a superblock's s_xattr is a
// null-terminated array of them, searched in order by prefix.
struct xattr_handler {
	const char *prefix; // "" matches every name
	int flags;	    // handed to the operations (the ACL type for ACLs)
	size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name, size_t name_len,
		       int handler_flags);
	int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size, int handler_flags);
	// A null value removes the attribute.
	int (*set)(struct dentry *dentry, const char *name, const void *buffer, size_t size, int flags,
		   int handler_flags);
};

// The attribute store of in-memory file systems.
struct simple_xattrs {
	struct list_head head; // of simple_xattr::list, under lock
	spinlock_t lock;
};

struct simple_xattr {
	struct list_head list;
	char *name; // owned
	size_t size;
	char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	spin_lock_init(&xattrs->lock);
}

extern "C" {
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
// vfs_setxattr without the permission check, for security modules; the
// caller holds the inode's mutex.
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size,
			  int flags);
int vfs_removexattr(struct dentry *dentry, const char *name);
ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);
// The value in *xattr_value, grown (to length + 1, zeroed) as needed.
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t size,
			   gfp_t flags);
// 0 when the attribute holds exactly value (size bytes), -EINVAL when it
// holds another value, or the error of reading it.
int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size, gfp_t flags);

// Dispatch through the superblock's handlers, for inode operations.
ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int generic_removexattr(struct dentry *dentry, const char *name);

// The in-memory store. simple_xattr_alloc returns null when the size
// overflows or memory is short.
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size,
		     int flags);
int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name);
ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
// Frees every attribute (the inode is going away).
void simple_xattrs_free(struct simple_xattrs *xattrs);
}
