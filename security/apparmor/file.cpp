// AppArmor file mediation: a request on a named object is matched against
// the profile's file DFA, the accepting state's permissions decide it, and
// every decision goes through the file audit record.
#include "file.h"

#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/lsm_audit.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>

#include <uapi/varno/stat.h>

#include "apparmor.h"
#include "audit.h"
#include "match.h"
#include "path.h"
#include "policy.h"

namespace {

using namespace aa_file_perm_rules;

// Owns the buffer aa_path_name hands back.
struct name_buffer {
	char *buf = nullptr;
	name_buffer() = default;
	name_buffer(const name_buffer &) = delete;
	name_buffer &operator=(const name_buffer &) = delete;
	~name_buffer() { kfree(buf); }
};

// " requested_mask=", " denied_mask=", the owners and the target.
void file_audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	struct apparmor_audit_data *aad = sa->apparmor_audit_data;
	kuid_t fsuid = current_fsuid();
	char str[16];
	if (aad->fs.request & AA_AUDIT_FILE_MASK) {
		perm_mask_to_str(str, aad->fs.request);
		audit_log_format(ab, " requested_mask=\"%s\"", str);
	}
	if (aad->fs.denied & AA_AUDIT_FILE_MASK) {
		perm_mask_to_str(str, aad->fs.denied);
		audit_log_format(ab, " denied_mask=\"%s\"", str);
	}
	if (aad->fs.request & AA_AUDIT_FILE_MASK) {
		audit_log_format(ab, " fsuid=%d", static_cast<int>(from_kuid(&init_user_ns, fsuid)));
		audit_log_format(ab, " ouid=%d", static_cast<int>(from_kuid(&init_user_ns, aad->fs.ouid)));
	}
	if (aad->fs.target) {
		audit_log_format(ab, " target=");
		audit_log_untrustedstring(ab, aad->fs.target);
	}
}

// An open file whose name is gone and which has no links left.
bool is_deleted(struct dentry *dentry)
{
	return d_unlinked(dentry) && dentry->d_inode && dentry->d_inode->i_nlink == 0;
}

} // namespace

