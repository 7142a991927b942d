// The POSIX capability rules: the default answers of the security hooks.
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/commoncap_rules.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/string.h>
#include <uapi/varno/prctl.h>

// The capability walk over the user namespaces (varno/commoncap_rules.h).
extern "C" int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int)
{
	return cap_capable_walk<struct user_namespace>(cred->user_ns, cred->euid, cred->cap_effective, targ_ns,
							 &init_user_ns, cap);
}

// A task whose permitted capabilities the tracer holds all of, in the same
// namespace, may be traced; otherwise only with CAP_SYS_PTRACE over it.
extern "C" int cap_ptrace_access_check(struct task_struct *child, unsigned int)
{
	RcuReadGuard guard;
	const struct cred *cred = current_cred();
	const struct cred *child_cred = __task_cred(child);
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		return 0;
	return ns_capable(child_cred->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

// The mirror of the above: the current task may ask parent to trace it
// when parent holds all of its permitted capabilities, or holds
// CAP_SYS_PTRACE over it.
extern "C" int cap_ptrace_traceme(struct task_struct *parent)
{
	bool subset;
	{
		RcuReadGuard guard;
		const struct cred *cred = __task_cred(parent);
		const struct cred *child_cred = current_cred();
		subset = cred->user_ns == child_cred->user_ns &&
			 cap_issubset(child_cred->cap_permitted, cred->cap_permitted);
	}
	if (subset || has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

extern "C" int cap_capget(struct task_struct *target, kernel_cap_t *effective,
			  kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	RcuReadGuard guard;
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	return 0;
}

extern "C" int cap_capset(struct cred *new_cred, const struct cred *old,
			  const kernel_cap_t *effective, const kernel_cap_t *inheritable,
			  const kernel_cap_t *permitted)
{
	const struct cred *cur = current_cred();
	bool may_setpcap = cap_capable(cur, cur->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) == 0;
	const struct cap_task_sets old_sets = {old->cap_effective, old->cap_inheritable, old->cap_permitted,
					       old->cap_bset};
	int error = cap_capset_allowed(may_setpcap, &old_sets, effective, inheritable, permitted);
	if (error)
		return error;
	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	return 0;
}

extern "C" int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	const struct cap_uid_set old_ids = {old->uid, old->euid, old->suid, old->fsuid};
	const struct cap_uid_set new_ids = {new_cred->uid, new_cred->euid, new_cred->suid, new_cred->fsuid};
	return cap_setuid_fixup(flags, current_cred()->securebits, make_kuid(old->user_ns, 0), &old_ids, &new_ids,
				&new_cred->cap_permitted, &new_cred->cap_effective);
}

extern "C" int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long,
			      unsigned long)
{
	switch (option) {
	case PR_GET_KEEPCAPS:
	case PR_SET_KEEPCAPS:
	case PR_CAPBSET_READ:
	case PR_CAPBSET_DROP:
	case PR_GET_SECUREBITS:
	case PR_SET_SECUREBITS:
		break;
	default:
		return -ENOSYS;
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();
	int error;
	bool commit = false;
	switch (option) {
	case PR_GET_KEEPCAPS:
		error = (old->securebits >> SECURE_KEEP_CAPS) & 1;
		break;
	case PR_SET_KEEPCAPS:
		error = cap_keepcaps_change(old->securebits, arg2, &new_cred->securebits);
		commit = error == 0;
		break;
	case PR_CAPBSET_READ:
		error = cap_bset_read(&old->cap_bset, arg2);
		break;
	case PR_CAPBSET_DROP:
		if (!ns_capable(old->user_ns, CAP_SETPCAP)) {
			error = -EPERM;
		} else if (arg2 > static_cast<unsigned long>(CAP_LAST_CAP)) {
			error = -EINVAL;
		} else {
			cap_lower(new_cred->cap_bset, static_cast<int>(arg2));
			commit = true;
		}
		break;
	case PR_GET_SECUREBITS:
		error = static_cast<int>(old->securebits);
		break;
	default: // PR_SET_SECUREBITS
		error = cap_securebits_change(
			old->securebits, arg2,
			cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) == 0);
		if (error == 0) {
			new_cred->securebits = static_cast<unsigned int>(arg2);
			commit = true;
		}
		break;
	}
	if (commit)
		return commit_creds(new_cred);
	abort_creds(new_cred);
	return error;
}

namespace {
// Changing another task's priority or scheduling: the target's permitted
// set must be within the caller's, or the caller holds CAP_SYS_NICE over
// it.
int cap_safe_nice(struct task_struct *p)
{
	bool subset;
	struct user_namespace *ns;
	{
		RcuReadGuard guard;
		const struct cred *pcred = __task_cred(p);
		subset = cap_issubset(pcred->cap_permitted, current_cred()->cap_permitted);
		ns = pcred->user_ns;
	}
	if (!subset && !ns_capable(ns, CAP_SYS_NICE))
		return -EPERM;
	return 0;
}
} // namespace

extern "C" int cap_task_setnice(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}

extern "C" int cap_task_setioprio(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}

extern "C" int cap_task_setscheduler(struct task_struct *p)
{
	return cap_safe_nice(p);
}

extern "C" int cap_settime(const struct timespec *, const struct timezone *)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

// The administrator's own reserve stays open to tasks with CAP_SYS_ADMIN.
extern "C" int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	const struct cred *cred = current_cred();
	int cap_sys_admin = cap_capable(cred, &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0;
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// Mapping below the floor needs raw I/O; a task that does so has used
// privilege.
extern "C" int cap_mmap_addr(unsigned long addr)
{
	if (addr >= dac_mmap_min_addr)
		return 0;
	int ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, SECURITY_CAP_AUDIT);
	if (ret == 0)
		current->flags |= PF_SUPERPRIV;
	return ret;
}
EXPORT_SYMBOL(cap_mmap_addr);

extern "C" int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long)
{
	return 0;
}
EXPORT_SYMBOL(cap_mmap_file);

extern "C" int cap_netlink_send(struct sock *, struct sk_buff *)
{
	return 0;
}

// Without a module no mount option is a security option.
extern "C" int cap_sb_set_mnt_opts(struct super_block *, struct security_mnt_opts *opts, unsigned long,
				   unsigned long *)
{
	return opts->num_mnt_opts ? -EOPNOTSUPP : 0;
}

// ---- File capabilities ---------------------------------------------------------

namespace {
bool is_security_name(const char *name)
{
	return strncmp(name, "security.", sizeof("security.") - 1) == 0;
}

int xattr_privilege(const char *name)
{
	if (strcmp(name, XATTR_NAME_CAPS) == 0)
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (is_security_name(name) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}
} // namespace

extern "C" int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int)
{
	return xattr_privilege(name);
}

extern "C" int cap_inode_removexattr(struct dentry *, const char *name)
{
	return xattr_privilege(name);
}

// Whether a write must strip the file's capabilities.
extern "C" int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op->getxattr)
		return 0;
	return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

