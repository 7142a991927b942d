// kernfs super blocks, one per hierarchy and namespace tag, and the
// start-up of kernfs.
#include <varno/backing-dev.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>

#include "kernfs-internal.h"

namespace {

int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data)
{
	struct kernfs_root *root = kernfs_info(sb)->root;
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->remount_fs)
		return scops->remount_fs(root, flags, data);
	return 0;
}

int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

int kernfs_fill_super(struct super_block *sb, unsigned long magic)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = magic;
	sb->s_op = &kernfs_sops;
	sb->s_time_gran = 1;

	struct inode *inode;
	{
		MutexGuard guard(kernfs_mutex);
		inode = kernfs_get_inode(sb, info->root->kn);
	}
	if (!inode) {
		pr_debug("kernfs: could not get root inode\n");
		return -ENOMEM;
	}
	struct dentry *root = d_make_root(inode);
	if (!root) {
		pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
		return -ENOMEM;
	}
	kernfs_get(info->root->kn);
	root->d_fsdata = info->root->kn;
	sb->s_root = root;
	sb->s_d_op = &kernfs_dops;
	return 0;
}

int kernfs_test_super(struct super_block *sb, void *data)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	auto *info = static_cast<struct kernfs_super_info *>(data);
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, void *data)
{
	int error = set_anon_super(sb, data);
	if (!error)
		sb->s_fs_info = data;
	return error;
}

} // namespace

extern "C" const struct super_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = kernfs_sop_remount_fs,
	.show_options = kernfs_sop_show_options,
};

extern "C" struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

extern "C" const void *kernfs_super_ns(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

extern "C" struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
					  unsigned long magic, bool *new_sb_created, const void *ns)
{
	auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
	if (!info)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	info->root = root;
	info->ns = ns;
	INIT_LIST_HEAD(&info->node);

	struct super_block *sb = sget(fs_type, kernfs_test_super, kernfs_set_super, flags, info);
	if (IS_ERR(sb) || sb->s_fs_info != info)
		kfree(info);
	if (IS_ERR(sb))
		return ERR_CAST<struct dentry>(sb);
	if (new_sb_created)
		*new_sb_created = !sb->s_root;
	if (!sb->s_root) {
		struct kernfs_super_info *sb_info = kernfs_info(sb);
		sb_info->sb = sb;
		int error = kernfs_fill_super(sb, magic);
		if (error) {
			deactivate_locked_super(sb);
			return static_cast<struct dentry *>(ERR_PTR(error));
		}
		sb->s_flags |= MS_ACTIVE;
		MutexGuard guard(kernfs_mutex);
		list_add(&sb_info->node, &sb_info->root->supers);
	}
	return dget(sb->s_root);
}

extern "C" void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	{
		MutexGuard guard(kernfs_mutex);
		list_del(&info->node);
	}
	// The root dentry was made before the dentry operations were set: its
	// node reference is dropped here. A super block whose filling failed
	// never had a root dentry, nor that reference.
	struct kernfs_node *root_kn = sb->s_root ? info->root->kn : nullptr;
	kill_anon_super(sb);
	kfree(info);
	kernfs_put(root_kn);
}

extern "C" struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns)
{
	MutexGuard guard(kernfs_mutex);
	struct kernfs_super_info *info;
	list_for_each_entry(info, &root->supers, node) {
		if (info->ns == ns) {
			struct super_block *sb = info->sb;
			if (!atomic_inc_not_zero(&sb->s_active))
				return static_cast<struct super_block *>(ERR_PTR(-EINVAL));
			return sb;
		}
	}
	return nullptr;
}

extern "C" void __init kernfs_init(void)
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
	// Every kernfs inode's pages are accounted to it: without it no inode
	// can be made.
	if (bdi_init(&kernfs_bdi))
		panic("failed to init kernfs_bdi");
}
