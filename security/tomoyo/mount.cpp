// TOMOYO mount checks: the request names the device, the directory, a
// type word (the file-system type, or a "--" word for remounts, binds,
// moves and propagation changes) and the remaining flags. Unlike the other
// file checks, a mount's own errors (no such device path, an unknown
// file-system type, conflicting flags, no memory) fail it in every mode.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/slab.h>

#include "common.h"
#include "file_rules.h"

namespace rules = tomoyo_file_rules;

namespace {

// A looked-up path released when it goes.
struct HeldPath {
	struct path path = {};
	bool held = false;
	HeldPath() = default;
	HeldPath(const HeldPath &) = delete;
	HeldPath &operator=(const HeldPath &) = delete;
	~HeldPath()
	{
		if (held)
			path_put(&path);
	}
};

// A file-system type reference released when it goes.
struct HeldFsType {
	struct file_system_type *type = nullptr;
	HeldFsType() = default;
	HeldFsType(const HeldFsType &) = delete;
	HeldFsType &operator=(const HeldFsType &) = delete;
	~HeldFsType()
	{
		if (type)
			put_filesystem(type);
	}
};

int tomoyo_audit_mount_log(struct tomoyo_request_info *r)
{
	return tomoyo_supervisor(r, "file mount %s %s %s 0x%lX\n", r->param.mount.dev->name,
				 r->param.mount.dir->name, r->param.mount.type->name, r->param.mount.flags);
}

} // namespace

// The check itself, inside the caller's read section.
static int tomoyo_mount_acl(struct tomoyo_request_info *r, const char *dev_name, const struct path *dir,
		     const char *type, unsigned long flags, rules::mount_device device)
{
	struct tomoyo_obj_info obj = {};
	obj.path1 = const_cast<struct path *>(dir);
	r->obj = &obj;
	TomoyoOwnedName requested_type;
	TomoyoOwnedName requested_dir;
	TomoyoOwnedName requested_dev;
	HeldPath dev_path;
	HeldFsType fstype;
	if (!requested_type.adopt(tomoyo_encode(type)))
		return -ENOMEM;
	if (!requested_dir.adopt(tomoyo_realpath_from_path(dir)))
		return -ENOMEM;
	int need_dev = 0;
	if (device == rules::mount_device::by_type) {
		fstype.type = get_fs_type(type);
		if (!fstype.type)
			return -ENODEV;
		if (fstype.type->fs_flags & FS_REQUIRES_DEV)
			need_dev = 1;
	} else if (device == rules::mount_device::path) {
		need_dev = -1;
	}
	if (need_dev) {
		if (!dev_name || kern_path(dev_name, LOOKUP_FOLLOW, &dev_path.path))
			return -ENOENT;
		dev_path.held = true;
		obj.path2 = &dev_path.path;
		if (!requested_dev.adopt(tomoyo_realpath_from_path(&dev_path.path)))
			return -ENOENT;
	} else if (!requested_dev.adopt(tomoyo_encode(dev_name ? dev_name : "<NULL>"))) {
		return -ENOMEM;
	}
	r->param_type = TOMOYO_TYPE_MOUNT_ACL;
	r->param.mount.need_dev = need_dev;
	r->param.mount.dev = &requested_dev.info;
	r->param.mount.dir = &requested_dir.info;
	r->param.mount.type = &requested_type.info;
	r->param.mount.flags = flags;
	return tomoyo_scan_and_report(r, tomoyo_check_mount_acl, tomoyo_audit_mount_log);
}

extern "C" bool tomoyo_check_mount_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_mount_acl>(ptr);
	return tomoyo_compare_number_union(r->param.mount.flags, &acl->flags) &&
	       tomoyo_compare_name_union(r->param.mount.type, &acl->fs_type) &&
	       tomoyo_compare_name_union(r->param.mount.dir, &acl->dir_name) &&
	       (!r->param.mount.need_dev || tomoyo_compare_name_union(r->param.mount.dev, &acl->dev_name));
}

extern "C" int tomoyo_mount_permission(const char *dev_name, const struct path *path, const char *type,
				       unsigned long flags)
{
	struct tomoyo_request_info r;
	if (tomoyo_init_request_info(&r, nullptr, TOMOYO_MAC_FILE_MOUNT) == TOMOYO_CONFIG_DISABLED)
		return 0;
	const rules::mount_kind kind = rules::classify_mount(flags, -EINVAL);
	if (kind.error)
		return kind.error;
	// Without a "--" word the file-system type is the word ("<NULL>",
	// which names no type, when none was given).
	const char *word = kind.type ? kind.type : (type ? type : "<NULL>");
	TomoyoReadSection read_section;
	return tomoyo_mount_acl(&r, dev_name, path, word, kind.flags, kind.device);
}