extern "C" int cap_inode_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op->removexattr)
		return 0;
	return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

extern "C" int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	memset(cpu_caps, 0, sizeof(*cpu_caps));
	struct inode *inode = dentry->d_inode;
	if (!inode || !inode->i_op->getxattr)
		return -ENODATA;
	struct vfs_cap_data caps;
	ssize_t size = inode->i_op->getxattr(const_cast<struct dentry *>(dentry), XATTR_NAME_CAPS, &caps,
					     XATTR_CAPS_SZ_2);
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return static_cast<int>(size);
	return vfs_caps_decode(&caps, size, cpu_caps);
}

namespace {
// Step 2 of the exec rules: the file's forced and allowed capabilities
// combined with the task's bounding and inheritable sets.
int get_file_caps(struct varno_binprm *bprm, bool *effective, bool *has_cap)
{
	struct cred *new_cred = bprm->cred;
	new_cred->cap_permitted = CAP_EMPTY_SET;
	bprm->cap_effective = 0;
	if (!file_caps_enabled || (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID))
		return 0;
	struct dentry *dentry = dget(bprm->file->f_path.dentry);
	struct cpu_vfs_cap_data vcaps;
	int rc = get_vfs_caps_from_disk(dentry, &vcaps);
	dput(dentry);
	if (rc == -ENODATA)
		return 0;
	if (rc < 0) {
		if (rc == -EINVAL)
			pr_notice("%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
				  bprm->filename);
		new_cred->cap_permitted = CAP_EMPTY_SET;
		return rc;
	}
	return cap_exec_file_caps(&vcaps, &new_cred->cap_bset, &new_cred->cap_inheritable,
				  &new_cred->cap_permitted, effective, has_cap);
}

bool warned_setuid_and_fcaps;
} // namespace

extern "C" int cap_bprm_set_creds(struct varno_binprm *bprm)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = bprm->cred;
	bool effective = false, has_cap = false;
	int ret = get_file_caps(bprm, &effective, &has_cap);
	if (ret < 0) {
		bprm->cap_effective = 0;
		return ret;
	}
	struct cap_exec_creds ids = {new_cred->uid, new_cred->euid, new_cred->gid, new_cred->egid,
				     new_cred->cap_permitted};
	if (cap_exec_root_rules(old->securebits, make_kuid(new_cred->user_ns, 0), &ids, has_cap, &old->cap_bset,
				&old->cap_inheritable, &ids.permitted, &effective) &&
	    !warned_setuid_and_fcaps) {
		warned_setuid_and_fcaps = true;
		pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore "
			"not raising all capabilities.\n",
			bprm->filename);
	}
	if (!cap_issubset(ids.permitted, old->cap_permitted))
		bprm->per_clear |= PER_CLEAR_ON_SETID;
	cap_exec_limit_unsafe(&ids, old->uid, old->gid, &old->cap_permitted, bprm->unsafe,
			      [] { return capable(CAP_SETUID); });
	new_cred->euid = ids.euid;
	new_cred->egid = ids.egid;
	new_cred->cap_permitted = ids.permitted;
	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;
	new_cred->cap_effective = effective ? new_cred->cap_permitted : CAP_EMPTY_SET;
	bprm->cap_effective = effective ? 1 : 0;
	// A gain other than plain root's full set is audited with the file's
	// capabilities and the sets before and after.
	const kuid_t root_uid = make_kuid(new_cred->user_ns, 0);
	if (!cap_isclear(new_cred->cap_effective) &&
	    (!cap_issubset(CAP_FULL_SET, new_cred->cap_effective) || !uid_eq(new_cred->euid, root_uid) ||
	     !uid_eq(new_cred->uid, root_uid) || (old->securebits & issecure_mask(SECURE_NOROOT))) &&
	    !audit_dummy_context()) {
		ret = __audit_log_bprm_fcaps(bprm, new_cred, old);
		if (ret < 0)
			return ret;
	}
	new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
	return 0;
}

// Whether the new program must be started in secure mode (AT_SECURE).
extern "C" int cap_bprm_secureexec(struct varno_binprm *bprm)
{
	const struct cred *cred = current_cred();
	kuid_t root_uid = make_kuid(cred->user_ns, 0);
	if (!uid_eq(cred->uid, root_uid)) {
		if (bprm->cap_effective)
			return 1;
		if (!cap_isclear(cred->cap_permitted))
			return 1;
	}
	return !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid);
}
