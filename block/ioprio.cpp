// I/O priorities of processes: ioprio_set and ioprio_get over one thread,
// a process group or every thread of a user, and the value kept in each
// task's I/O context.
#include <varno/ioprio.h>

#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iocontext.h>
#include <varno/memblock.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/user_namespace.h>

#include "ioprio-rules.h"

extern "C" {

int set_task_ioprio(struct task_struct *task, int ioprio)
{
	{
		RcuReadGuard rcu;
		const struct cred *cred = current_cred();
		const struct cred *tcred = __task_cred(task);
		if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE))
			return -EPERM;
	}
	int err = security_task_setioprio(task, ioprio);
	if (err)
		return err;
	// No context for the task (no memory, or it is on its way out): the
	// call still succeeds, with nothing to change.
	struct io_context *ioc = get_task_io_context(task, GFP_ATOMIC, NUMA_NO_NODE);
	if (ioc) {
		ioc->ioprio = static_cast<unsigned short>(ioprio);
		put_io_context(ioc);
	}
	return 0;
}
EXPORT_SYMBOL(set_task_ioprio);

int ioprio_best(unsigned short aprio, unsigned short bprio) { return ioprio_rules::best(aprio, bprio); }

} // extern "C"

namespace {

// The priority one task reports: the security module's refusal, the
// value in its context, or class none level 4 without one.
int get_task_ioprio(struct task_struct *p)
{
	int ret = security_task_getioprio(p);
	if (ret)
		return ret;
	ret = IOPRIO_NONE_DEFAULT;
	SpinLockGuard guard(p->alloc_lock);
	if (p->io_context)
		ret = p->io_context->ioprio;
	return ret;
}

// The threads a process-group selector names: who 0 is the caller's
// group. Calls fn(process, thread) for each, going on to the next process
// when fn answers false. False when there is no such group.
template <typename Fn>
bool for_each_pgrp_thread(int who, Fn fn)
{
	struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
	if (!pgrp)
		return false;
	struct task_struct *g;
	hlist_for_each_entry(g, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		struct task_struct *t;
		for_each_thread(g, t) {
			if (!fn(t))
				break;
		}
	}
	return true;
}

// Every thread whose real user is uid, until fn answers false.
template <typename Fn>
void for_each_user_thread(kuid_t uid, Fn fn)
{
	struct task_struct *g;
	for_each_process(g) {
		struct task_struct *t;
		for_each_thread(g, t) {
			if (uid_eq(task_uid(t), uid) && !fn(t))
				return;
		}
	}
}

// Holds a looked-up user record until the call ends (none for the
// caller's own).
struct UserRef {
	struct user_struct *user = nullptr;
	~UserRef() { free_uid(user); }
};

} // namespace

extern "C" long sys_ioprio_set(int which, int who, int ioprio)
{
	// The capability is asked only for the class that needs it: a granted
	// check marks the task as having used its privilege.
	const bool may_admin = IOPRIO_PRIO_CLASS(ioprio) == IOPRIO_CLASS_RT && capable(CAP_SYS_ADMIN);
	int err = ioprio_rules::check_value(ioprio, may_admin);
	if (err)
		return err;
	if (!ioprio_rules::known_selector(which))
		return -EINVAL;

	long ret = -ESRCH;
	RcuReadGuard rcu;
	ReadLockGuard guard(tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	}
	case IOPRIO_WHO_PGRP:
		// An error ends the walk over that process's threads only; the
		// answer is the last attempt's.
		for_each_pgrp_thread(who, [&](struct task_struct *t) {
			ret = set_task_ioprio(t, ioprio);
			return ret == 0;
		});
		break;
	default: { // IOPRIO_WHO_USER
		const struct cred *cred = current_cred();
		kuid_t uid = make_kuid(cred->user_ns, static_cast<uid_t>(who));
		if (!uid_valid(uid))
			break;
		UserRef ref;
		if (who) {
			ref.user = find_user(uid);
			if (!ref.user)
				break;
		}
		// The first error ends the walk.
		for_each_user_thread(uid, [&](struct task_struct *t) {
			ret = set_task_ioprio(t, ioprio);
			return ret == 0;
		});
		break;
	}
	}
	return ret;
}

extern "C" long sys_ioprio_get(int which, int who)
{
	if (!ioprio_rules::known_selector(which))
		return -EINVAL;

	long ret = -ESRCH;
	// Folds one thread's answer into the result: errors are skipped, the
	// first value taken, each further one kept only when better.
	auto combine = [&](struct task_struct *t) {
		int tmp = get_task_ioprio(t);
		if (tmp < 0)
			return true;
		ret = ret == -ESRCH ? tmp
				    : ioprio_best(static_cast<unsigned short>(ret), static_cast<unsigned short>(tmp));
		return true;
	};

	RcuReadGuard rcu;
	ReadLockGuard guard(tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = get_task_ioprio(p);
		break;
	}
	case IOPRIO_WHO_PGRP:
		for_each_pgrp_thread(who, combine);
		break;
	default: { // IOPRIO_WHO_USER
		// who 0 is the caller's own user here, not user id 0.
		const struct cred *cred = current_cred();
		UserRef ref;
		struct user_struct *user = cred->user;
		if (who) {
			kuid_t uid = make_kuid(cred->user_ns, static_cast<uid_t>(who));
			if (!uid_valid(uid))
				break;
			ref.user = find_user(uid);
			if (!ref.user)
				break;
			user = ref.user;
		}
		for_each_user_thread(user->uid, combine);
		break;
	}
	}
	return ret;
}
