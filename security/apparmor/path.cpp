// AppArmor path names: the name of an object as the task's mount
// namespace (or, when asked, its root) shows it, with the naming rules of
// path_rules.h for deleted, disconnected and directory objects.
#include "path.h"

#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/nsproxy.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include "../../fs/mount.h"
#include "apparmor.h"

namespace {

using namespace aa_path_rules;

// Whether the mount belongs to the current task's mount namespace.
bool our_mnt(struct vfsmount *mnt)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && real_mount(mnt)->mnt_ns == ns->mnt_ns;
}

// Builds the name of `path` at the end of buf[0, buflen). Sets *name even
// on error: the partial name, or the buffer start when nothing was built.
int d_namespace_path(const struct path *path, char *buf, int buflen, const char **name, int flags)
{
	*name = buf;
	if (path->mnt->mnt_flags & MNT_INTERNAL) {
		// Not mounted anywhere: the name within its own file system.
		char *res = dentry_path(path->dentry, buf, buflen);
		if (IS_ERR(res))
			return static_cast<int>(PTR_ERR(res));
		*name = res;
		if (needs_proc_prefix(path->dentry->d_sb->s_magic, res) && !add_proc_prefix(buf, name))
			return -ENAMETOOLONG;
		return 0;
	}

	char *res;
	if (flags & PATH_CHROOT_REL) {
		struct path root;
		get_fs_root(current->fs, &root);
		res = __d_path(path, &root, buf, buflen);
		path_put(&root);
	} else {
		res = d_absolute_path(path, buf, buflen);
	}
	bool connected = our_mnt(path->mnt);
	if (res == ERR_PTR(-ENAMETOOLONG))
		return -ENAMETOOLONG;
	if (IS_ERR_OR_NULL(res)) {
		// Outside the root or not reachable: the raw name, disconnected.
		connected = false;
		res = dentry_path_raw(path->dentry, buf, buflen);
		if (IS_ERR(res))
			return static_cast<int>(PTR_ERR(res));
	}
	*name = res;

	if (d_unlinked(path->dentry) && path->dentry->d_inode && !(flags & PATH_MEDIATE_DELETED))
		return -ENOENT;

	if (!connected && !disconnected_allowed(flags, our_mnt(path->mnt))) {
		*name = strip_leading_slash(res);
		return -EACCES;
	}
	return 0;
}

// One attempt with a buffer of `size` bytes.
int get_name_to_buffer(const struct path *path, int flags, char *buf, int size, const char **name,
		       const char **info)
{
	// Room for the trailing "/" of a directory.
	int adjust = (flags & PATH_IS_DIR) ? 1 : 0;
	int error = d_namespace_path(path, buf, size - adjust, name, flags);
	if (!error && (flags & PATH_IS_DIR))
		append_dir_slash(*name, buf + size - 2);
	if (info && error) {
		if (error == -ENOENT)
			*info = INFO_DELETED;
		else if (error == -EACCES)
			*info = INFO_DISCONNECTED;
		else
			*info = error_info(error);
	}
	return error;
}

} // namespace

extern "C" int aa_path_name(const struct path *path, int flags, char **buffer, const char **name, const char **info)
{
	*buffer = nullptr;
	*name = nullptr;
	unsigned int size = FIRST_BUFFER_SIZE;
	for (;;) {
		char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		// A failed build may name the buffer start: keep it a string.
		buf[0] = '\0';
		const char *str = nullptr;
		int error = get_name_to_buffer(path, flags, buf, static_cast<int>(size), &str, info);
		if (error != -ENAMETOOLONG) {
			*buffer = buf;
			*name = str;
			return error;
		}
		kfree(buf);
		size = next_buffer_size(size, aa_param_path_max);
		if (!size) {
			if (info)
				*info = INFO_TOO_LONG;
			return -ENAMETOOLONG;
		}
		if (info)
			*info = nullptr;
	}
}
