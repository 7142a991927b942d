// Extended attributes: the permission rules of each namespace, the generic
// entry points, dispatch by prefix to a superblock's handlers, the system
// calls, and the attribute store of in-memory file systems.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/posix_acl.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/xattr.h>
#include <uapi/varno/fcntl.h>

namespace {
bool has_prefix(const char *name, const char *prefix, size_t len)
{
	return strncmp(name, prefix, len) == 0;
}

// Who may read (MAY_READ) or write (MAY_WRITE) the attribute name.
int xattr_permission(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}
	// The security module and the file system judge these.
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	return inode_permission(inode, mask);
}

// Value buffers up to 64 KiB: the normal allocator first, quietly, then
// the virtual-area allocator.
void *xattr_buffer_alloc(size_t size, bool zeroed)
{
	gfp_t gfp = static_cast<gfp_t>(GFP_KERNEL) | static_cast<gfp_t>(GFP_NOWARN);
	if (zeroed)
		gfp |= static_cast<gfp_t>(GFP_ZERO);
	void *buffer = kmalloc(size, gfp);
	if (!buffer) {
		buffer = vmalloc(size);
		if (buffer && zeroed)
			memset(buffer, 0, size);
	}
	return buffer;
}

// Copies an attribute name from the user: -ERANGE when it is empty or
// longer than 255 bytes.
int copy_xattr_name(char (&kname)[XATTR_NAME_MAX + 1], const char __user *name)
{
	long len = strncpy_from_user(kname, name, sizeof(kname));
	if (len == 0 || len == static_cast<long>(sizeof(kname)))
		return -ERANGE;
	if (len < 0)
		return static_cast<int>(len);
	return 0;
}

bool is_acl_name(const char *name)
{
	return strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) == 0 || strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT) == 0;
}

long setxattr(struct dentry *d, const char __user *name, const void __user *value, size_t size, int flags)
{
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	char kname[XATTR_NAME_MAX + 1];
	int error = copy_xattr_name(kname, name);
	if (error)
		return error;
	void *kvalue = nullptr;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = xattr_buffer_alloc(size, false);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			kvfree(kvalue);
			return -EFAULT;
		}
		if (is_acl_name(kname))
			posix_acl_fix_xattr_from_user(kvalue, size);
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
	kvfree(kvalue);
	return error;
}

// Fills a kernel buffer of up to limit bytes (none when size is 0, to
// ask for the length) through fill(buffer, size) and copies what it gave
// to the user. A result too large for the largest buffer is -E2BIG.
template <typename Fill>
static ssize_t xattr_copy_out(void __user *to, size_t size, size_t limit, bool zeroed, Fill fill)
{
	void *kbuf = nullptr;
	if (size) {
		if (size > limit)
			size = limit;
		kbuf = xattr_buffer_alloc(size, zeroed);
		if (!kbuf)
			return -ENOMEM;
	}
	ssize_t ret = fill(kbuf, size);
	if (ret > 0) {
		if (size && copy_to_user(to, kbuf, static_cast<size_t>(ret)))
			ret = -EFAULT;
	} else if (ret == -ERANGE && size >= limit) {
		ret = -E2BIG;
	}
	kvfree(kbuf);
	return ret;
}

ssize_t getxattr(struct dentry *d, const char __user *name, void __user *value, size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = copy_xattr_name(kname, name);
	if (error)
		return error;
	return xattr_copy_out(value, size, XATTR_SIZE_MAX, true, [&](void *kvalue, size_t ksize) {
		ssize_t ret = vfs_getxattr(d, kname, kvalue, ksize);
		if (ret > 0 && ksize && is_acl_name(kname))
			posix_acl_fix_xattr_to_user(kvalue, static_cast<size_t>(ret));
		return ret;
	});
}

ssize_t listxattr(struct dentry *d, char __user *list, size_t size)
{
	return xattr_copy_out(list, size, XATTR_LIST_MAX, false, [&](void *klist, size_t ksize) {
		return vfs_listxattr(d, static_cast<char *>(klist), ksize);
	});
}