extern "C" {

int aa_audit_file(struct aa_profile *profile, struct file_perms *perms, gfp_t gfp, int op, u32 request,
		  const char *name, const char *target, kuid_t ouid, const char *info, int error)
{
	struct common_audit_data sa = {};
	struct apparmor_audit_data aad = {};
	sa.type = LSM_AUDIT_DATA_NONE;
	sa.apparmor_audit_data = &aad;
	aad.op = op;
	aad.fs.request = request;
	aad.name = name;
	aad.fs.target = target;
	aad.fs.ouid = ouid;
	aad.info = info;
	aad.error = error;

	int audit_mode = aa_profile_audit_mode(profile);
	bool noquiet = audit_mode == AUDIT_NOQUIET || audit_mode == AUDIT_ALL;
	audit_choice choice = file_audit_choice(aad.fs.request, *perms, error, audit_mode == AUDIT_ALL, noquiet);
	if (choice == audit_choice::none)
		return (error && aa_profile_complain(profile)) ? 0 : error;
	int type = AUDIT_APPARMOR_AUTO;
	if (choice == audit_choice::audit)
		type = AUDIT_APPARMOR_AUDIT;
	else if (choice == audit_choice::kill)
		type = AUDIT_APPARMOR_KILL;
	aad.fs.denied = aad.fs.request & ~perms->allow;
	return aa_audit(type, profile, gfp, &sa, file_audit_cb);
}

unsigned int aa_str_perms(struct aa_dfa *dfa, unsigned int start, const char *name, struct path_cond *cond,
			  struct file_perms *perms)
{
	if (!dfa) {
		*perms = file_perms{};
		return 0;
	}
	unsigned int state = aa_dfa_match(dfa, start, name);
	bool owner = uid_eq(current_fsuid(), cond->uid);
	*perms = compute_perms(aa_dfa_accept_of(dfa, state), aa_dfa_accept2_of(dfa, state), owner);
	return state;
}

int aa_path_perm(int op, struct aa_profile *profile, const struct path *path, int flags, u32 request,
		 struct path_cond *cond)
{
	flags |= static_cast<int>(profile->path_flags) | (S_ISDIR(cond->mode) ? PATH_IS_DIR : 0);
	name_buffer buffer;
	const char *name;
	const char *info = nullptr;
	struct file_perms perms = {};
	int error = aa_path_name(path, flags, &buffer.buf, &name, &info);
	if (error) {
		if (error == -ENOENT && is_deleted(path->dentry)) {
			// An open file that was deleted: access is delegated to
			// whoever opened it.
			perms.allow = request;
			info = nullptr;
			error = 0;
		}
	} else {
		aa_str_perms(profile->file.dfa, profile->file.start, name, cond, &perms);
		if (request & ~perms.allow)
			error = -EACCES;
	}
	return aa_audit_file(profile, &perms, GFP_KERNEL, op, request, name, nullptr, cond->uid, info, error);
}

int aa_file_perm(int op, struct aa_profile *profile, struct file *file, u32 request)
{
	struct inode *inode = file_inode(file);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	return aa_path_perm(op, profile, &file->f_path, PATH_DELEGATE_DELETED, request, &cond);
}

int aa_path_link(struct aa_profile *profile, struct dentry *old_dentry, const struct path *new_dir,
		 struct dentry *new_dentry)
{
	struct path link = {new_dir->mnt, new_dentry};
	struct path target = {new_dir->mnt, old_dentry};
	struct inode *old_inode = old_dentry->d_inode;
	struct path_cond cond = {old_inode->i_uid, old_inode->i_mode};
	u32 request = AA_MAY_LINK;
	int flags = static_cast<int>(profile->path_flags);
	name_buffer link_buffer, target_buffer;
	const char *lname = nullptr, *tname = nullptr, *info = nullptr;
	struct file_perms lperms = {}, perms = {};

	auto audit = [&](int error) {
		return aa_audit_file(profile, &lperms, GFP_KERNEL, OP_LINK, request, lname, tname, cond.uid, info,
				     error);
	};

	int error = aa_path_name(&link, flags, &link_buffer.buf, &lname, &info);
	if (error)
		return audit(error);
	error = aa_path_name(&target, flags, &target_buffer.buf, &tname, &info);
	if (error)
		return audit(error);

	// The link's own permissions.
	unsigned int state = aa_str_perms(profile->file.dfa, profile->file.start, lname, &cond, &lperms);
	if (!(lperms.allow & AA_MAY_LINK))
		return audit(-EACCES);

	// The rule pairs the link and its target across a NUL.
	state = aa_dfa_next(profile->file.dfa, state, '\0');
	aa_str_perms(profile->file.dfa, state, tname, &cond, &perms);
	// The pair's audit, quiet and kill masks stand for the link.
	lperms.audit = perms.audit;
	lperms.quiet = perms.quiet;
	lperms.kill = perms.kill;
	if (!(perms.allow & AA_MAY_LINK)) {
		info = "target restricted";
		return audit(-EACCES);
	}
	if (!(perms.allow & AA_LINK_SUBSET))
		return audit(0);

	// A subset link may carry no more than the target itself grants.
	aa_str_perms(profile->file.dfa, profile->file.start, tname, &cond, &perms);
	// The record then shows what the link would add.
	request = link_subset_request(lperms, perms);
	if (request & ~lperms.allow)
		return audit(-EACCES);
	if ((lperms.allow & AA_MAY_EXEC) && !xindex_is_subset(lperms.xindex, perms.xindex)) {
		lperms.allow &= ~AA_MAY_EXEC;
		request |= AA_MAY_EXEC;
		info = "link not subset of target";
		return audit(-EACCES);
	}
	return audit(0);
}

} // extern "C"
