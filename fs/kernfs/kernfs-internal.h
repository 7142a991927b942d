// What the kernfs files share: the node cache, the locks, the super-block
// record and the operation tables each file installs.
#pragma once

#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/kernfs.h>
#include <varno/lockdep.h>
#include <varno/stat.h>
#include <varno/timekeeping.h>
#include <varno/libfs.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/xattr.h>

struct kernfs_iattrs {
	struct iattr ia_iattr;
	void *ia_secdata;
	u32 ia_secdata_len;
	struct simple_xattrs xattrs; // "trusted." attributes, in memory
};

// One per super block.
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node; // in root->supers, under kernfs_mutex
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry);

// For the _locked helpers: kernfs_mutex is held (by somebody: a mutex
// records its owner, but the check only needs it held).
static inline void kernfs_assert_mutex_held()
{
	if constexpr (lock_held_checks)
		WARN_ON_ONCE(!mutex_is_locked(&kernfs_mutex));
}

extern "C" {
extern struct kmem_cache *kernfs_node_cache;
extern spinlock_t kernfs_rename_lock;

extern struct backing_dev_info kernfs_bdi;
extern const struct address_space_operations kernfs_aops;
extern const struct super_operations kernfs_sops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_file_fops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct inode_operations kernfs_iops;

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
				    unsigned flags);
int kernfs_add_one(struct kernfs_node *kn);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buffer, size_t size);
int kernfs_iop_removexattr(struct dentry *dentry, const char *name);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
void kernfs_unmap_bin_file(struct kernfs_node *kn);
}

// The inode operations of one kind of node: its own in ops, and the
// permission, attribute and extended-attribute handlers every kind shares.
constexpr struct inode_operations kernfs_node_iops(struct inode_operations ops)
{
	ops.permission = kernfs_iop_permission;
	ops.setattr = kernfs_iop_setattr;
	ops.getattr = kernfs_iop_getattr;
	ops.setxattr = kernfs_iop_setxattr;
	ops.getxattr = kernfs_iop_getxattr;
	ops.listxattr = kernfs_iop_listxattr;
	ops.removexattr = kernfs_iop_removexattr;
	return ops;
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	return static_cast<struct kernfs_node *>(dentry->d_fsdata);
}
