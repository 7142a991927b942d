// Scheduling priorities: setpriority and getpriority over a process, a
// process group or a user's processes.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/user_namespace.h>
#include <uapi/varno/resource.h>

// Applies niceval to p; error is the result so far, which a refusal
// replaces and a success turns from -ESRCH into 0.
extern "C" int set_one_prio(struct task_struct *p, int niceval, int error)
{
	const struct cred *cred = current_cred();
	const struct cred *pcred;
	{
		RcuReadGuard guard;
		pcred = __task_cred(p);
		if (!uid_eq(pcred->uid, cred->euid) && !uid_eq(pcred->euid, cred->euid) &&
		    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
			return -EPERM;
	}
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	int no_nice = security_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

// Calls fn for every thread the selector names; returns -ESRCH when the
// selector itself names nobody (PRIO_USER with an unknown user), else 0.
template <typename Fn>
static int for_each_selected(int which, int who, Fn fn)
{
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		return 0;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (!pgrp)
			return 0;
		struct task_struct *g;
		hlist_for_each_entry(g, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
			struct task_struct *t;
			for_each_thread(g, t)
				fn(t);
		}
		return 0;
	}
	default: { // PRIO_USER
		const struct cred *cred = current_cred();
		kuid_t uid = cred->uid;
		struct user_struct *user = nullptr;
		if (who) {
			uid = make_kuid(cred->user_ns, static_cast<uid_t>(who));
			if (!uid_eq(uid, cred->uid)) {
				user = find_user(uid);
				if (!user)
					return -ESRCH;
			}
		}
		struct task_struct *g;
		for_each_process(g) {
			struct task_struct *t;
			for_each_thread(g, t) {
				if (uid_eq(task_uid(t), uid))
					fn(t);
			}
		}
		free_uid(user);
		return 0;
	}
	}
}

extern "C" long sys_setpriority(int which, int who, int niceval)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;
	int error = -ESRCH;
	RcuReadGuard rcu;
	ReadLockGuard guard(tasklist_lock);
	int selected = for_each_selected(which, who, [&](struct task_struct *p) {
		error = set_one_prio(p, niceval, error);
	});
	return selected ? selected : error;
}

extern "C" long sys_getpriority(int which, int who)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	long retval = -ESRCH;
	RcuReadGuard rcu;
	ReadLockGuard guard(tasklist_lock);
	int selected = for_each_selected(which, who, [&](struct task_struct *p) {
		long niceval = 20 - task_nice(p);
		if (niceval > retval)
			retval = niceval;
	});
	return selected ? selected : retval;
}
