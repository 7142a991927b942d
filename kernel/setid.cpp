// Identity: the set*id and get*id calls on the calling thread's user and
// group IDs, their saved and file-system IDs.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/resource.h>

#include "setid_rules.h"

// ---------------------------------------------------------------- identity

// The calling thread's IDs of one kind and their replacement in new
// credentials.
static setid::ids uid_set(const struct cred *c)
{
	return {__kuid_val(c->uid), __kuid_val(c->euid), __kuid_val(c->suid), __kuid_val(c->fsuid)};
}

static void put_uid_set(struct cred *c, const setid::ids &ids)
{
	c->uid = KUIDT_INIT(ids.real);
	c->euid = KUIDT_INIT(ids.eff);
	c->suid = KUIDT_INIT(ids.saved);
	c->fsuid = KUIDT_INIT(ids.fs);
}

static setid::ids gid_set(const struct cred *c)
{
	return {__kgid_val(c->gid), __kgid_val(c->egid), __kgid_val(c->sgid), __kgid_val(c->fsgid)};
}

static void put_gid_set(struct cred *c, const setid::ids &ids)
{
	c->gid = KGIDT_INIT(ids.real);
	c->egid = KGIDT_INIT(ids.eff);
	c->sgid = KGIDT_INIT(ids.saved);
	c->fsgid = KGIDT_INIT(ids.fs);
}

// A user-given ID as a global one: UNCHANGED for -1, INVALID_UID's value
// (the same) can never come from a mapping, so an unmappable ID is told
// apart by the caller through ok.
static u32 convert_uid(struct user_namespace *ns, uid_t id, bool *ok)
{
	if (id == static_cast<uid_t>(-1))
		return setid::UNCHANGED;
	kuid_t kuid = make_kuid(ns, id);
	if (!uid_valid(kuid))
		*ok = false;
	return __kuid_val(kuid);
}

static u32 convert_gid(struct user_namespace *ns, gid_t id, bool *ok)
{
	if (id == static_cast<gid_t>(-1))
		return setid::UNCHANGED;
	kgid_t kgid = make_kgid(ns, id);
	if (!gid_valid(kgid))
		*ok = false;
	return __kgid_val(kgid);
}

// The new real user takes its accounting record; going over the process
// limit is only noted here and refused at the next exec.
static int set_user(struct cred *new_cred)
{
	struct user_struct *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	if (static_cast<unsigned long>(atomic_read(&new_user->processes)) >= rlimit(RLIMIT_NPROC) &&
	    new_user != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

enum class IdKind { user, group };

// The common end of the set*id calls: decide on the old credentials with
// the rule, then commit the copy or throw it away.
template <IdKind kind, typename Rule>
static long change_ids(int fixup_kind, Rule rule)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	bool privileged = ns_capable(old->user_ns, kind == IdKind::user ? CAP_SETUID : CAP_SETGID);
	setid::ids ids;
	long retval = rule(kind == IdKind::user ? uid_set(old) : gid_set(old), privileged, &ids);
	if (retval == 0) {
		if constexpr (kind == IdKind::user) {
			put_uid_set(new_cred, ids);
			if (!uid_eq(new_cred->uid, old->uid))
				retval = set_user(new_cred);
			if (retval == 0)
				retval = security_task_fix_setuid(new_cred, old, fixup_kind);
		} else {
			put_gid_set(new_cred, ids);
		}
	}
	if (retval) {
		abort_creds(new_cred);
		return retval;
	}
	return commit_creds(new_cred);
}

extern "C" long sys_setuid(uid_t uid)
{
	bool ok = true;
	u32 kuid = convert_uid(current_user_ns(), uid, &ok);
	if (!ok || kuid == setid::UNCHANGED)
		return -EINVAL;
	return change_ids<IdKind::user>(LSM_SETID_ID, [&](const setid::ids &old, bool priv, setid::ids *out) {
		return setid::set_one(old, priv, kuid, out);
	});
}

extern "C" long sys_setgid(gid_t gid)
{
	bool ok = true;
	u32 kgid = convert_gid(current_user_ns(), gid, &ok);
	if (!ok || kgid == setid::UNCHANGED)
		return -EINVAL;
	return change_ids<IdKind::group>(0, [&](const setid::ids &old, bool priv, setid::ids *out) {
		return setid::set_one(old, priv, kgid, out);
	});
}

extern "C" long sys_setreuid(uid_t ruid, uid_t euid)
{
	bool ok = true;
	struct user_namespace *ns = current_user_ns();
	u32 kruid = convert_uid(ns, ruid, &ok);
	u32 keuid = convert_uid(ns, euid, &ok);
	if (!ok)
		return -EINVAL;
	return change_ids<IdKind::user>(LSM_SETID_RE, [&](const setid::ids &old, bool priv, setid::ids *out) {
		return setid::set_real_effective(old, priv, kruid, keuid, out);
	});
}

extern "C" long sys_setregid(gid_t rgid, gid_t egid)
{
	bool ok = true;
	struct user_namespace *ns = current_user_ns();
	u32 krgid = convert_gid(ns, rgid, &ok);
	u32 kegid = convert_gid(ns, egid, &ok);
	if (!ok)
		return -EINVAL;
	return change_ids<IdKind::group>(0, [&](const setid::ids &old, bool priv, setid::ids *out) {
		return setid::set_real_effective(old, priv, krgid, kegid, out);
	});
}

extern "C" long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	bool ok = true;
	struct user_namespace *ns = current_user_ns();
	u32 kruid = convert_uid(ns, ruid, &ok);
	u32 keuid = convert_uid(ns, euid, &ok);
	u32 ksuid = convert_uid(ns, suid, &ok);
	if (!ok)
		return -EINVAL;
	return change_ids<IdKind::user>(LSM_SETID_RES, [&](const setid::ids &old, bool priv, setid::ids *out) {
		return setid::set_real_effective_saved(old, priv, kruid, keuid, ksuid, out);
	});
}

extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	bool ok = true;
	struct user_namespace *ns = current_user_ns();
	u32 krgid = convert_gid(ns, rgid, &ok);
	u32 kegid = convert_gid(ns, egid, &ok);
	u32 ksgid = convert_gid(ns, sgid, &ok);
	if (!ok)
		return -EINVAL;
	return change_ids<IdKind::group>(0, [&](const setid::ids &old, bool priv, setid::ids *out) {
		return setid::set_real_effective_saved(old, priv, krgid, kegid, ksgid, out);
	});
}

// Never fails: returns the old file-system ID, and changes it only when
// the new one maps, is allowed and differs.
extern "C" long sys_setfsuid(uid_t uid)
{
	const struct cred *old = current_cred();
	uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);
	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsuid;
	if (setid::may_set_fs(uid_set(old), ns_capable(old->user_ns, CAP_SETUID), __kuid_val(kuid))) {
		new_cred->fsuid = kuid;
		if (security_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
			commit_creds(new_cred);
			return old_fsuid;
		}
	}
	abort_creds(new_cred);
	return old_fsuid;
}

extern "C" long sys_setfsgid(gid_t gid)
{
	const struct cred *old = current_cred();
	gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsgid;
	if (setid::may_set_fs(gid_set(old), ns_capable(old->user_ns, CAP_SETGID), __kgid_val(kgid))) {
		new_cred->fsgid = kgid;
		commit_creds(new_cred);
		return old_fsgid;
	}
	abort_creds(new_cred);
	return old_fsgid;
}

extern "C" long sys_getuid(void)
{
	return from_kuid_munged(current_user_ns(), current_uid());
}

extern "C" long sys_geteuid(void)
{
	return from_kuid_munged(current_user_ns(), current_euid());
}

extern "C" long sys_getgid(void)
{
	return from_kgid_munged(current_user_ns(), current_gid());
}

extern "C" long sys_getegid(void)
{
	return from_kgid_munged(current_user_ns(), current_egid());
}

// Stores the three IDs in order, stopping at the first fault.
static long put_three(u32 a, u32 b, u32 c, u32 __user *pa, u32 __user *pb, u32 __user *pc)
{
	if (put_user(a, pa) || put_user(b, pb) || put_user(c, pc))
		return -EFAULT;
	return 0;
}

extern "C" long sys_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;
	return put_three(from_kuid_munged(ns, cred->uid), from_kuid_munged(ns, cred->euid),
			 from_kuid_munged(ns, cred->suid), ruidp, euidp, suidp);
}

extern "C" long sys_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;
	return put_three(from_kgid_munged(ns, cred->gid), from_kgid_munged(ns, cred->egid),
			 from_kgid_munged(ns, cred->sgid), rgidp, egidp, sgidp);
}
