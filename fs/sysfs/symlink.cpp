// Links between kobjects' directories.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>

#include "sysfs.h"

namespace {

int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name, bool warn)
{
	BUG_ON(!name || !parent);
	struct kernfs_node *target;
	{
		// The target's directory may be going away meanwhile.
		SpinLockGuard guard(sysfs_symlink_target_lock);
		target = target_kobj->sd;
		kernfs_get(target);
	}
	if (!target)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

extern "C" int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

extern "C" int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}
EXPORT_SYMBOL_GPL(sysfs_create_link);

extern "C" int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

extern "C" void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	{
		SpinLockGuard guard(sysfs_symlink_target_lock);
		if (targ->sd && kobj->sd && kernfs_ns_enabled(kobj->sd))
			ns = targ->sd->ns;
	}
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

extern "C" void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	kernfs_remove_by_name(parent, name);
}
EXPORT_SYMBOL_GPL(sysfs_remove_link);

extern "C" int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old_name,
				    const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	const void *old_ns = nullptr;
	if (targ->sd && kernfs_ns_enabled(parent))
		old_ns = targ->sd->ns;
	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
	if (!kn)
		return -ENOENT;
	int result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}