long removexattr(struct dentry *d, const char __user *name)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = copy_xattr_name(kname, name);
	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

// The path calls: the lookup, write access on the mount for changes, and
// one repeat with revalidation after -ESTALE.
template <typename Body>
long path_xattr_call(const char __user *pathname, unsigned int lookup_flags, bool writes, Body body)
{
	return user_path_call(AT_FDCWD, pathname, lookup_flags, [&](struct path &path) -> long {
		if (!writes)
			return body(path.dentry);
		if (const long error = mnt_want_write(path.mnt))
			return error;
		const long error = body(path.dentry);
		mnt_drop_write(path.mnt);
		return error;
	});
}

template <typename Body>
long fd_xattr_call(int fd, bool writes, Body body)
{
	FdGuard f(static_cast<unsigned int>(fd));
	if (!f)
		return -EBADF;
	struct dentry *dentry = f.file()->f_path.dentry;
	if (!writes)
		return body(dentry);
	long error = mnt_want_write_file(f.file());
	if (error)
		return error;
	error = body(dentry);
	mnt_drop_write_file(f.file());
	return error;
}
} // namespace

// ---- Generic entry points ------------------------------------------------------

extern "C" ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size)
{
	void *buffer = nullptr;
	if (!value || !size)
		return security_inode_getsecurity(inode, name, &buffer, false);
	int len = security_inode_getsecurity(inode, name, &buffer, true);
	if (len < 0)
		return len;
	ssize_t ret = len;
	if (static_cast<size_t>(len) > size)
		ret = -ERANGE;
	else
		memcpy(value, buffer, static_cast<size_t>(len));
	security_release_secctx(static_cast<char *>(buffer), static_cast<u32>(len));
	return ret;
}

extern "C" int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size,
				     int flags)
{
	struct inode *inode = dentry->d_inode;
	bool security_name = has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
	if (security_name)
		inode->i_flags &= ~S_NOSEC;
	if (inode->i_op->setxattr) {
		int error = inode->i_op->setxattr(dentry, name, value, size, flags);
		fsnotify_on_success(error, [&] { fsnotify_xattr(dentry); });
		if (!error)
			security_inode_post_setxattr(dentry, name, value, size, flags);
		return error;
	}
	if (security_name)
		return fsnotify_on_success(
			security_inode_setsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size, flags),
			[&] { fsnotify_xattr(dentry); });
	return -EOPNOTSUPP;
}

extern "C" int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	MutexGuard guard(inode->i_mutex);
	error = security_inode_setxattr(dentry, name, value, size, flags);
	if (error)
		return error;
	return __vfs_setxattr_noperm(dentry, name, value, size, flags);
}

extern "C" ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	error = security_inode_getxattr(dentry, name);
	if (error)
		return error;
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	if (!inode->i_op->getxattr)
		return -EOPNOTSUPP;
	return inode->i_op->getxattr(dentry, name, value, size);
}

extern "C" ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = security_inode_listxattr(dentry);
	if (error)
		return error;
	if (inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	ssize_t len = security_inode_listsecurity(inode, list, size);
	if (len > 0 && size && static_cast<size_t>(len) > size)
		return -ERANGE;
	return len;
}

extern "C" int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op->removexattr)
		return -EOPNOTSUPP;
	int error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	MutexGuard guard(inode->i_mutex);
	error = security_inode_removexattr(dentry, name);
	if (error)
		return error;
	return fsnotify_on_success(inode->i_op->removexattr(dentry, name), [&] { fsnotify_xattr(dentry); });
}

extern "C" ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t size,
				      gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	if (!inode->i_op->getxattr)
		return -EOPNOTSUPP;
	ssize_t len = inode->i_op->getxattr(dentry, name, nullptr, 0);
	if (len < 0)
		return len;
	char *value = *xattr_value;
	if (!value || size < static_cast<size_t>(len)) {
		value = static_cast<char *>(krealloc(*xattr_value, static_cast<size_t>(len) + 1, flags));
		if (!value)
			return -ENOMEM;
		memset(value, 0, static_cast<size_t>(len) + 1);
	}
	len = inode->i_op->getxattr(dentry, name, value, static_cast<size_t>(len));
	*xattr_value = value;
	return len;
}

