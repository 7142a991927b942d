// Scheduler core: priorities and policies (nice values, the
// set-scheduler calls, priority inheritance's boosting) and the processor
// affinity calls; the rest of the core is in core.cpp.
#include <trace/events/sched.h>
#include <varno/blkdev.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/smp.h>
#include <varno/interrupt.h>
#include <asm/switch_to.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpuset.h>
#include <varno/cred.h>
#include <varno/dump_stack.h>
#include <varno/lockdep.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/smpboot.h>
#include <varno/sprintf.h>
#include <varno/stop_machine.h>
#include <varno/ratelimit.h>
#include <varno/rtmutex.h>
#include <varno/cpuset.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/cpu.h>
#include <varno/string.h>
#include <varno/wait.h>
#include "../workqueue_internal.h"
#include "sched.h"

// Priorities and policies.

// The priority from policy and parameters, without inheritance.
static int normal_prio(const struct task_struct *p)
{
	if (dl_policy(static_cast<int>(p->policy)))
		return MAX_DL_PRIO - 1;
	if (rt_policy(static_cast<int>(p->policy)))
		return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
	return p->static_prio;
}

// A class or priority change is told to the classes, which decide about
// rescheduling themselves.
static void check_class_changed(struct rq *rq, struct task_struct *p,
				const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_task(p)) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

extern "C" void set_user_nice(struct task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	TaskRqGuard guard(p);
	struct rq *rq = guard.rq();
	if (dl_policy(static_cast<int>(p->policy)) || rt_policy(static_cast<int>(p->policy))) {
		// Takes effect when the task returns to a fair policy.
		p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
		return;
	}
	int queued = task_on_rq_queued(p);
	if (queued)
		dequeue_task(rq, p, 0);
	p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
	set_load_weight(p);
	int old_prio = p->prio;
	p->normal_prio = normal_prio(p);
	if (!rt_prio(p->prio) && !dl_prio(p->prio))
		p->prio = p->normal_prio;
	int delta = p->prio - old_prio;
	if (queued) {
		enqueue_task(rq, p, 0);
		if (delta < 0 || (delta > 0 && task_running(rq, p)))
			resched_task(rq->curr);
	}
}
EXPORT_SYMBOL(set_user_nice);

// RLIMIT_NICE counts from 1 (nice 19) to 40 (nice -20), so that a limit
// of 0 allows no nice value below the current one.
extern "C" int can_nice(const struct task_struct *p, const int nice)
{
	if (nice < MIN_NICE || nice > MAX_NICE)
		return 0;
	unsigned long nice_rlim = static_cast<unsigned long>(20 - nice);
	return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

// Stores the parameters; the policy -1 keeps the task's own.
static void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
	int policy = static_cast<int>(attr->sched_policy);
	if (policy == -1)
		policy = static_cast<int>(p->policy);
	p->policy = static_cast<unsigned int>(policy);
	if (dl_policy(policy)) {
		struct sched_dl_entity *dl_se = &p->dl;
		init_dl_task_timer(dl_se);
		dl_se->dl_runtime = attr->sched_runtime;
		dl_se->dl_deadline = attr->sched_deadline;
		dl_se->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
		dl_se->flags = static_cast<unsigned int>(attr->sched_flags);
		dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
		dl_se->dl_throttled = 0;
		dl_se->dl_new = 1;
		dl_se->dl_yielded = 0;
	} else if (fair_policy(policy)) {
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
	}
	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p);
}

static void __setscheduler(struct task_struct *p, const struct sched_attr *attr)
{
	__setscheduler_params(p, attr);
	p->prio = p->normal_prio;
	if (dl_prio(p->prio))
		p->sched_class = &dl_sched_class;
	else if (rt_prio(p->prio))
		p->sched_class = &rt_sched_class;
	else
		p->sched_class = &fair_sched_class;
}

