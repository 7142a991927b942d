// AppArmor in the security-module framework: the hook table "apparmor",
// the module's run-time switches (parameters "apparmor.*" and the boot
// option "apparmor="), the per-open-file permission cache and start-up.
//
// Each hook turns its arguments into a permission request on a path or an
// open file for the profile concerned; an unconfined profile is never
// asked, and objects of internal file systems (super blocks not visible to
// users) are never mediated.
#define MODULE_PARAM_PREFIX "apparmor."

#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/path.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/stat.h>

#include "apparmor.h"
#include "apparmorfs.h"
#include "audit.h"
#include "capability.h"
#include "context.h"
#include "domain.h"
#include "file.h"
#include "ipc.h"
#include "lib.h"
#include "lsm_rules.h"
#include "policy.h"
#include "procattr.h"
#include "resource.h"

static_assert(lsm_rules::REQ_EXEC == AA_MAY_EXEC && lsm_rules::REQ_WRITE == AA_MAY_WRITE &&
	      lsm_rules::REQ_READ == AA_MAY_READ && lsm_rules::REQ_APPEND == AA_MAY_APPEND &&
	      lsm_rules::REQ_CREATE == AA_MAY_CREATE && lsm_rules::REQ_EXEC_MMAP == AA_EXEC_MMAP);
static_assert(lsm_rules::OPEN_MODE_READ == FMODE_READ && lsm_rules::OPEN_MODE_WRITE == FMODE_WRITE);
static_assert(lsm_rules::OPEN_FLAG_CREAT == O_CREAT && lsm_rules::OPEN_FLAG_TRUNC == O_TRUNC &&
	      lsm_rules::OPEN_FLAG_APPEND == O_APPEND);
static_assert(lsm_rules::MAP_PROT_READ == PROTF_READ && lsm_rules::MAP_PROT_WRITE == PROTF_WRITE &&
	      lsm_rules::MAP_PROT_EXEC == PROTF_EXEC && lsm_rules::MAP_FLAG_PRIVATE == MAPF_PRIVATE);

// The security blob of an open file: what was granted at open, so that
// later reads and writes of the same profile need no new path check.
struct aa_file_cxt {
	u16 allow;
};

extern "C" {
// Module switches: see apparmor.h. Every one but `enabled` is read and
// written through the parameter files only with mac_admin.
bool aa_param_enabled = true;
enum profile_mode aa_param_mode = APPARMOR_ENFORCE;
enum audit_mode aa_param_audit = AUDIT_NORMAL;
bool aa_param_audit_header = true;
bool aa_param_debug = false;
bool aa_param_lock_policy = false;
bool aa_param_logsyscall = false;
bool aa_param_paranoid_load = true;
unsigned int aa_param_path_max = 8192;
bool aa_initialized = false;
}

