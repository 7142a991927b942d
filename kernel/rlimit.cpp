// Resource limits: getrlimit, setrlimit and prlimit64 on the caller or
// another process.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <uapi/varno/resource.h>

extern "C" int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
			  struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}
	int retval = 0;
	{
		ReadLockGuard tasks(tasklist_lock);
		if (!tsk->sighand)
			return -ESRCH;
		struct rlimit *rlim = tsk->signal->rlim + resource;
		struct task_struct *leader = tsk->group_leader;
		task_lock(leader);
		if (new_rlim) {
			if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
				retval = -EPERM;
			if (!retval)
				retval = security_task_setrlimit(tsk->group_leader, resource, new_rlim);
			// 0 means "never set" to the CPU-time limit's timer.
			if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
				new_rlim->rlim_cur = 1;
		}
		if (!retval) {
			if (old_rlim)
				*old_rlim = *rlim;
			if (new_rlim) {
				__atomic_store_n(&rlim->rlim_cur, new_rlim->rlim_cur, __ATOMIC_RELAXED);
				__atomic_store_n(&rlim->rlim_max, new_rlim->rlim_max, __ATOMIC_RELAXED);
			}
		}
		task_unlock(leader);
		// A new finite CPU limit re-arms the process CPU-time check.
		if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
			update_rlimit_cpu(tsk, new_rlim->rlim_cur);
	}
	return retval;
}

extern "C" long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		ret = -EFAULT;
	return ret;
}

extern "C" long sys_setrlimit(unsigned int resource, struct rlimit __user *rlim)
{
	struct rlimit new_rlim;
	if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

// Whether the caller may act on another process's limits.
static bool check_prlimit_permission(struct task_struct *task)
{
	if (task == current)
		return true;
	const struct cred *cred = current_cred();
	RcuReadGuard guard;
	const struct cred *tcred = __task_cred(task);
	if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
	    uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
	    gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
		return true;
	return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

extern "C" long sys_prlimit64(pid_t pid, unsigned int resource,
			      const struct rlimit64 __user *new_rlim, struct rlimit64 __user *old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, new_value;
	if (new_rlim) {
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		new_value = {new64.rlim_cur, new64.rlim_max};
	}
	struct task_struct *tsk;
	{
		RcuReadGuard guard;
		tsk = pid ? find_task_by_vpid(pid) : current;
		if (!tsk)
			return -ESRCH;
		if (!check_prlimit_permission(tsk))
			return -EPERM;
		get_task_struct(tsk);
	}
	int ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old : nullptr);
	if (!ret && old_rlim) {
		old64 = {old.rlim_cur, old.rlim_max};
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}
