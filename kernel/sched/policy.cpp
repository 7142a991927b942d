// The policy system calls that carry a whole sched_attr: sched_setattr and
// sched_getattr. Both take the record's size from the caller, so that a
// later, longer record still works as long as what this kernel does not
// know of it is zero.
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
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

} // namespace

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
	{
		RcuReadGuard rcu;
		struct task_struct *p = find_process_by_pid(pid);
		if (!p)
			return -ESRCH;
		int ret = security_task_getscheduler(p);
		if (ret)
			return ret;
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
	}
	const unsigned long addr = reinterpret_cast<unsigned long>(uattr);
	if (addr + size < addr || !access_ok(uattr, size))
		return -EFAULT;
	if (copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	return 0;
}