namespace {

// ------------------------------------------------------------- objects

// Internal file systems (not visible to users) are never mediated.
bool mediated_filesystem(const struct inode *inode)
{
	return !(inode->i_sb->s_flags & MS_NOUSER);
}

bool mediated_dentry(const struct dentry *dentry)
{
	const struct inode *inode = d_inode(dentry);
	return !inode || mediated_filesystem(inode);
}

struct path_cond cond_of(const struct inode *inode)
{
	return path_cond{inode->i_uid, inode->i_mode};
}

// A path request of the current profile.
int common_perm(int op, const struct path *path, u32 mask, struct path_cond *cond)
{
	struct aa_profile *profile = __aa_current_profile();
	if (aa_profile_unconfined(profile))
		return 0;
	return aa_path_perm(op, profile, path, 0, mask, cond);
}

int common_perm_dir_dentry(int op, const struct path *dir, struct dentry *dentry, u32 mask,
			   struct path_cond *cond)
{
	const struct path path = {dir->mnt, dentry};
	return common_perm(op, &path, mask, cond);
}

// A request on an existing object with its owner and mode.
int common_perm_mnt_dentry(int op, struct vfsmount *mnt, struct dentry *dentry, u32 mask)
{
	const struct path path = {mnt, dentry};
	const struct inode *inode = d_inode(dentry);
	if (!inode || !mediated_filesystem(inode))
		return 0;
	struct path_cond cond = cond_of(inode);
	return common_perm(op, &path, mask, &cond);
}

// Deleting an existing object.
int common_perm_rm(int op, const struct path *dir, struct dentry *dentry, u32 mask)
{
	const struct inode *inode = d_inode(dentry);
	if (!inode || !dir->mnt || !mediated_filesystem(inode))
		return 0;
	struct path_cond cond = cond_of(inode);
	return common_perm_dir_dentry(op, dir, dentry, mask, &cond);
}

// Creating an object owned by the caller's file-system user.
int common_perm_create(int op, const struct path *dir, struct dentry *dentry, u32 mask, umode_t mode)
{
	if (!dir->mnt || !mediated_filesystem(d_inode(dir->dentry)))
		return 0;
	struct path_cond cond = {current_fsuid(), mode};
	return common_perm_dir_dentry(op, dir, dentry, mask, &cond);
}

struct aa_file_cxt *file_cxt(const struct file *file)
{
	return static_cast<struct aa_file_cxt *>(file->f_security);
}

// Revalidation of an open file: a file opened by an unconfined task is
// delegated; the same profile within what the open granted needs no check.
int common_file_perm(int op, struct file *file, u32 mask)
{
	const struct aa_file_cxt *fcxt = file_cxt(file);
	struct aa_profile *fprofile = aa_cred_profile(file->f_cred);
	if (!file->f_path.mnt || !mediated_dentry(file->f_path.dentry))
		return 0;
	struct aa_profile *profile = __aa_current_profile();
	if (aa_profile_unconfined(profile) || aa_profile_unconfined(fprofile))
		return 0;
	if (fprofile == profile && lsm_rules::mask_is_cached(mask, fcxt ? fcxt->allow : 0))
		return 0;
	return aa_file_perm(op, profile, file, mask);
}

int common_mmap(int op, struct file *file, unsigned long prot, unsigned long flags)
{
	if (!file || !file_cxt(file))
		return 0;
	return common_file_perm(op, file, lsm_rules::mmap_request(prot, flags));
}

// --------------------------------------------------------------- hooks

int apparmor_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	if (int error = cap_ptrace_access_check(child, mode))
		return error;
	return aa_ptrace(current, child, mode);
}

int apparmor_ptrace_traceme(struct task_struct *parent)
{
	if (int error = cap_ptrace_traceme(parent))
		return error;
	return aa_ptrace(parent, current, PTRACE_MODE_ATTACH);
}

int apparmor_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	// The target's own sets, as the capability rules report them.
	if (int error = cap_capget(target, effective, inheritable, permitted))
		return error;
	RcuReadGuard rcu;
	struct aa_profile *profile = aa_cred_profile(__task_cred(target));
	if (!aa_profile_unconfined(profile) && !aa_profile_complain(profile)) {
		*effective = cap_intersect(*effective, profile->caps.allow);
		*permitted = cap_intersect(*permitted, profile->caps.allow);
	}
	return 0;
}

int apparmor_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
	if (int error = cap_capable(cred, ns, cap, audit))
		return error;
	struct aa_profile *profile = aa_cred_profile(cred);
	if (aa_profile_unconfined(profile))
		return 0;
	return aa_capable(profile, cap, audit);
}

int apparmor_path_unlink(struct path *dir, struct dentry *dentry)
{
	return common_perm_rm(OP_UNLINK, dir, dentry, AA_MAY_DELETE);
}

int apparmor_path_rmdir(struct path *dir, struct dentry *dentry)
{
	return common_perm_rm(OP_RMDIR, dir, dentry, AA_MAY_DELETE);
}

int apparmor_path_mkdir(struct path *dir, struct dentry *dentry, umode_t)
{
	return common_perm_create(OP_MKDIR, dir, dentry, AA_MAY_CREATE, S_IFDIR);
}

int apparmor_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int)
{
	return common_perm_create(OP_MKNOD, dir, dentry, AA_MAY_CREATE, mode);
}

int apparmor_path_symlink(struct path *dir, struct dentry *dentry, const char *)
{
	return common_perm_create(OP_SYMLINK, dir, dentry, AA_MAY_CREATE, S_IFLNK);
}

int apparmor_path_truncate(struct path *path)
{
	if (!path->mnt)
		return 0;
	return common_perm_mnt_dentry(OP_TRUNC, path->mnt, path->dentry, AA_MAY_WRITE | AA_MAY_META_WRITE);
}

