// POSIX access control lists: allocation, the per-inode cache, the
// permission check of the path walk, inheritance on create, the rewrite on
// chmod, the extended-attribute form and its two handlers, and the
// routines of in-memory file systems. The decisions themselves are the
// pure rules of <varno/posix_acl_rules.h>.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/posix_acl.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/xattr.h>
#include <uapi/varno/fs.h>

namespace {
bool is_posixacl(const struct inode *inode)
{
	return inode->i_sb->s_flags & MS_POSIXACL;
}

bool is_real_acl(const struct posix_acl *acl)
{
	return acl && acl != ACL_NOT_CACHED;
}
} // namespace

extern "C" struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS:
		return &inode->i_acl;
	case ACL_TYPE_DEFAULT:
		return &inode->i_default_acl;
	default:
		BUG();
	}
}

// A private copy that may be changed: shared lists never are.
extern "C" struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	if (!acl)
		return nullptr;
	size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	auto *clone = static_cast<struct posix_acl *>(kmemdup(acl, size, flags));
	if (clone)
		atomic_set(&clone->a_refcount, 1);
	return clone;
}

extern "C" void posix_acl_init(struct posix_acl *acl, int count)
{
	atomic_set(&acl->a_refcount, 1);
	acl->a_count = static_cast<unsigned int>(count);
}

extern "C" struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
	size_t size = sizeof(struct posix_acl) + static_cast<size_t>(count) * sizeof(struct posix_acl_entry);
	auto *acl = static_cast<struct posix_acl *>(kmalloc(size, flags));
	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

// Freed after a grace period: lock-free path walks may still read it.
extern "C" void posix_acl_release(struct posix_acl *acl)
{
	if (acl && atomic_dec_and_test(&acl->a_refcount))
		kfree_rcu(acl, a_rcu);
}

extern "C" struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);
	if (!acl)
		return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
	acl->a_entries[0].e_tag = ACL_USER_OBJ;
	acl->a_entries[0].e_perm = static_cast<unsigned short>((mode & S_IRWXU) >> 6);
	acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
	acl->a_entries[1].e_perm = static_cast<unsigned short>((mode & S_IRWXG) >> 3);
	acl->a_entries[2].e_tag = ACL_OTHER;
	acl->a_entries[2].e_perm = static_cast<unsigned short>(mode & S_IRWXO);
	for (int i = 0; i < 3; i++)
		acl->a_entries[i].e_uid = INVALID_UID;
	return acl;
}

extern "C" int posix_acl_valid(const struct posix_acl *acl)
{
	return posix_acl_rules::valid(acl->a_entries, acl->a_count);
}

extern "C" int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	if (!acl)
		return 0;
	unsigned int mode = mode_p ? *mode_p : 0;
	int ret = posix_acl_rules::equiv_mode(acl->a_entries, acl->a_count, &mode);
	if (ret >= 0 && mode_p)
		*mode_p = static_cast<umode_t>(mode);
	return ret;
}

extern "C" int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
	struct Who {
		struct inode *inode;
		bool is_owner() const { return uid_eq(inode->i_uid, current_fsuid()); }
		bool is_user(kuid_t uid) const { return uid_eq(uid, current_fsuid()); }
		bool in_group(kgid_t gid) const { return in_group_p(gid); }
		bool in_owning_group() const { return in_group_p(inode->i_gid); }
	} who{inode};
	return posix_acl_rules::permission(acl->a_entries, acl->a_count, who, want);
}

// ---- The cache -----------------------------------------------------------------

extern "C" struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl = READ_ONCE(*p);
	if (acl) {
		SpinLockGuard guard(inode->i_lock);
		acl = *p;
		if (acl != ACL_NOT_CACHED)
			acl = posix_acl_dup(acl);
	}
	return acl;
}

extern "C" struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	return rcu_dereference(*acl_by_type(inode, type));
}

extern "C" void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *old;
	{
		SpinLockGuard guard(inode->i_lock);
		old = *p;
		rcu_assign_pointer(*p, posix_acl_dup(acl));
	}
	if (is_real_acl(old))
		posix_acl_release(old);
}

extern "C" void forget_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *old;
	{
		SpinLockGuard guard(inode->i_lock);
		old = *p;
		*p = ACL_NOT_CACHED;
	}
	if (is_real_acl(old))
		posix_acl_release(old);
}

