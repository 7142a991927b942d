// TOMOYO file checks: opening, creating, removing, renaming, linking,
// changing attributes, device nodes, ioctl, chroot, unmount and
// pivot_root, each decided by the domain's ACL entries of its kind and
// reported to the supervisor as a policy-shaped line. In every mode but
// enforcing a refusal is only logged or learned and the check answers 0.
#include <uapi/varno/fcntl.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>

#include "common.h"
#include "file_rules.h"

namespace rules = tomoyo_file_rules;

namespace {

// The refusal of a non-enforcing mode is only logged or learned.
int result_in_mode(int error, u8 mode)
{
	return mode == TOMOYO_CONFIG_ENFORCING ? error : 0;
}

int tomoyo_audit_path_log(struct tomoyo_request_info *r)
{
	return tomoyo_supervisor(r, "file %s %s\n", tomoyo_path_keyword[r->param.path.operation],
				 r->param.path.filename->name);
}

int tomoyo_audit_path2_log(struct tomoyo_request_info *r)
{
	return tomoyo_supervisor(r, "file %s %s %s\n",
				 tomoyo_mac_keywords[tomoyo_pp2mac[r->param.path2.operation]],
				 r->param.path2.filename1->name, r->param.path2.filename2->name);
}

int tomoyo_audit_mkdev_log(struct tomoyo_request_info *r)
{
	return tomoyo_supervisor(r, "file %s %s 0%o %u %u\n",
				 tomoyo_mac_keywords[tomoyo_pnnn2mac[r->param.mkdev.operation]],
				 r->param.mkdev.filename->name, r->param.mkdev.mode, r->param.mkdev.major,
				 r->param.mkdev.minor);
}

int tomoyo_audit_path_number_log(struct tomoyo_request_info *r)
{
	const u8 type = r->param.path_number.operation;
	char buffer[64];
	tomoyo_print_ulong(buffer, sizeof(buffer), r->param.path_number.number, rules::number_radix(type));
	return tomoyo_supervisor(r, "file %s %s %s\n", tomoyo_mac_keywords[tomoyo_pn2mac[type]],
				 r->param.path_number.filename->name, buffer);
}

} // namespace

extern "C" bool tomoyo_check_path_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_path_acl>(ptr);
	if (!(acl->perm & (1U << r->param.path.operation)))
		return false;
	const struct tomoyo_path_info *matched = tomoyo_compare_name_union(r->param.path.filename, &acl->name);
	// Kept from the last entry whose bit and name matched, so that an
	// execution whose condition failed still names its pattern.
	if (matched)
		r->param.path.matched_path = matched;
	return matched != nullptr;
}

extern "C" bool tomoyo_check_path_number_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_path_number_acl>(ptr);
	return (acl->perm & (1U << r->param.path_number.operation)) &&
	       tomoyo_compare_number_union(r->param.path_number.number, &acl->number) &&
	       tomoyo_compare_name_union(r->param.path_number.filename, &acl->name);
}

extern "C" bool tomoyo_check_path2_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_path2_acl>(ptr);
	return (acl->perm & (1U << r->param.path2.operation)) &&
	       tomoyo_compare_name_union(r->param.path2.filename1, &acl->name1) &&
	       tomoyo_compare_name_union(r->param.path2.filename2, &acl->name2);
}

extern "C" bool tomoyo_check_mkdev_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_mkdev_acl>(ptr);
	return (acl->perm & (1U << r->param.mkdev.operation)) &&
	       tomoyo_compare_number_union(r->param.mkdev.mode, &acl->mode) &&
	       tomoyo_compare_number_union(r->param.mkdev.major, &acl->major) &&
	       tomoyo_compare_number_union(r->param.mkdev.minor, &acl->minor) &&
	       tomoyo_compare_name_union(r->param.mkdev.filename, &acl->name);
}

extern "C" int tomoyo_path_permission(struct tomoyo_request_info *r, u8 operation,
				      const struct tomoyo_path_info *filename)
{
	r->type = tomoyo_p2mac[operation];
	r->mode = tomoyo_get_mode(r->domain->ns, r->profile, r->type);
	if (r->mode == TOMOYO_CONFIG_DISABLED)
		return 0;
	r->param_type = TOMOYO_TYPE_PATH_ACL;
	r->param.path.filename = filename;
	r->param.path.operation = operation;
	return tomoyo_scan_and_report(r, tomoyo_check_path_acl, tomoyo_audit_path_log);
}

extern "C" int tomoyo_check_open_permission(struct tomoyo_domain_info *domain, const struct path *path,
					    const int flag)
{
	const rules::open_checks want = rules::open_checks_for(static_cast<unsigned int>(flag), O_APPEND);
	if (!want.read && !want.write)
		return 0;
	struct tomoyo_request_info r;
	struct tomoyo_obj_info obj = {};
	obj.path1 = const_cast<struct path *>(path);
	TomoyoOwnedName name;
	int error = 0;
	TomoyoReadSection read_section;
	if (tomoyo_init_request_info(&r, domain, TOMOYO_MAC_FILE_OPEN) == TOMOYO_CONFIG_DISABLED)
		return 0;
	if (!name.convert(path))
		return result_in_mode(-ENOMEM, r.mode);
	r.obj = &obj;
	if (want.read)
		error = tomoyo_path_permission(&r, TOMOYO_TYPE_READ, &name.info);
	if (!error && want.write)
		error = tomoyo_path_permission(&r, want.append ? TOMOYO_TYPE_APPEND : TOMOYO_TYPE_WRITE, &name.info);
	return result_in_mode(error, r.mode);
}