int apparmor_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
	if (!mediated_dentry(old_dentry))
		return 0;
	struct aa_profile *profile = aa_current_profile();
	if (aa_profile_unconfined(profile))
		return 0;
	return aa_path_link(profile, old_dentry, new_dir, new_dentry);
}

int apparmor_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
			 struct dentry *new_dentry)
{
	const struct inode *inode = d_inode(old_dentry);
	if (!inode || !mediated_filesystem(inode))
		return 0;
	struct aa_profile *profile = aa_current_profile();
	if (aa_profile_unconfined(profile))
		return 0;
	const struct path old_path = {old_dir->mnt, old_dentry};
	const struct path new_path = {new_dir->mnt, new_dentry};
	struct path_cond cond = cond_of(inode);
	if (int error = aa_path_perm(OP_RENAME_SRC, profile, &old_path, 0,
				     AA_MAY_READ | AA_MAY_WRITE | AA_MAY_DELETE | AA_MAY_META_READ | AA_MAY_META_WRITE,
				     &cond))
		return error;
	return aa_path_perm(OP_RENAME_DEST, profile, &new_path, 0, AA_MAY_WRITE | AA_MAY_CREATE | AA_MAY_META_WRITE,
			    &cond);
}

int apparmor_path_chmod(struct path *path, umode_t)
{
	return common_perm_mnt_dentry(OP_CHMOD, path->mnt, path->dentry, AA_MAY_CHMOD);
}

int apparmor_path_chown(struct path *path, kuid_t, kgid_t)
{
	return common_perm_mnt_dentry(OP_CHOWN, path->mnt, path->dentry, AA_MAY_CHOWN);
}

int apparmor_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	return common_perm_mnt_dentry(OP_GETATTR, mnt, dentry, AA_MAY_META_READ);
}

int apparmor_file_open(struct file *file, const struct cred *cred)
{
	struct aa_file_cxt *fcxt = file_cxt(file);
	if (!mediated_dentry(file->f_path.dentry))
		return 0;
	// An exec was checked as a whole when the program was chosen; the
	// file it opens carries what an exec needs.
	if (current->in_execve) {
		if (fcxt)
			fcxt->allow = AA_MAY_EXEC | AA_MAY_READ | AA_EXEC_MMAP;
		return 0;
	}
	struct aa_profile *profile = aa_cred_profile(cred);
	if (aa_profile_unconfined(profile))
		return 0;
	const u32 request = lsm_rules::open_request(file->f_mode, file->f_flags);
	struct path_cond cond = cond_of(file_inode(file));
	const int error = aa_path_perm(OP_OPEN, profile, &file->f_path, 0, request, &cond);
	if (fcxt)
		fcxt->allow = static_cast<u16>(request);
	return error;
}

int apparmor_file_permission(struct file *file, int mask)
{
	return common_file_perm(OP_FPERM, file, static_cast<u32>(mask));
}

int apparmor_file_alloc_security(struct file *file)
{
	file->f_security = kzalloc(sizeof(struct aa_file_cxt), GFP_KERNEL);
	return file->f_security ? 0 : -ENOMEM;
}

void apparmor_file_free_security(struct file *file)
{
	kfree(file->f_security);
	file->f_security = nullptr;
}

int apparmor_file_lock(struct file *file, unsigned int cmd)
{
	u32 mask = AA_MAY_LOCK;
	if (cmd == F_WRLCK)
		mask |= AA_MAY_WRITE;
	return common_file_perm(OP_FLOCK, file, mask);
}

int apparmor_mmap_file(struct file *file, unsigned long, unsigned long prot, unsigned long flags)
{
	return common_mmap(OP_FMMAP, file, prot, flags);
}

int apparmor_file_mprotect(struct vm_area_struct *vma, unsigned long, unsigned long prot)
{
	return common_mmap(OP_FMPROT, vma->vm_file, prot, !(vma->vm_flags & VMA_SHARED) ? MAPF_PRIVATE : 0);
}

int apparmor_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	struct aa_task_cxt *cxt = aa_alloc_task_context(gfp);
	if (!cxt)
		return -ENOMEM;
	cred->security = cxt;
	return 0;
}

void apparmor_cred_free(struct cred *cred)
{
	aa_free_task_context(cred_cxt(cred));
	cred->security = nullptr;
}