extern "C" void forget_all_cached_acls(struct inode *inode)
{
	forget_cached_acl(inode, ACL_TYPE_ACCESS);
	forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

extern "C" struct posix_acl *get_acl(struct inode *inode, int type)
{
	struct posix_acl *acl = get_cached_acl(inode, type);
	if (acl != ACL_NOT_CACHED)
		return acl;
	if (!is_posixacl(inode))
		return nullptr;
	// A file system without the operation keeps its lists only here.
	if (!inode->i_op->get_acl) {
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	return inode->i_op->get_acl(inode, type);
}

// ---- Create and chmod ----------------------------------------------------------

extern "C" int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
				struct posix_acl **acl)
{
	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !is_posixacl(dir))
		return 0;
	struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
	if (IS_ERR(p)) {
		if (p == ERR_PTR(-EOPNOTSUPP))
			p = nullptr;
		else
			return static_cast<int>(PTR_ERR(p));
	}
	if (!p) {
		*mode = static_cast<umode_t>(*mode & ~current_umask());
		return 0;
	}
	struct posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	unsigned int m = *mode;
	int ret = posix_acl_rules::create_masq(clone->a_entries, clone->a_count, &m);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return -ENOMEM;
	}
	*mode = static_cast<umode_t>(m);
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	if (S_ISDIR(*mode))
		*default_acl = p;
	else
		posix_acl_release(p);
	return 0;
}

