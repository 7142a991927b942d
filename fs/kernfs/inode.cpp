// kernfs inodes: made from nodes on demand, refreshed from the node before
// each permission check and stat, attributes set from user space kept in
// the node, and the evict that drops the inode's node reference.
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/time.h>

#include <uapi/varno/stat.h>

#include "kernfs-internal.h"

extern "C" {
// kernfs pages are never dirty in the accounting sense nor written back.
constinit struct backing_dev_info kernfs_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "kernfs",
};
static_assert(BDI_CAP_NO_ACCT_AND_WRITEBACK == 0x83);

constinit const struct address_space_operations kernfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};
}

namespace {
DEFINE_MUTEX(iattr_mutex); // the creation of kernfs_iattrs

void set_default_inode_attr(struct inode *inode, umode_t mode)
{
	inode->i_mode = mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
}

// kernfs_mutex is held.
void kernfs_refresh_inode_locked(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_assert_mutex_held();
	inode->i_mode = kn->mode;
	if (struct kernfs_iattrs *attrs = kn->iattr) {
		const struct iattr *ia = &attrs->ia_iattr;
		inode->i_uid = ia->ia_uid;
		inode->i_gid = ia->ia_gid;
		inode->i_atime = ia->ia_atime;
		inode->i_mtime = ia->ia_mtime;
		inode->i_ctime = ia->ia_ctime;
		if (attrs->ia_secdata)
			security_inode_notifysecctx(inode, attrs->ia_secdata, attrs->ia_secdata_len);
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, static_cast<unsigned int>(kn->dir.subdirs + 2));
}

void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	MutexGuard guard(kernfs_mutex);
	kernfs_refresh_inode_locked(kn, inode);
}

void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_ino = kn->ino;
	inode->i_mapping->a_ops = &kernfs_aops;
	inode->i_mapping->backing_dev_info = &kernfs_bdi;
	set_default_inode_attr(inode, kn->mode);
	kernfs_refresh_inode_locked(kn, inode);
	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_op = &kernfs_iops;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	unlock_new_inode(inode);
}

} // namespace

extern "C" struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn)
{
	MutexGuard guard(iattr_mutex);
	if (kn->iattr)
		return kn->iattr;
	auto *attrs = static_cast<struct kernfs_iattrs *>(kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL));
	if (!attrs)
		return nullptr;
	struct iattr *ia = &attrs->ia_iattr;
	ia->ia_mode = kn->mode;
	ia->ia_uid = GLOBAL_ROOT_UID;
	ia->ia_gid = GLOBAL_ROOT_GID;
	ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
	simple_xattrs_init(&attrs->xattrs);
	kn->iattr = attrs;
	return attrs;
}

extern "C" int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;
	struct iattr *ia = &attrs->ia_iattr;
	const unsigned int valid = iattr->ia_valid;
	if (valid & ATTR_UID)
		ia->ia_uid = iattr->ia_uid;
	if (valid & ATTR_GID)
		ia->ia_gid = iattr->ia_gid;
	if (valid & ATTR_ATIME)
		ia->ia_atime = iattr->ia_atime;
	if (valid & ATTR_MTIME)
		ia->ia_mtime = iattr->ia_mtime;
	if (valid & ATTR_CTIME)
		ia->ia_ctime = iattr->ia_ctime;
	if (valid & ATTR_MODE) {
		ia->ia_mode = iattr->ia_mode;
		kn->mode = iattr->ia_mode;
	}
	return 0;
}

extern "C" int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	MutexGuard guard(kernfs_mutex);
	return __kernfs_setattr(kn, iattr);
}

extern "C" int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	if (!kn)
		return -EINVAL;
	MutexGuard guard(kernfs_mutex);
	int error = inode_change_ok(inode, iattr);
	if (error)
		return error;
	error = __kernfs_setattr(kn, iattr);
	if (error)
		return error;
	setattr_copy(inode, iattr);
	return 0;
}

extern "C" int kernfs_iop_permission(struct inode *inode, int mask)
{
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	kernfs_refresh_inode(static_cast<struct kernfs_node *>(inode->i_private), inode);
	return generic_permission(inode, mask);
}

extern "C" int kernfs_iop_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	kernfs_refresh_inode(static_cast<struct kernfs_node *>(inode->i_private), inode);
	generic_fillattr(inode, stat);
	return 0;
}

// Extended attributes: "security." ones are the security module's label,
// kept as the context it gives back; "trusted." ones live in memory; no
// others exist.
extern "C" int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				   int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	if (!kn)
		return -EINVAL;
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;
	constexpr size_t security_len = XATTR_SECURITY_PREFIX_LEN;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, security_len)) {
		struct inode *inode = dentry->d_inode;
		if (int err = security_inode_setsecurity(inode, name + security_len, value, size, flags))
			return err;
		void *secdata;
		u32 secdata_len = 0;
		if (int err = security_inode_getsecctx(inode, &secdata, &secdata_len))
			return err;
		MutexGuard guard(kernfs_mutex);
		void *old = attrs->ia_secdata;
		const u32 old_len = attrs->ia_secdata_len;
		attrs->ia_secdata = secdata;
		attrs->ia_secdata_len = secdata_len;
		if (old)
			security_release_secctx(static_cast<char *>(old), old_len);
		return 0;
	}
	if (!strncmp(name, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1))
		return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
	return -EINVAL;
}

extern "C" ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_iattrs *attrs = kn ? kernfs_iattrs(kn) : nullptr;
	if (!attrs)
		return kn ? -ENOMEM : -EINVAL;
	return simple_xattr_get(&attrs->xattrs, name, buffer, size);
}

extern "C" ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_iattrs *attrs = kn ? kernfs_iattrs(kn) : nullptr;
	if (!attrs)
		return kn ? -ENOMEM : -EINVAL;
	return simple_xattr_list(&attrs->xattrs, buffer, size);
}

extern "C" int kernfs_iop_removexattr(struct dentry *dentry, const char *name)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_iattrs *attrs = kn ? kernfs_iattrs(kn) : nullptr;
	if (!attrs)
		return kn ? -ENOMEM : -EINVAL;
	return simple_xattr_remove(&attrs->xattrs, name);
}

extern "C" constinit const struct inode_operations kernfs_iops = kernfs_node_iops({});

// kernfs_mutex is held.
extern "C" struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	kernfs_assert_mutex_held();
	struct inode *inode = iget_locked(sb, kn->ino);
	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

extern "C" void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	kernfs_put(kn);
}