int apparmor_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	struct aa_task_cxt *cxt = aa_alloc_task_context(gfp);
	if (!cxt)
		return -ENOMEM;
	aa_dup_task_context(cxt, cred_cxt(old));
	new_cred->security = cxt;
	return 0;
}

void apparmor_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	aa_dup_task_context(cred_cxt(new_cred), cred_cxt(old));
}

int apparmor_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim)
{
	struct aa_profile *profile = __aa_current_profile();
	if (aa_profile_unconfined(profile))
		return 0;
	return aa_task_setrlimit(profile, task, resource, new_rlim);
}

constinit struct security_operations apparmor_ops = [] {
	struct security_operations ops{};
	constexpr char name[] = "apparmor";
	for (size_t i = 0; i < sizeof(name); ++i)
		ops.name[i] = name[i];
	ops.ptrace_access_check = apparmor_ptrace_access_check;
	ops.ptrace_traceme = apparmor_ptrace_traceme;
	ops.capget = apparmor_capget;
	ops.capable = apparmor_capable;
	ops.bprm_set_creds = apparmor_bprm_set_creds;
	ops.bprm_secureexec = apparmor_bprm_secureexec;
	ops.bprm_committing_creds = apparmor_bprm_committing_creds;
	ops.bprm_committed_creds = apparmor_bprm_committed_creds;
	ops.path_unlink = apparmor_path_unlink;
	ops.path_mkdir = apparmor_path_mkdir;
	ops.path_rmdir = apparmor_path_rmdir;
	ops.path_mknod = apparmor_path_mknod;
	ops.path_truncate = apparmor_path_truncate;
	ops.path_symlink = apparmor_path_symlink;
	ops.path_link = apparmor_path_link;
	ops.path_rename = apparmor_path_rename;
	ops.path_chmod = apparmor_path_chmod;
	ops.path_chown = apparmor_path_chown;
	ops.inode_getattr = apparmor_inode_getattr;
	ops.file_permission = apparmor_file_permission;
	ops.file_alloc_security = apparmor_file_alloc_security;
	ops.file_free_security = apparmor_file_free_security;
	ops.mmap_addr = cap_mmap_addr;
	ops.mmap_file = apparmor_mmap_file;
	ops.file_mprotect = apparmor_file_mprotect;
	ops.file_lock = apparmor_file_lock;
	ops.file_open = apparmor_file_open;
	ops.cred_alloc_blank = apparmor_cred_alloc_blank;
	ops.cred_free = apparmor_cred_free;
	ops.cred_prepare = apparmor_cred_prepare;
	ops.cred_transfer = apparmor_cred_transfer;
	ops.task_setrlimit = apparmor_task_setrlimit;
	ops.getprocattr = apparmor_getprocattr;
	ops.setprocattr = apparmor_setprocattr;
	return ops;
}();

// ----------------------------------------------------------- switches

// Set while the boot command line is parsed: there is no hook table to
// ask yet, and the line is the administrator's own. Cleared by
// apparmor_init, which the security start-up always runs; from then on
// every caller, boot-time helpers included, is asked for mac_admin.
constinit bool switches_from_boot_line = true;

// Every switch but `enabled` is policy administration.
bool policy_admin_capable()
{
	if (switches_from_boot_line)
		return true;
	return capable(CAP_MAC_ADMIN);
}

int param_set_aabool(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	return param_set_bool(val, kp);
}

int param_get_aabool(char *buffer, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	return param_get_bool(buffer, kp);
}

// Once set, the lock stays.
int param_set_aalockpolicy(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	if (aa_param_lock_policy)
		return -EACCES;
	return param_set_bool(val, kp);
}

int param_set_aauint(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	return param_set_uint(val, kp);
}

int param_get_aauint(char *buffer, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	return param_get_uint(buffer, kp);
}

// A named mode: exactly one of the table's names.
template <typename Mode, const char *const *Names, int Count>
int param_set_named(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	if (!aa_param_enabled || !val)
		return -EINVAL;
	const int i = lsm_rules::name_index(Names, Count, val);
	if (i < 0)
		return -EINVAL;
	*static_cast<Mode *>(kp->arg) = static_cast<Mode>(i);
	return 0;
}

template <typename Mode, const char *const *Names, int Count>
int param_get_named(char *buffer, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	if (!aa_param_enabled)
		return -EINVAL;
	const int i = static_cast<int>(*static_cast<const Mode *>(kp->arg));
	if (i < 0 || i >= Count)
		return -EINVAL;
	return sprintf(buffer, "%s", Names[i]);
}

