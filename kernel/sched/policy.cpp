// The scheduling-policy system calls. sched_setattr and sched_getattr
// carry a whole sched_attr and take its size from the caller, so that a
// later, longer record still works as long as what this kernel does not
// know of it is zero; the older calls carry only a sched_param and put
// reset-on-fork into the policy number.
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/time.h>
#include <varno/uaccess.h>

#include "sched.h"

namespace {

// The caller's task for 0, else the one the pid names in the caller's
// namespace. RCU read side held.
struct task_struct *find_process_by_pid(pid_t pid)
{
	return pid ? find_task_by_vpid(pid) : current;
}

// Copies the record by the size protocol: a size the kernel cannot take
// is answered with -E2BIG and its own size written back.
long sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
	if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	u32 size;
	if (get_user(size, &uattr->size))
		return -EFAULT;
	if (size == 0)
		size = SCHED_ATTR_SIZE_VER0;
	bool too_big = size > PAGE_SIZE || size < SCHED_ATTR_SIZE_VER0;
	if (!too_big && size > SCHED_ATTR_SIZE_VER0) {
		// Only zeros may follow the part this kernel knows.
		const unsigned char __user *addr = reinterpret_cast<const unsigned char __user *>(uattr);
		for (u32 i = SCHED_ATTR_SIZE_VER0; i < size && !too_big; i++) {
			unsigned char val;
			if (get_user(val, addr + i))
				return -EFAULT;
			too_big = val != 0;
		}
	}
	if (too_big) {
		const u32 known = SCHED_ATTR_SIZE_VER0;
		return put_user(known, &uattr->size) ? -EFAULT : -E2BIG;
	}
	if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	return 0;
}


// Runs read(p) under RCU on the task pid names (0: the caller), once the
// security module lets the caller read its scheduling: -ESRCH when no
// such task exists.
template <typename Read>
long read_task_scheduling(pid_t pid, Read &&read)
{
	RcuReadGuard rcu;
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	if (const int ret = security_task_getscheduler(p))
		return ret;
	return read(p);
}

// sched_setscheduler and sched_setparam: policy -1 keeps the task's own.
long do_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lparam;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	RcuReadGuard rcu;
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	return sched_setscheduler(p, policy, &lparam);
}

} // namespace

extern "C" long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

extern "C" long sys_sched_setparam(pid_t pid, struct sched_param __user *param)
{
	return do_sched_setscheduler(pid, -1, param);
}

extern "C" long sys_sched_getscheduler(pid_t pid)
{
	if (pid < 0)
		return -EINVAL;
	return read_task_scheduling(pid, [](struct task_struct *p) -> long {
		long policy = p->policy;
		if (p->sched_reset_on_fork)
			policy |= SCHED_RESET_ON_FORK;
		return policy;
	});
}

extern "C" long sys_sched_getparam(pid_t pid, struct sched_param __user *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lp = {};
	const long ret = read_task_scheduling(pid, [&](struct task_struct *p) -> long {
		// Only the real-time policies have a priority of their own.
		if (rt_policy(static_cast<int>(p->policy)))
			lp.sched_priority = static_cast<int>(p->rt_priority);
		return 0;
	});
	if (ret)
		return ret;
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

// The old relative call of 32-bit programs: the nice value moves by
// increment, within -20..19; only a privileged caller (or one within its
// nice limit) moves it down.
extern "C" long sys_nice(int increment)
{
	increment = clamp(increment, -40, 40);
	const int nice = clamp(task_nice(current) + increment, MIN_NICE, MAX_NICE);
	if (increment < 0 && !can_nice(current, nice))
		return -EPERM;
	if (const int err = security_task_setnice(current, nice))
		return err;
	set_user_nice(current, nice);
	return 0;
}

// A priority bound of policy: real_time for the real-time policies, 0 for
// the others, -EINVAL for a policy that does not exist.
static long priority_bound(int policy, long real_time)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return real_time;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
		return 0;
	default:
		return -EINVAL;
	}
}

extern "C" long sys_sched_get_priority_max(int policy)
{
	return priority_bound(policy, MAX_USER_RT_PRIO - 1);
}

extern "C" long sys_sched_get_priority_min(int policy)
{
	return priority_bound(policy, 1);
}

extern "C" long sys_sched_rr_get_interval(pid_t pid, struct timespec __user *interval)
{
	if (pid < 0)
		return -EINVAL;
	unsigned int time_slice = 0;
	const long ret = read_task_scheduling(pid, [&](struct task_struct *p) -> long {
		TaskRqGuard locked(p);
		if (p->sched_class->get_rr_interval)
			time_slice = p->sched_class->get_rr_interval(locked.rq(), p);
		return 0;
	});
	if (ret)
		return ret;
	struct timespec t;
	jiffies_to_timespec(time_slice, &t);
	return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

extern "C" long sys_sched_setattr(pid_t pid, struct sched_attr __user *uattr, unsigned int flags)
{
	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	struct sched_attr attr;
	long ret = sched_copy_attr(uattr, &attr);
	if (ret)
		return ret;
	// Out-of-range nice values are clamped, not refused.
	if (attr.sched_nice < MIN_NICE)
		attr.sched_nice = MIN_NICE;
	if (attr.sched_nice > MAX_NICE)
		attr.sched_nice = MAX_NICE;
	if (static_cast<s32>(attr.sched_policy) < 0)
		return -EINVAL;
	RcuReadGuard rcu;
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	return sched_setattr(p, &attr);
}

extern "C" long sys_sched_getattr(pid_t pid, struct sched_attr __user *uattr, unsigned int size,
				  unsigned int flags)
{
	if (!uattr || pid < 0 || size > PAGE_SIZE || size < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	struct sched_attr attr = {};
	const long ret = read_task_scheduling(pid, [&](struct task_struct *p) -> long {
		attr.size = SCHED_ATTR_SIZE_VER0;
		attr.sched_policy = p->policy;
		if (p->sched_reset_on_fork)
			attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		if (task_has_dl_policy(p)) {
			attr.sched_priority = p->rt_priority;
			attr.sched_runtime = p->dl.dl_runtime;
			attr.sched_deadline = p->dl.dl_deadline;
			attr.sched_period = p->dl.dl_period;
			attr.sched_flags = p->dl.flags;
		} else if (rt_policy(static_cast<int>(p->policy))) {
			attr.sched_priority = p->rt_priority;
		} else {
			attr.sched_nice = task_nice(p);
		}
		return 0;
	});
	if (ret)
		return ret;
	const unsigned long addr = reinterpret_cast<unsigned long>(uattr);
	if (addr + size < addr || !access_ok(uattr, size))
		return -EFAULT;
	if (copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	return 0;
}
