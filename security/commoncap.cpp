// The POSIX capability rules: the default answers of the security hooks.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/security.h>

// The capability walk: from the target namespace towards the root, the
// credentials hold cap when they live in the namespace reached and have it
// effective, or own a namespace on the way whose parent they live in.
extern "C" int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int)
{
	for (;;) {
		if (targ_ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		// The credentials live in no ancestor of the initial namespace.
		if (targ_ns == &init_user_ns)
			return -EPERM;
		// The owner of a child namespace holds every capability in it.
		if (targ_ns->parent == cred->user_ns && uid_eq(targ_ns->owner, cred->euid))
			return 0;
		targ_ns = targ_ns->parent;
	}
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
	if (cap_capable(cur, cur->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0 &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	return 0;
}

extern "C" int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	if (flags != LSM_SETID_ID && flags != LSM_SETID_RE && flags != LSM_SETID_RES &&
	    flags != LSM_SETID_FS)
		return -EINVAL;
	if (current_cred()->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))
		return 0;
	kuid_t root_uid = make_kuid(old->user_ns, 0);
	if (flags == LSM_SETID_FS) {
		if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
			new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
		if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
			new_cred->cap_effective =
				cap_raise_fs_set(new_cred->cap_effective, new_cred->cap_permitted);
		return 0;
	}
	bool old_had_root = uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) ||
			    uid_eq(old->suid, root_uid);
	bool new_has_root = uid_eq(new_cred->uid, root_uid) || uid_eq(new_cred->euid, root_uid) ||
			    uid_eq(new_cred->suid, root_uid);
	if (old_had_root && !new_has_root &&
	    !(current_cred()->securebits & issecure_mask(SECURE_KEEP_CAPS))) {
		new_cred->cap_permitted = CAP_EMPTY_SET;
		new_cred->cap_effective = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = new_cred->cap_permitted;
	return 0;
}

// The prctl options of the capability model.
namespace {
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;
} // namespace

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
		if (arg2 > 1) {
			error = -EINVAL;
		} else if (old->securebits & issecure_mask(SECURE_KEEP_CAPS_LOCKED)) {
			error = -EPERM;
		} else {
			if (arg2)
				new_cred->securebits |= issecure_mask(SECURE_KEEP_CAPS);
			else
				new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
			commit = true;
		}
		break;
	case PR_CAPBSET_READ:
		error = arg2 > static_cast<unsigned long>(CAP_LAST_CAP)
				? -EINVAL
				: cap_raised(old->cap_bset, static_cast<int>(arg2));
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
	default: { // PR_SET_SECUREBITS
		unsigned int cur = old->securebits;
		unsigned long locked_changes = ((cur & SECURE_ALL_LOCKS) >> 1) & (cur ^ arg2);
		unsigned long locks_cleared = cur & SECURE_ALL_LOCKS & ~arg2;
		if (locked_changes || locks_cleared || (arg2 & ~static_cast<unsigned long>(SECUREBITS_DEFINED)) ||
		    cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0) {
			error = -EPERM;
		} else {
			new_cred->securebits = static_cast<unsigned int>(arg2);
			commit = true;
		}
		break;
	}
	}
	if (commit)
		return commit_creds(new_cred);
	abort_creds(new_cred);
	return error;
}

// Lowering another task's nice value: the target's permitted set must be
// within the caller's, or the caller holds CAP_SYS_NICE over it.
extern "C" int cap_task_setnice(struct task_struct *p, int)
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