// With p's run queue locked: gives p the policy and priority of attr,
// taking it off its queue and out of the running slot around the change.
// A queued task goes back at the head when head_unless_lowered is set and
// its priority did not drop. Returns whether p was queued.
static bool change_scheduling_locked(struct rq *rq, struct task_struct *p, const struct sched_attr *attr,
				     bool head_unless_lowered)
{
	lockdep_assert_held(&rq->lock);
	const int oldprio = p->prio;
	const struct sched_class *prev_class = p->sched_class;
	bool was_queued = false;
	change_task_dequeued_locked(rq, p, [&](bool queued) {
		was_queued = queued;
		__setscheduler(p, attr);
		return head_unless_lowered && oldprio <= p->prio ? ENQUEUE_HEAD : 0;
	});
	check_class_changed(rq, p, prev_class, oldprio);
	return was_queued;
}

// The deadline parameters that the bandwidth arithmetic can hold.
static bool __checkparam_dl(const struct sched_attr *attr)
{
	constexpr u64 msb = 1ULL << 63;
	return attr->sched_deadline != 0 && attr->sched_runtime >= (1ULL << BW_SHIFT >> 10) &&
	       !(attr->sched_deadline & msb) && !(attr->sched_period & msb) &&
	       (!attr->sched_period || attr->sched_deadline <= attr->sched_period) &&
	       attr->sched_deadline >= attr->sched_runtime;
}

static bool valid_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR ||
	       policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

// The admission test of a policy change, under the root domain's dl_bw
// lock; the run-queue lock is held. True: admitted and accounted.
static bool dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	const u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	const u64 new_bw = dl_policy(policy) ? to_ratio(period, attr->sched_runtime) : 0;
	if (new_bw == p->dl.dl_bw)
		return false;
	const int cpu = static_cast<int>(task_cpu(p));
	struct dl_bw *dl_b = dl_bw_of(cpu);
	RawSpinLockGuard guard(dl_b->lock);
	DlChange change = DlChange::other;
	if (dl_policy(policy) && !task_has_dl_policy(p))
		change = DlChange::enter;
	else if (dl_policy(policy) && task_has_dl_policy(p))
		change = DlChange::change;
	else if (!dl_policy(policy) && task_has_dl_policy(p))
		change = DlChange::leave;
	return !dl_admit(change, dl_b->bw, dl_bw_cpus(cpu), &dl_b->total_bw, p->dl.dl_bw, new_bw);
}

// Every policy change ends here: checks (with user, those of an
// unprivileged caller too), admission of deadline bandwidth, then the
// requeue under the new class.
static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user)
{
	const int newprio = dl_policy(static_cast<int>(attr->sched_policy))
				    ? MAX_DL_PRIO - 1
				    : MAX_RT_PRIO - 1 - static_cast<int>(attr->sched_priority);
	int policy = static_cast<int>(attr->sched_policy);
	int oldpolicy = -1;
	bool reset_on_fork;
	BUG_ON(in_interrupt());
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = static_cast<int>(p->policy);
	} else {
		reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~static_cast<u64>(SCHED_FLAG_RESET_ON_FORK))
		return -EINVAL;
	if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	if (dl_policy(policy) && !__checkparam_dl(attr))
		return -EINVAL;
	if (rt_policy(policy) != (attr->sched_priority != 0))
		return -EINVAL;

	if (user && !capable(CAP_SYS_NICE)) {
		if (fair_policy(policy) && attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
			return -EPERM;
		if (rt_policy(policy)) {
			const unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
			if (policy != static_cast<int>(p->policy) && !rlim_rtprio)
				return -EPERM;
			if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
				return -EPERM;
		}
		// Reserving processor bandwidth is for the privileged alone.
		if (dl_policy(policy))
			return -EPERM;
		if (idle_policy(static_cast<int>(p->policy)) && !idle_policy(policy) &&
		    !can_nice(p, task_nice(p)))
			return -EPERM;
		const struct cred *cred = current_cred();
		const struct cred *pcred = __task_cred(p);
		if (!uid_eq(cred->euid, pcred->euid) && !uid_eq(cred->euid, pcred->uid))
			return -EPERM;
		if (p->sched_reset_on_fork && !reset_on_fork)
			return -EPERM;
	}
	if (user) {
		int ret = security_task_setscheduler(p);
		if (ret)
			return ret;
	}

	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	auto unlock = [&] { task_rq_unlock(rq, p, &flags); };
	if (p == rq->stop) {
		unlock();
		return -EINVAL;
	}
	if (policy == static_cast<int>(p->policy)) {
		bool changes = (fair_policy(policy) && attr->sched_nice != task_nice(p)) ||
			       (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
			       dl_policy(policy);
		if (!changes) {
			p->sched_reset_on_fork = reset_on_fork;
			unlock();
			return 0;
		}
	}
	if (user && dl_policy(policy) && rt_bandwidth_enabled()) {
		// Admission counts every processor of the domain: a task bound
		// to fewer would overload them.
		const struct root_domain *rd = rq->rd;
		if (!cpumask_subset(&rd->span, &p->cpus_allowed) || rd->dl_bw.bw == 0) {
			unlock();
			return -EPERM;
		}
	}
	if (unlikely(oldpolicy != -1 && oldpolicy != static_cast<int>(p->policy))) {
		policy = oldpolicy = -1;
		unlock();
		goto recheck;
	}
	if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
		unlock();
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	if (rt_mutex_check_prio(p, newprio)) {
		// Boosted at least as high: only the parameters change now.
		__setscheduler_params(p, attr);
		unlock();
		return 0;
	}

	// A task whose priority did not drop keeps its turn: it goes back at
	// the head of its queue.
	change_scheduling_locked(rq, p, attr, true);
	unlock();
	rt_mutex_adjust_pi(p);
	return 0;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	struct sched_attr attr = {};
	attr.sched_policy = static_cast<u32>(policy);
	attr.sched_priority = static_cast<u32>(param->sched_priority);
	attr.sched_nice = task_nice(p);
	// The legacy form carries reset-on-fork in the policy number.
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		attr.sched_policy = static_cast<u32>(policy & ~SCHED_RESET_ON_FORK);
	}
	return __sched_setscheduler(p, &attr, check);
}

