// In-kernel test helpers: looking at a sysfs directory's entries.
#pragma once

#include <varno/kernfs.h>

// The entry `name` of dir, or null (also for a null dir). No reference is
// kept: the tree holds the node while the test looks.
inline struct kernfs_node *ktest_sysfs_child(struct kernfs_node *dir, const char *name)
{
	if (!dir)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(kn);
	return kn;
}

inline bool ktest_sysfs_has(struct kernfs_node *dir, const char *name)
{
	return ktest_sysfs_child(dir, name) != nullptr;
}