// *acl is replaced by a private copy limited by *mode_p, and *mode_p by
// the list; the reference passed in is dropped whatever happens, and *acl
// is none after a failure. The masking's result: 1 when the list says more
// than the mode, 0 when not, or an error.
extern "C" int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;
	if (clone) {
		unsigned int m = *mode_p;
		err = posix_acl_rules::create_masq(clone->a_entries, clone->a_count, &m);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		} else {
			*mode_p = static_cast<umode_t>(m);
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

// *acl is replaced by a private copy rewritten for mode; the reference
// passed in is dropped whatever happens, and *acl is none after a failure.
extern "C" int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;
	if (clone) {
		err = posix_acl_rules::chmod_masq(clone->a_entries, clone->a_count, mode);
		if (err) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

extern "C" int posix_acl_chmod(struct inode *inode, umode_t mode)
{
	if (!is_posixacl(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR_OR_NULL(acl)) {
		if (acl == ERR_PTR(-EOPNOTSUPP))
			return 0;
		return static_cast<int>(PTR_ERR(acl));
	}
	int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(inode, acl, ACL_TYPE_ACCESS);
	posix_acl_release(acl);
	return ret;
}

// ---- The extended-attribute form ------------------------------------------------

extern "C" struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
	if (!value)
		return nullptr;
	if (size < sizeof(posix_acl_xattr_header))
		return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
	posix_acl_xattr_header header;
	memcpy(&header, value, sizeof(header));
	if (header.a_version != POSIX_ACL_XATTR_VERSION)
		return static_cast<struct posix_acl *>(ERR_PTR(-EOPNOTSUPP));
	long count = posix_acl_xattr_count(size);
	if (count < 0)
		return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
	if (count == 0)
		return nullptr;
	struct posix_acl *acl = posix_acl_alloc(static_cast<int>(count), GFP_NOFS);
	if (!acl)
		return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
	const char *at = static_cast<const char *>(value) + sizeof(header);
	for (long i = 0; i < count; i++, at += sizeof(posix_acl_xattr_entry)) {
		posix_acl_xattr_entry entry;
		memcpy(&entry, at, sizeof(entry));
		struct posix_acl_entry &acl_e = acl->a_entries[i];
		acl_e.e_tag = static_cast<short>(entry.e_tag);
		acl_e.e_perm = entry.e_perm;
		switch (acl_e.e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			acl_e.e_uid = INVALID_UID;
			break;
		case ACL_USER:
			acl_e.e_uid = make_kuid(user_ns, entry.e_id);
			if (!uid_valid(acl_e.e_uid))
				goto fail;
			break;
		case ACL_GROUP:
			acl_e.e_gid = make_kgid(user_ns, entry.e_id);
			if (!gid_valid(acl_e.e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
}

extern "C" int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
				  size_t size)
{
	size_t real_size = posix_acl_xattr_size(acl->a_count);
	if (!buffer)
		return static_cast<int>(real_size);
	if (real_size > size)
		return -ERANGE;
	posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
	memcpy(buffer, &header, sizeof(header));
	char *at = static_cast<char *>(buffer) + sizeof(header);
	for (unsigned int i = 0; i < acl->a_count; i++, at += sizeof(posix_acl_xattr_entry)) {
		const struct posix_acl_entry &acl_e = acl->a_entries[i];
		posix_acl_xattr_entry entry{static_cast<u16>(acl_e.e_tag), acl_e.e_perm, ACL_UNDEFINED_ID};
		if (acl_e.e_tag == ACL_USER)
			entry.e_id = from_kuid(user_ns, acl_e.e_uid);
		else if (acl_e.e_tag == ACL_GROUP)
			entry.e_id = from_kgid(user_ns, acl_e.e_gid);
		memcpy(at, &entry, sizeof(entry));
	}
	return static_cast<int>(real_size);
}

namespace {
// Named ids of a well-formed value move between the caller's user
// namespace and the initial one; malformed values stay as they are.
template <bool FromUser>
void posix_acl_fix_xattr_userns(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();
	if (user_ns == &init_user_ns || !value || size < sizeof(posix_acl_xattr_header))
		return;
	posix_acl_xattr_header header;
	memcpy(&header, value, sizeof(header));
	long count = posix_acl_xattr_count(size);
	if (header.a_version != POSIX_ACL_XATTR_VERSION || count <= 0)
		return;
	struct user_namespace *from = FromUser ? user_ns : &init_user_ns;
	struct user_namespace *to = FromUser ? &init_user_ns : user_ns;
	char *at = static_cast<char *>(value) + sizeof(header);
	for (long i = 0; i < count; i++, at += sizeof(posix_acl_xattr_entry)) {
		posix_acl_xattr_entry entry;
		memcpy(&entry, at, sizeof(entry));
		if (entry.e_tag == static_cast<u16>(ACL_USER))
			entry.e_id = from_kuid(to, make_kuid(from, entry.e_id));
		else if (entry.e_tag == static_cast<u16>(ACL_GROUP))
			entry.e_id = from_kgid(to, make_kgid(from, entry.e_id));
		else
			continue;
		memcpy(at, &entry, sizeof(entry));
	}
}
} // namespace

extern "C" void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
	posix_acl_fix_xattr_userns<true>(value, size);
}

extern "C" void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
	posix_acl_fix_xattr_userns<false>(value, size);
}

// ---- The two attribute handlers ------------------------------------------------

namespace {
size_t posix_acl_xattr_list(struct dentry *dentry, char *list, size_t list_size, const char *, size_t,
			    int type)
{
	// No list can be kept here: no name to add. The callers add up these
	// lengths, so a refusal must count as none rather than as an error.
	if (!is_posixacl(dentry->d_inode) || S_ISLNK(dentry->d_inode->i_mode))
		return 0;
	const char *xname = type == ACL_TYPE_ACCESS ? XATTR_NAME_POSIX_ACL_ACCESS : XATTR_NAME_POSIX_ACL_DEFAULT;
	size_t size = strlen(xname) + 1;
	if (list && size <= list_size)
		memcpy(list, xname, size);
	return size;
}

int posix_acl_xattr_get(struct dentry *dentry, const char *name, void *value, size_t size, int type)
{
	if (strcmp(name, "") != 0)
		return -EINVAL;
	struct inode *inode = dentry->d_inode;
	if (!is_posixacl(inode) || S_ISLNK(inode->i_mode))
		return -EOPNOTSUPP;
	struct posix_acl *acl = get_acl(inode, type);
	if (IS_ERR(acl))
		return static_cast<int>(PTR_ERR(acl));
	if (!acl)
		return -ENODATA;
	int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
	posix_acl_release(acl);
	return error;
}

int posix_acl_xattr_set(struct dentry *dentry, const char *name, const void *value, size_t size, int,
			int type)
{
	if (strcmp(name, "") != 0)
		return -EINVAL;
	struct inode *inode = dentry->d_inode;
	if (!is_posixacl(inode) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return value ? -EACCES : 0;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	struct posix_acl *acl = nullptr;
	if (value) {
		acl = posix_acl_from_xattr(&init_user_ns, value, size);
		if (IS_ERR(acl))
			return static_cast<int>(PTR_ERR(acl));
		if (acl) {
			int ret = posix_acl_valid(acl);
			if (ret) {
				posix_acl_release(acl);
				return ret;
			}
		}
	}
	int ret = inode->i_op->set_acl(inode, acl, type);
	posix_acl_release(acl);
	return ret;
}
} // namespace

extern "C" {
const struct xattr_handler posix_acl_access_xattr_handler = {
	.prefix = XATTR_NAME_POSIX_ACL_ACCESS,
	.flags = ACL_TYPE_ACCESS,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};

const struct xattr_handler posix_acl_default_xattr_handler = {
	.prefix = XATTR_NAME_POSIX_ACL_DEFAULT,
	.flags = ACL_TYPE_DEFAULT,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};
}

// ---- In-memory file systems ----------------------------------------------------

// An access list that says no more than a mode is kept as the mode alone.
// A list whose mode cannot be worked out is refused with its error, and
// the inode is left as it was: reporting success would tell the caller a
// list is in force that was never stored.
extern "C" int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
	if (type == ACL_TYPE_ACCESS) {
		int error = posix_acl_equiv_mode(acl, &inode->i_mode);
		if (error < 0)
			return error;
		if (error == 0)
			acl = nullptr;
	}
	inode->i_ctime = current_fs_time(inode->i_sb);
	set_cached_acl(inode, type, acl);
	return 0;
}

extern "C" int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
	if (error)
		return error;
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}