// A value that cannot be read is reported as the read's error, not as a
// difference.
extern "C" int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size,
			     gfp_t flags)
{
	char *xattr_value = nullptr;
	const ssize_t len = vfs_getxattr_alloc(dentry, xattr_name, &xattr_value, 0, flags);
	int ret = 0;
	if (len < 0)
		ret = static_cast<int>(len);
	else if (static_cast<size_t>(len) != size || memcmp(xattr_value, value, size) != 0)
		ret = -EINVAL;
	// A failed second read may still have grown the buffer.
	kfree(xattr_value);
	return ret;
}

// ---- Dispatch by prefix --------------------------------------------------------

namespace {
// The handler whose prefix begins name, and the rest of the name.
const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers, const char **name)
{
	if (!*name || !handlers)
		return nullptr;
	for (; *handlers; handlers++) {
		const struct xattr_handler *handler = *handlers;
		size_t len = strlen(handler->prefix);
		if (strncmp(*name, handler->prefix, len) == 0) {
			*name += len;
			return handler;
		}
	}
	return nullptr;
}
} // namespace

extern "C" ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	const struct xattr_handler *handler = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->get(dentry, name, buffer, size, handler->flags);
}

extern "C" ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler **handlers = dentry->d_sb->s_xattr;
	if (!handlers)
		return 0;
	size_t size = 0;
	if (!buffer) {
		for (; *handlers; handlers++)
			size += (*handlers)->list(dentry, nullptr, 0, nullptr, 0, (*handlers)->flags);
		return static_cast<ssize_t>(size);
	}
	char *buf = buffer;
	for (; *handlers; handlers++) {
		size_t len = (*handlers)->list(dentry, buf, buffer_size, nullptr, 0, (*handlers)->flags);
		if (len > buffer_size)
			return -ERANGE;
		buf += len;
		buffer_size -= len;
	}
	return buf - buffer;
}

// An empty value is stored, not taken for a removal.
extern "C" int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				int flags)
{
	if (size == 0)
		value = "";
	const struct xattr_handler *handler = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->set(dentry, name, value, size, flags, handler->flags);
}

extern "C" int generic_removexattr(struct dentry *dentry, const char *name)
{
	const struct xattr_handler *handler = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->set(dentry, name, nullptr, 0, XATTR_REPLACE, handler->flags);
}

// ---- The in-memory store -------------------------------------------------------

extern "C" struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len;
	if (__builtin_add_overflow(sizeof(struct simple_xattr), size, &len))
		return nullptr;
	auto *new_xattr = static_cast<struct simple_xattr *>(kmalloc(len, GFP_KERNEL));
	if (!new_xattr)
		return nullptr;
	new_xattr->name = nullptr;
	new_xattr->size = size;
	memcpy(new_xattr->value, value, size);
	return new_xattr;
}

namespace {
void simple_xattr_free(struct simple_xattr *xattr)
{
	kfree(xattr->name);
	kfree(xattr);
}

// Sets (value not null) or removes one attribute; the record replaced or
// removed is freed after the lock is let go.
int __simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size,
		       int flags)
{
	struct simple_xattr *new_xattr = nullptr;
	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return -ENOMEM;
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
	}
	struct simple_xattr *old = nullptr;
	int err = 0;
	{
		SpinLockGuard guard(xattrs->lock);
		struct simple_xattr *xattr;
		bool found = false;
		list_for_each_entry(xattr, &xattrs->head, list) {
			if (strcmp(name, xattr->name) == 0) {
				found = true;
				break;
			}
		}
		if (found) {
			if (flags & XATTR_CREATE) {
				old = new_xattr;
				err = -EEXIST;
			} else if (new_xattr) {
				list_replace(&xattr->list, &new_xattr->list);
				old = xattr;
			} else {
				list_del(&xattr->list);
				old = xattr;
			}
		} else if (flags & XATTR_REPLACE) {
			old = new_xattr;
			err = -ENODATA;
		} else if (new_xattr) {
			list_add(&new_xattr->list, &xattrs->head);
		}
	}
	if (old)
		simple_xattr_free(old);
	return err;
}
} // namespace

