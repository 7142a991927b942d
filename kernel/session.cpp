// Process groups and sessions: setpgid, getpgid, getpgrp, getsid and
// setsid.
#include <varno/cn_proc.h>
#include <varno/errno.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/spinlock.h>
#include <varno/tty.h>

// Whether some task still uses pid as the given link.
static bool pid_in_use_as(struct pid *pid, enum pid_type type)
{
	return pid && !hlist_empty(&pid->tasks[type]);
}

extern "C" long sys_setpgid(pid_t pid, pid_t pgid)
{
	struct task_struct *group_leader = current->group_leader;
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	RcuReadGuard rcu;
	WriteLockIrqGuard guard(tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return -ESRCH;
	if (!thread_group_leader(p))
		return -EINVAL;
	if (same_thread_group(p->real_parent, group_leader)) {
		if (task_session(p) != task_session(group_leader))
			return -EPERM;
		if (!(p->flags & PF_FORKNOEXEC))
			return -EACCES;
	} else if (p != group_leader) {
		return -ESRCH;
	}
	if (p->signal->leader)
		return -EPERM;

	struct pid *pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		if (!pid_in_use_as(pgrp, PIDTYPE_PGID))
			return -EPERM;
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			return -EPERM;
	}
	int err = security_task_setpgid(p, pgid);
	if (err)
		return err;
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	return 0;
}

// getpgid and getsid: the group or session of the task with that number.
static long get_task_link(pid_t pid, enum pid_type type)
{
	RcuReadGuard rcu;
	if (!pid)
		return pid_vnr(type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current));
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return -ESRCH;
	struct pid *grp = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
	if (!grp)
		return -ESRCH;
	int err = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
	if (err)
		return err;
	return pid_vnr(grp);
}

extern "C" long sys_getpgid(pid_t pid)
{
	return get_task_link(pid, PIDTYPE_PGID);
}

extern "C" long sys_getpgrp(void)
{
	return sys_getpgid(0);
}

extern "C" long sys_getsid(pid_t pid)
{
	return get_task_link(pid, PIDTYPE_SID);
}

extern "C" long sys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	{
		WriteLockIrqGuard guard(tasklist_lock);
		// A session leader cannot start another session, and a new
		// session's group number must not name an existing group.
		if (group_leader->signal->leader)
			return -EPERM;
		if (pid_task(sid, PIDTYPE_PGID))
			return -EPERM;
		group_leader->signal->leader = 1;
		if (task_session(group_leader) != sid)
			change_pid(group_leader, PIDTYPE_SID, sid);
		if (task_pgrp(group_leader) != sid)
			change_pid(group_leader, PIDTYPE_PGID, sid);
		// A new session starts without a controlling terminal.
		proc_clear_tty(group_leader);
	}
	proc_sid_connector(group_leader);
	sched_autogroup_create_attach(group_leader);
	return session;
}