extern "C" int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}
EXPORT_SYMBOL_GPL(sched_setscheduler);

extern "C" int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true);
}
EXPORT_SYMBOL_GPL(sched_setattr);

extern "C" int sched_setscheduler_nocheck(struct task_struct *p, int policy,
					  const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

extern "C" void rt_mutex_setprio(struct task_struct *p, int prio)
{
	BUG_ON(prio > MAX_PRIO);
	struct rq *rq = __task_rq_lock(p);
	RawSpinLockGuard rq_guard(rq->lock, adopt_lock);
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		return;
	}
	p->pi_top_task = rt_mutex_get_top_task(p);
	trace_sched_pi_setprio(p, prio);
	int oldprio = p->prio;
	const struct sched_class *prev_class = p->sched_class;
	change_task_dequeued_locked(rq, p, [p, prio, oldprio](bool) {
		int enqueue_flag = 0;
		if (dl_prio(prio)) {
			struct task_struct *pi_task = rt_mutex_get_top_task(p);
			if (!dl_prio(p->normal_prio) ||
			    (pi_task && dl_time_before(pi_task->dl.deadline, p->dl.deadline))) {
				p->dl.dl_boosted = 1;
				p->dl.dl_throttled = 0;
				enqueue_flag = ENQUEUE_REPLENISH;
			} else {
				p->dl.dl_boosted = 0;
			}
			p->sched_class = &dl_sched_class;
		} else if (rt_prio(prio)) {
			if (dl_prio(oldprio))
				p->dl.dl_boosted = 0;
			if (oldprio < prio)
				enqueue_flag = ENQUEUE_HEAD;
			p->sched_class = &rt_sched_class;
		} else {
			if (dl_prio(oldprio))
				p->dl.dl_boosted = 0;
			if (rt_prio(oldprio))
				p->rt.timeout = 0;
			p->sched_class = &fair_sched_class;
		}
		p->prio = prio;
		return enqueue_flag;
	});
	check_class_changed(rq, p, prev_class, oldprio);
}