extern "C" int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	SpinLockGuard guard(xattrs->lock);
	struct simple_xattr *xattr;
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (strcmp(name, xattr->name) != 0)
			continue;
		if (buffer) {
			if (size < xattr->size)
				return -ERANGE;
			memcpy(buffer, xattr->value, xattr->size);
		}
		return static_cast<int>(xattr->size);
	}
	return -ENODATA;
}

extern "C" int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size,
				int flags)
{
	if (size == 0)
		value = "";
	return __simple_xattr_set(xattrs, name, value, size, flags);
}

extern "C" int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name)
{
	return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

// "trusted." names are listed only to holders of CAP_SYS_ADMIN.
extern "C" ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	bool trusted = capable(CAP_SYS_ADMIN);
	size_t used = 0;
	SpinLockGuard guard(xattrs->lock);
	struct simple_xattr *xattr;
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		size_t len = strlen(xattr->name) + 1;
		used += len;
		if (buffer) {
			if (size < used)
				return -ERANGE;
			memcpy(buffer, xattr->name, len);
			buffer += len;
		}
	}
	return static_cast<ssize_t>(used);
}

extern "C" void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	SpinLockGuard guard(xattrs->lock);
	list_add(&new_xattr->list, &xattrs->head);
}

extern "C" void simple_xattrs_free(struct simple_xattrs *xattrs)
{
	struct simple_xattr *xattr, *next;
	list_for_each_entry_safe(xattr, next, &xattrs->head, list)
		simple_xattr_free(xattr);
	INIT_LIST_HEAD(&xattrs->head);
}

// ---- System calls --------------------------------------------------------------

extern "C" {
long sys_setxattr(const char __user *pathname, const char __user *name, const void __user *value, size_t size,
		  int flags)
{
	return path_xattr_call(pathname, LOOKUP_FOLLOW, true,
			       [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_lsetxattr(const char __user *pathname, const char __user *name, const void __user *value, size_t size,
		   int flags)
{
	return path_xattr_call(pathname, 0, true,
			       [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_fsetxattr(int fd, const char __user *name, const void __user *value, size_t size, int flags)
{
	return fd_xattr_call(fd, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_getxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size)
{
	return path_xattr_call(pathname, LOOKUP_FOLLOW, false,
			       [&](struct dentry *d) { return static_cast<long>(getxattr(d, name, value, size)); });
}

long sys_lgetxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size)
{
	return path_xattr_call(pathname, 0, false,
			       [&](struct dentry *d) { return static_cast<long>(getxattr(d, name, value, size)); });
}

long sys_fgetxattr(int fd, const char __user *name, void __user *value, size_t size)
{
	return fd_xattr_call(fd, false,
			     [&](struct dentry *d) { return static_cast<long>(getxattr(d, name, value, size)); });
}

long sys_listxattr(const char __user *pathname, char __user *list, size_t size)
{
	return path_xattr_call(pathname, LOOKUP_FOLLOW, false,
			       [&](struct dentry *d) { return static_cast<long>(listxattr(d, list, size)); });
}

long sys_llistxattr(const char __user *pathname, char __user *list, size_t size)
{
	return path_xattr_call(pathname, 0, false,
			       [&](struct dentry *d) { return static_cast<long>(listxattr(d, list, size)); });
}

long sys_flistxattr(int fd, char __user *list, size_t size)
{
	return fd_xattr_call(fd, false, [&](struct dentry *d) { return static_cast<long>(listxattr(d, list, size)); });
}

long sys_removexattr(const char __user *pathname, const char __user *name)
{
	return path_xattr_call(pathname, LOOKUP_FOLLOW, true, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_lremovexattr(const char __user *pathname, const char __user *name)
{
	return path_xattr_call(pathname, 0, true, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_fremovexattr(int fd, const char __user *name)
{
	return fd_xattr_call(fd, true, [&](struct dentry *d) { return removexattr(d, name); });
}
}
