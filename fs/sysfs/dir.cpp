// Directories of kobjects.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include <uapi/varno/stat.h>

#include "sysfs.h"

extern "C" {
DEFINE_SPINLOCK(sysfs_symlink_target_lock);
}

extern "C" void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	char *path = buf ? kernfs_path(parent, buf, 4096) : nullptr;
	WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", path ? path : "", name);
	kfree(buf);
}

extern "C" int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	BUG_ON(!kobj);
	struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
	if (!parent)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IFDIR | 0755, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return static_cast<int>(PTR_ERR(kn));
	}
	kobj->sd = kn;
	return 0;
}

extern "C" void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn;
	{
		// Link makers read sd of kobjects they do not own.
		SpinLockGuard guard(sysfs_symlink_target_lock);
		kn = kobj->sd;
		kobj->sd = nullptr;
	}
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

extern "C" int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
	int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

extern "C" int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	struct kernfs_node *new_parent =
		new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}