constexpr int PROFILE_MODES = APPARMOR_UNCONFINED + 1;
constexpr int AUDIT_MODES = AUDIT_ALL + 1;

constinit const struct kernel_param_ops param_ops_aabool = {0, param_set_aabool, param_get_aabool, nullptr};
constinit const struct kernel_param_ops param_ops_aalockpolicy = {0, param_set_aalockpolicy, param_get_aabool,
								   nullptr};
constinit const struct kernel_param_ops param_ops_aauint = {0, param_set_aauint, param_get_aauint, nullptr};
constinit const struct kernel_param_ops param_ops_aamode = {
	0, param_set_named<enum profile_mode, aa_profile_mode_names, PROFILE_MODES>,
	param_get_named<enum profile_mode, aa_profile_mode_names, PROFILE_MODES>, nullptr};
constinit const struct kernel_param_ops param_ops_audit = {
	0, param_set_named<enum audit_mode, aa_audit_mode_names, AUDIT_MODES>,
	param_get_named<enum audit_mode, aa_audit_mode_names, AUDIT_MODES>, nullptr};

} // namespace

module_param_named(enabled, aa_param_enabled, bool, 0444);
module_param_cb(mode, &param_ops_aamode, &aa_param_mode, 0600);
module_param_cb(audit, &param_ops_audit, &aa_param_audit, 0600);
module_param_cb(audit_header, &param_ops_aabool, &aa_param_audit_header, 0600);
module_param_cb(debug, &param_ops_aabool, &aa_param_debug, 0600);
module_param_cb(lock_policy, &param_ops_aalockpolicy, &aa_param_lock_policy, 0600);
module_param_cb(logsyscall, &param_ops_aabool, &aa_param_logsyscall, 0600);
module_param_cb(paranoid_load, &param_ops_aabool, &aa_param_paranoid_load, 0600);
module_param_cb(path_max, &param_ops_aauint, &aa_param_path_max, 0600);

namespace {

// "apparmor=N": any base; an unparsable value leaves the switch alone.
int __init apparmor_enabled_setup(char *str)
{
	unsigned long enabled;
	if (kstrtoul(str, 0, &enabled) == 0)
		aa_param_enabled = enabled != 0;
	return 1;
}

// The initial task's credentials get the root namespace's unconfined
// profile.
int __init set_init_cxt()
{
	struct cred *cred = const_cast<struct cred *>(current->real_cred);
	struct aa_task_cxt *cxt = aa_alloc_task_context(GFP_KERNEL);
	if (!cxt)
		return -ENOMEM;
	cxt->profile = aa_get_profile(root_ns->unconfined);
	cred->security = cxt;
	return 0;
}

} // namespace

__setup("apparmor=", apparmor_enabled_setup);

extern "C" int __init apparmor_init(void)
{
	switches_from_boot_line = false;
	if (!aa_param_enabled || !security_module_enable(&apparmor_ops)) {
		aa_info_message("AppArmor disabled by boot time parameter");
		aa_param_enabled = false;
		return 0;
	}
	int error = aa_alloc_root_ns();
	if (error) {
		AA_ERROR("Unable to allocate default profile namespace\n");
		aa_destroy_aafs();
		aa_param_enabled = false;
		return error;
	}
	// Undone unless start-up completes: the root namespace, the
	// policy file system tree, the switch.
	auto fail = [](int err) {
		aa_free_root_ns();
		aa_destroy_aafs();
		aa_param_enabled = false;
		return err;
	};
	error = set_init_cxt();
	if (error) {
		AA_ERROR("Failed to set context on init task\n");
		return fail(error);
	}
	error = register_security(&apparmor_ops);
	if (error) {
		struct cred *cred = const_cast<struct cred *>(current->real_cred);
		aa_free_task_context(cred_cxt(cred));
		cred->security = nullptr;
		AA_ERROR("Unable to register AppArmor\n");
		return fail(error);
	}
	aa_initialized = true;
	if (aa_param_mode == APPARMOR_COMPLAIN)
		aa_info_message("AppArmor initialized: complain mode enabled");
	else if (aa_param_mode == APPARMOR_KILL)
		aa_info_message("AppArmor initialized: kill mode enabled");
	else
		aa_info_message("AppArmor initialized");
	return 0;
}
