// Attribute groups: sets of files made, updated and removed together,
// in a subdirectory when the group is named.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>

#include <varno/stat.h>
#include <uapi/varno/stat.h>

#include "sysfs.h"

namespace {

void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

int create_files(struct kernfs_node *parent, struct kobject *kobj, const struct attribute_group *grp, bool update)
{
	int error = 0;
	if (grp->attrs) {
		int i = 0;
		for (struct attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
			u16 mode = (*attr)->mode;
			// Recreated on update, so that a changed visibility shows.
			if (update)
				kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				const u16 visible = grp->is_visible(kobj, *attr, i);
				if (!visible)
					continue;
				mode = static_cast<u16>(mode | visible);
			}
			error = sysfs_add_file_mode_ns(parent, *attr, false, static_cast<u16>(mode & ~S_IFMT), nullptr);
		}
	}
	if (!error && grp->bin_attrs) {
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr && !error; bin_attr++) {
			if (update)
				kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
			error = sysfs_add_file_mode_ns(parent, &(*bin_attr)->attr, true, (*bin_attr)->attr.mode, nullptr);
		}
	}
	if (error)
		remove_files(parent, grp);
	return error;
}

int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
	BUG_ON(!kobj || (!update && !kobj->sd));
	if (update && !kobj->sd)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs) {
		WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
		     grp->name ? grp->name : "");
		return -EINVAL;
	}
	struct kernfs_node *kn;
	if (grp->name) {
		kn = kernfs_create_dir(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj);
		if (IS_ERR(kn)) {
			if (PTR_ERR(kn) == -EEXIST)
				sysfs_warn_dup(kobj->sd, grp->name);
			return static_cast<int>(PTR_ERR(kn));
		}
	} else {
		kn = kobj->sd;
	}
	kernfs_get(kn);
	int error = create_files(kn, kobj, grp, update);
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	return error;
}

} // namespace

extern "C" int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, false, grp);
}
EXPORT_SYMBOL_GPL(sysfs_create_group);

extern "C" int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int error = sysfs_create_group(kobj, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(sysfs_create_groups);

extern "C" int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, true, grp);
}
EXPORT_SYMBOL_GPL(sysfs_update_group);

extern "C" void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;
	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			WARN(!kn, KERN_WARNING "sysfs group %p not found for kobject '%s'\n", grp, kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		kernfs_get(kn);
	}
	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}
EXPORT_SYMBOL_GPL(sysfs_remove_group);

extern "C" void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}
EXPORT_SYMBOL_GPL(sysfs_remove_groups);

extern "C" int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return -ENOENT;
	int error = 0;
	int i = 0;
	for (; grp->attrs[i] && !error; i++)
		error = sysfs_add_file(parent, grp->attrs[i], false);
	if (error)
		while (--i >= 0)
			kernfs_remove_by_name(parent, grp->attrs[i]->name);
	kernfs_put(parent);
	return error;
}

extern "C" void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (parent) {
		for (int i = 0; grp->attrs[i]; i++)
			kernfs_remove_by_name(parent, grp->attrs[i]->name);
		kernfs_put(parent);
	}
}

extern "C" int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
				       const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (!parent)
		return -ENOENT;
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

extern "C" void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}
