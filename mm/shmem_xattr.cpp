// Extended attributes of tmpfs inodes: "system." names (the access-control
// lists) go to the superblock's handlers, "security." and "trusted." ones
// are kept in the inode's simple_xattrs list.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/posix_acl.h>
#include <varno/shmem_fs.h>
#include <varno/string.h>
#include <varno/xattr.h>
#include "shmem_internal.h"

const struct xattr_handler *shmem_xattr_handlers[] = {
	&posix_acl_access_xattr_handler,
	&posix_acl_default_xattr_handler,
	nullptr,
};

// "system." names go to the superblock's handlers; the rest must be
// "security." or "trusted." with something after the prefix.
static bool is_system_name(const char *name)
{
	return strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN) == 0;
}

static int shmem_xattr_validate(const char *name)
{
	static constexpr struct {
		const char *prefix;
		size_t len;
	} prefixes[] = {
		{XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN},
		{XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN},
	};
	for (const auto &p : prefixes) {
		if (strncmp(name, p.prefix, p.len) == 0)
			return name[p.len] ? 0 : -EINVAL;
	}
	return -EOPNOTSUPP;
}

ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	if (is_system_name(name))
		return generic_getxattr(dentry, name, buffer, size);
	int err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_get(&SHMEM_I(dentry->d_inode)->xattrs, name, buffer, size);
}

int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (is_system_name(name))
		return generic_setxattr(dentry, name, value, size, flags);
	int err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_set(&SHMEM_I(dentry->d_inode)->xattrs, name, value, size, flags);
}

int shmem_removexattr(struct dentry *dentry, const char *name)
{
	if (is_system_name(name))
		return generic_removexattr(dentry, name);
	int err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_remove(&SHMEM_I(dentry->d_inode)->xattrs, name);
}

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(&SHMEM_I(dentry->d_inode)->xattrs, buffer, size);
}