// Every thread with an address space becomes a fair task of nice 0; a
// fair one only loses a negative nice value. Kernel threads keep their
// policy: some need it to work at all.
extern "C" void normalize_rt_tasks(void)
{
	ReadLockIrqSaveGuard tasklist(tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		p = g;
		do {
			if (!p->mm)
				continue;
			bool lower_nice = false;
			{
				TaskRqGuard guard(p);
				struct rq *rq = guard.rq();
				// The running task's start stays: its slice so far
				// is charged against it, not the whole clock.
				if (!task_current(rq, p))
					p->se.exec_start = 0;
				if (!dl_task(p) && !rt_task(p)) {
					lower_nice = task_nice(p) < 0;
				} else {
					struct sched_attr attr = {};
					attr.sched_policy = SCHED_NORMAL;
					// Leaving the deadline class gives its
					// bandwidth back; that always succeeds.
					if (dl_task(p) || task_has_dl_policy(p))
						dl_overflow(p, SCHED_NORMAL, &attr);
					if (change_scheduling_locked(rq, p, &attr, false))
						resched_task(rq->curr);
				}
			}
			if (lower_nice)
				set_user_nice(p, 0);
		} while_each_thread(g, p);
	}
}

// Processor affinity calls.

// The caller may change p's affinity: same owner, or the nice capability
// in p's user namespace.
static bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	RcuReadGuard rcu;
	const struct cred *pcred = __task_cred(p);
	return uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
}

extern "C" long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	struct task_struct *p;
	{
		RcuReadGuard rcu;
		p = pid ? find_task_by_vpid(pid) : current;
		if (!p)
			return -ESRCH;
		// The call may sleep: the task is kept by a reference.
		get_task_struct(p);
	}
	struct TaskRef {
		struct task_struct *p;
		~TaskRef() { put_task_struct(p); }
	} ref{p};
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	if (!check_same_owner(p)) {
		bool allowed;
		{
			RcuReadGuard rcu;
			allowed = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
		}
		if (!allowed)
			return -EPERM;
	}
	if (int err = security_task_setscheduler(p))
		return err;
	// p may use only what its cpuset gives it.
	struct cpumask allowed;
	cpuset_cpus_allowed(p, &allowed);
	struct cpumask new_mask;
	cpumask_and(&new_mask, in_mask, &allowed);
	// Admission counted the deadline task against every processor of its
	// root domain: it may not be held to fewer.
	if (task_has_dl_policy(p) && rt_bandwidth_enabled()) {
		RcuReadGuard rcu;
		if (!cpumask_subset(&task_rq(p)->rd->span, &new_mask))
			return -EBUSY;
	}
	// The cpuset may have changed while the mask was applied: p then gets
	// what its cpuset allows now.
	for (;;) {
		if (const int err = set_cpus_allowed_ptr(p, &new_mask))
			return err;
		cpuset_cpus_allowed(p, &allowed);
		if (cpumask_subset(&new_mask, &allowed))
			return 0;
		cpumask_copy(&new_mask, &allowed);
	}
}

extern "C" long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
	RcuReadGuard rcu;
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p)
		return -ESRCH;
	if (const int err = security_task_getscheduler(p))
		return err;
	RawSpinLockIrqSaveGuard pi_guard(p->pi_lock);
	cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
	return 0;
}

extern "C" long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
	struct cpumask new_mask;
	// A short mask leaves the processors beyond it out; a long one is
	// read only as far as the kernel's mask reaches.
	cpumask_clear(&new_mask);
	const unsigned int size = len < cpumask_size() ? len : cpumask_size();
	if (copy_from_user(cpumask_bits(&new_mask), user_mask_ptr, size))
		return -EFAULT;
	return sched_setaffinity(pid, &new_mask);
}

extern "C" long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
	if ((len * BITS_PER_BYTE) < static_cast<unsigned>(nr_cpu_ids))
		return -EINVAL;
	if (len & (sizeof(unsigned long) - 1))
		return -EINVAL;
	struct cpumask mask;
	long ret = sched_getaffinity(pid, &mask);
	if (ret)
		return ret;
	const unsigned int size = len < cpumask_size() ? len : cpumask_size();
	if (copy_to_user(user_mask_ptr, cpumask_bits(&mask), size))
		return -EFAULT;
	return size;
}
