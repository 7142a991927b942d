// Tracing access checks. Present form: only the check other calls ask
// (kcmp, the robust-list and address-space readers); attaching and the
// tracing requests themselves come with the tracer.
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>

// The dump mode of an address space dumpable by its plain user.
constexpr int SUID_DUMP_USER = 1;

static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
	return has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

extern "C" int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	// A thread of the caller's own group.
	if (same_thread_group(task, current))
		return 0;

	const struct cred *cred = current_cred();
	struct user_namespace *target_ns;
	bool same_ids;
	{
		rcu_read_lock();
		const struct cred *tcred = __task_cred(task);
		same_ids = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
			   uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
			   gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
		target_ns = tcred->user_ns;
		rcu_read_unlock();
	}
	if (!same_ids && !ptrace_has_cap(target_ns, mode))
		return -EPERM;

	// A task whose memory its own user may not dump (or that has none)
	// needs the capability again.
	if ((!task->mm || get_dumpable(task->mm) != SUID_DUMP_USER) && !ptrace_has_cap(target_ns, mode))
		return -EPERM;
	return security_ptrace_access_check(task, mode);
}

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	task_lock(task);
	int err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}
EXPORT_SYMBOL(ptrace_may_access);
