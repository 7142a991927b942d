// The sysfs hierarchy and its file-system type: one kernfs hierarchy,
// mounted per network-namespace tag.
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mount.h>

#include "sysfs.h"

namespace {
constexpr unsigned long SYSFS_MAGIC = 0x62656572;
struct kernfs_root *sysfs_root;
} // namespace

extern "C" {
struct kernfs_node *sysfs_root_kn = nullptr;
}

static struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *, void *)
{
	if (!(flags & MS_KERNMOUNT)) {
		if (!capable(CAP_SYS_ADMIN) && !fs_fully_visible(fs_type))
			return static_cast<struct dentry *>(ERR_PTR(-EPERM));
		if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
			return static_cast<struct dentry *>(ERR_PTR(-EPERM));
	}
	void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	bool new_sb = false;
	struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
	// A new super block keeps the tag's reference.
	if (IS_ERR(root) || !new_sb)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
	return root;
}

static void sysfs_kill_sb(struct super_block *sb)
{
	void *ns = const_cast<void *>(kernfs_super_ns(sb));
	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = sysfs_mount,
	.kill_sb = sysfs_kill_sb,
};

extern "C" int __init sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return static_cast<int>(PTR_ERR(sysfs_root));
	sysfs_root_kn = sysfs_root->kn;
	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}
