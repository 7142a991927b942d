// kernfs symbolic links: a node holding a counted reference to its target,
// read as the target's path relative to the link's directory.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/slab.h>

#include <uapi/varno/stat.h>

#include "kernfs-internal.h"

extern "C" int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path,
				      size_t pathlen);

extern "C" struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
						  struct kernfs_node *target)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, KERNFS_LINK);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	int error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return static_cast<struct kernfs_node *>(ERR_PTR(error));
}

static void *kernfs_iop_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	int error = -ENOMEM;
	if (page) {
		struct kernfs_node *kn = kernfs_dentry_node(dentry);
		MutexGuard guard(kernfs_mutex);
		error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, page, PAGE_SIZE);
	}
	if (error) {
		kfree(page);
		nd_set_link(nd, static_cast<char *>(ERR_PTR(error)));
	} else {
		nd_set_link(nd, page);
	}
	return nullptr;
}

static void kernfs_iop_put_link(struct dentry *, struct nameidata *nd, void *)
{
	char *page = nd_get_link(nd);
	if (!IS_ERR(page))
		kfree(page);
}

extern "C" constinit const struct inode_operations kernfs_symlink_iops = kernfs_node_iops({
	.follow_link = kernfs_iop_follow_link,
	.readlink = generic_readlink,
	.put_link = kernfs_iop_put_link,
});