extern "C" int tomoyo_path_perm(const u8 operation, const struct path *path, const char *target)
{
	struct tomoyo_request_info r;
	struct tomoyo_obj_info obj = {};
	obj.path1 = const_cast<struct path *>(path);
	TomoyoOwnedName name;
	TomoyoOwnedName symlink_target;
	TomoyoReadSection read_section;
	if (tomoyo_init_request_info(&r, nullptr, tomoyo_p2mac[operation]) == TOMOYO_CONFIG_DISABLED)
		return 0;
	if (!name.convert(path))
		return result_in_mode(-ENOMEM, r.mode);
	r.obj = &obj;
	switch (operation) {
	case TOMOYO_TYPE_RMDIR:
	case TOMOYO_TYPE_CHROOT:
		tomoyo_add_slash(&name.info);
		break;
	case TOMOYO_TYPE_SYMLINK:
		if (!symlink_target.encode(target))
			return result_in_mode(-ENOMEM, r.mode);
		obj.symlink_target = &symlink_target.info;
		break;
	default:
		break;
	}
	return result_in_mode(tomoyo_path_permission(&r, operation, &name.info), r.mode);
}

extern "C" int tomoyo_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode,
				 unsigned int dev)
{
	struct tomoyo_request_info r;
	struct tomoyo_obj_info obj = {};
	obj.path1 = const_cast<struct path *>(path);
	TomoyoOwnedName name;
	TomoyoReadSection read_section;
	if (tomoyo_init_request_info(&r, nullptr, tomoyo_pnnn2mac[operation]) == TOMOYO_CONFIG_DISABLED)
		return 0;
	if (!name.convert(path))
		return result_in_mode(-ENOMEM, r.mode);
	r.obj = &obj;
	r.param_type = TOMOYO_TYPE_MKDEV_ACL;
	r.param.mkdev.filename = &name.info;
	r.param.mkdev.operation = operation;
	r.param.mkdev.mode = mode;
	r.param.mkdev.major = rules::dev_major(dev);
	r.param.mkdev.minor = rules::dev_minor(dev);
	return result_in_mode(tomoyo_scan_and_report(&r, tomoyo_check_mkdev_acl, tomoyo_audit_mkdev_log), r.mode);
}

extern "C" int tomoyo_path2_perm(const u8 operation, const struct path *path1, const struct path *path2)
{
	struct tomoyo_request_info r;
	struct tomoyo_obj_info obj = {};
	obj.path1 = const_cast<struct path *>(path1);
	obj.path2 = const_cast<struct path *>(path2);
	TomoyoOwnedName name1;
	TomoyoOwnedName name2;
	TomoyoReadSection read_section;
	if (tomoyo_init_request_info(&r, nullptr, tomoyo_pp2mac[operation]) == TOMOYO_CONFIG_DISABLED)
		return 0;
	if (!name1.convert(path1) || !name2.convert(path2))
		return result_in_mode(-ENOMEM, r.mode);
	const struct dentry *first = path1->dentry;
	const bool first_is_dir = first->d_inode && S_ISDIR(first->d_inode->i_mode);
	if (operation == TOMOYO_TYPE_PIVOT_ROOT || first_is_dir) {
		tomoyo_add_slash(&name1.info);
		tomoyo_add_slash(&name2.info);
	}
	r.obj = &obj;
	r.param_type = TOMOYO_TYPE_PATH2_ACL;
	r.param.path2.operation = operation;
	r.param.path2.filename1 = &name1.info;
	r.param.path2.filename2 = &name2.info;
	return result_in_mode(tomoyo_scan_and_report(&r, tomoyo_check_path2_acl, tomoyo_audit_path2_log), r.mode);
}

extern "C" int tomoyo_path_number_perm(const u8 type, const struct path *path, unsigned long number)
{
	struct tomoyo_request_info r;
	struct tomoyo_obj_info obj = {};
	obj.path1 = const_cast<struct path *>(path);
	TomoyoOwnedName name;
	TomoyoReadSection read_section;
	if (tomoyo_init_request_info(&r, nullptr, tomoyo_pn2mac[type]) == TOMOYO_CONFIG_DISABLED ||
	    !path->dentry)
		return 0;
	if (!name.convert(path))
		return result_in_mode(-ENOMEM, r.mode);
	if (type == TOMOYO_TYPE_MKDIR)
		tomoyo_add_slash(&name.info);
	r.obj = &obj;
	r.param_type = TOMOYO_TYPE_PATH_NUMBER_ACL;
	r.param.path_number.operation = type;
	r.param.path_number.filename = &name.info;
	r.param.path_number.number = number;
	return result_in_mode(tomoyo_scan_and_report(&r, tomoyo_check_path_number_acl, tomoyo_audit_path_number_log),
			      r.mode);
}
