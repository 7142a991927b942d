// Process tracing: the access check (also asked by kcmp, /proc and the
// robust-list and address-space readers), the tracer/tracee link, attach,
// seize and detach, the generic requests and the ptrace system call.
#include <asm/sigcontext32.h>
#include <asm/ptrace.h>
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cn_proc.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/memory.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/regset.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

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

// ------------------------------------------------------------ the link

extern "C" void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
}

extern "C" void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->ptrace);
	child->ptrace = 0;
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);

	SpinLockGuard guard(child->sighand->siglock);
	task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
	task_clear_jobctl_trapping(child);

	// A detached task of a stopped (or stopping) group stops again as an
	// ordinary group stop.
	if (!(child->flags & PF_EXITING) &&
	    (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
		child->jobctl |= JOBCTL_STOP_PENDING;
		if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
			child->jobctl |= SIGSTOP;
	}
	if (child->jobctl & JOBCTL_STOP_PENDING || (child->state & __TASK_TRACED))
		signal_wake_up_state(child, __TASK_TRACED);
}

extern "C" void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	if (!ptrace || !current->ptrace)
		return;
	child->ptrace = current->ptrace;
	__ptrace_link(child, current->parent);
	if (child->ptrace & PT_SEIZED)
		task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
	else
		sigaddset(&child->pending.signal, SIGSTOP);
	set_tsk_thread_flag(child, TIF_SIGPENDING);
}

// ------------------------------------------------------------ freezing

static bool ptrace_freeze_traced(struct task_struct *task)
{
	// A listening tracee is not stopped for the tracer's purposes.
	if (task->jobctl & JOBCTL_LISTENING)
		return false;
	bool ret = false;
	SpinLockIrqGuard guard(task->sighand->siglock);
	if ((task->state & __TASK_TRACED) && !__fatal_signal_pending(task)) {
		task->state = __TASK_TRACED;
		ret = true;
	}
	return ret;
}

static void ptrace_unfreeze_traced(struct task_struct *task)
{
	if (task->state != __TASK_TRACED)
		return;
	WARN_ON(!task->ptrace || task->parent != current);
	SpinLockIrqGuard guard(task->sighand->siglock);
	if (__fatal_signal_pending(task))
		wake_up_state(task, __TASK_TRACED);
	else
		task->state = TASK_TRACED;
}

static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;
	{
		ReadLockGuard guard(tasklist_lock);
		if (child->ptrace && child->parent == current) {
			WARN_ON(child->state == __TASK_TRACED);
			if (ignore_state || ptrace_freeze_traced(child))
				ret = 0;
		}
	}
	if (!ret && !ignore_state) {
		if (!wait_task_inactive(child, __TASK_TRACED)) {
			// The stop was abandoned (a fatal signal): nothing to freeze.
			WARN_ON(child->state == __TASK_TRACED);
			ret = -ESRCH;
		}
	}
	return ret;
}

// ------------------------------------------------------------ attach

namespace {

int trapping_wait_action(void *)
{
	schedule();
	return 0;
}

} // namespace

static int ptrace_traceme(void)
{
	int ret = -EPERM;
	WriteLockIrqGuard guard(tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		// A parent on its way out would hand the tracee to nobody: the
		// call succeeds but links nothing.
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			__ptrace_link(current, current->real_parent);
		}
	}
	return ret;
}

static int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	audit_ptrace(task);
	bool seize = request == PTRACE_SEIZE;
	unsigned int word;
	if (seize) {
		if (addr != 0 || (flags & ~PTRACE_O_MASK))
			return -EIO;
		word = PT_PTRACED | PT_SEIZED | static_cast<unsigned int>(flags << PT_OPT_FLAG_SHIFT);
	} else {
		word = PT_PTRACED;
	}

	if (unlikely(task->flags & PF_KTHREAD) || same_thread_group(task, current))
		return -EPERM;

	int retval;
	{
		InterruptibleMutexGuard cred_guard(task->signal->cred_guard_mutex);
		if (cred_guard.error())
			return -ERESTARTNOINTR;
		task_lock(task);
		retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
		task_unlock(task);
		if (retval)
			return retval;

		WriteLockIrqGuard guard(tasklist_lock);
		if (unlikely(task->exit_state) || unlikely(task->ptrace))
			return -EPERM;
		{
			RcuReadGuard rcu;
			if (ns_capable(__task_cred(task)->user_ns, CAP_SYS_PTRACE))
				word |= PT_PTRACE_CAP;
		}
		task->ptrace = word;
		__ptrace_link(task, current);

		if (!seize)
			send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);

		// A task already stopped re-enters the stop as a trace stop.
		SpinLockGuard sig(task->sighand->siglock);
		if ((task->state & __TASK_STOPPED) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
			signal_wake_up_state(task, __TASK_STOPPED);
	}
	wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, trapping_wait_action, TASK_UNINTERRUPTIBLE);
	proc_ptrace_connector(task, PTRACE_ATTACH);
	return 0;
}

// Whether the tracee is now dead (to be released by the caller).
static bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;

	bool dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer)) {
			dead = do_notify_parent(p, p->exit_signal);
		} else {
			struct k_sigaction *k = &tracer->sighand->action[SIGCHLD - 1];
			if (k->sa.sa_handler == SIG_IGN || (k->sa.sa_flags & SA_NOCLDWAIT)) {
				__wake_up_parent(p, tracer);
				dead = true;
			}
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

static int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (!valid_signal(data))
		return -EIO;
	ptrace_disable(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

	bool dead = false;
	{
		WriteLockIrqGuard guard(tasklist_lock);
		// A SIGKILL may have detached it already (its release).
		if (child->ptrace) {
			child->exit_code = static_cast<int>(data);
			dead = __ptrace_detach(current, child);
		}
	}
	proc_ptrace_connector(child, PTRACE_DETACH);
	if (unlikely(dead))
		release_task(child);
	return 0;
}

extern "C" void exit_ptrace(struct task_struct *tracer)
{
	if (likely(list_empty(&tracer->ptraced)))
		return;
	LIST_HEAD(dead);
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		if (unlikely(p->ptrace & PT_EXITKILL))
			send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, &dead);
	}
	// Handed over: the exit path holds tasklist_lock for writing and gets
	// it back held.
	write_unlock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&tracer->ptraced));
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
	write_lock_irq(&tasklist_lock);
}

// ------------------------------------------------------------ requests

extern "C" int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	unsigned long tmp;
	int copied = access_process_vm(tsk, addr, &tmp, sizeof(tmp), 0);
	if (copied != sizeof(tmp))
		return -EIO;
	return put_user(tmp, reinterpret_cast<unsigned long __user *>(data));
}

extern "C" int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	int copied = access_process_vm(tsk, addr, &data, sizeof(data), 1);
	return copied == sizeof(data) ? 0 : -EIO;
}

static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~PTRACE_O_MASK)
		return -EINVAL;
	unsigned int flags = child->ptrace;
	flags &= ~static_cast<unsigned int>(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
	flags |= static_cast<unsigned int>(data << PT_OPT_FLAG_SHIFT);
	child->ptrace = flags;
	return 0;
}

static int ptrace_getsiginfo(struct task_struct *child, siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;
	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo != nullptr)) {
			copy_siginfo(info, child->last_siginfo);
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

static int ptrace_setsiginfo(struct task_struct *child, const siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;
	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo != nullptr)) {
			copy_siginfo(child->last_siginfo, info);
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct ptrace_peeksiginfo_args arg;
	if (copy_from_user(&arg, reinterpret_cast<const void __user *>(addr), sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;

	struct sigpending *pending =
		(arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
	int off = static_cast<int>(arg.off);
	int i;
	int ret = 0;
	for (i = 0; i < arg.nr;) {
		siginfo_t info;
		bool found = false;
		if (off + i >= 0) {
			SpinLockIrqGuard guard(child->sighand->siglock);
			int pos = off + i;
			struct sigqueue *q;
			list_for_each_entry(q, &pending->list, list) {
				if (!pos--) {
					copy_siginfo(&info, &q->info);
					found = true;
					break;
				}
			}
		}
		if (!found)
			break;
		siginfo_t __user *uinfo = reinterpret_cast<siginfo_t __user *>(data);
		if (copy_siginfo_to_user(uinfo, &info) ||
		    put_user(info.si_code, &uinfo->si_code)) {
			ret = -EFAULT;
			break;
		}
		data += sizeof(siginfo_t);
		i++;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return i > 0 ? i : ret;
}

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	if (request == PTRACE_SYSCALL)
		set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		set_tsk_thread_flag(child, TIF_SYSCALL_EMU);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);

	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);

	// The signal word and the wake-up go together under the siglock so
	// that another thread of the tracer cannot see one without the other.
	SpinLockIrqGuard guard(child->sighand->siglock);
	child->exit_code = static_cast<int>(data);
	wake_up_state(child, __TASK_TRACED);
	return 0;
}

static const struct user_regset *find_regset(const struct user_regset_view *view, unsigned int type)
{
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type == type)
			return &view->regsets[i];
	return nullptr;
}

struct ptrace_iovec {
	u64 iov_base;
	u64 iov_len;
};
static_assert(sizeof(ptrace_iovec) == 16);

static int ptrace_regset(struct task_struct *task, long req, unsigned int type, struct ptrace_iovec *kiov)
{
	const struct user_regset_view *view = task_user_regset_view(task);
	const struct user_regset *regset = find_regset(view, type);
	if (!regset || (kiov->iov_len % regset->size) != 0)
		return -EINVAL;
	u64 total = static_cast<u64>(regset->n) * regset->size;
	if (kiov->iov_len > total)
		kiov->iov_len = total;
	void __user *ubuf = reinterpret_cast<void __user *>(kiov->iov_base);
	unsigned int len = static_cast<unsigned int>(kiov->iov_len);
	if (req == PTRACE_GETREGSET) {
		if (!regset->get)
			return -EOPNOTSUPP;
		if (!access_ok(ubuf, len))
			return -EFAULT;
		return regset->get(task, regset, 0, len, nullptr, ubuf);
	}
	if (!regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(ubuf, len))
		return -EFAULT;
	return regset->set(task, regset, 0, len, nullptr, ubuf);
}

extern "C" long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	bool seized = child->ptrace & PT_SEIZED;
	siginfo_t siginfo;
	void __user *datavp = reinterpret_cast<void __user *>(data);
	unsigned long flags;
	int ret = -EIO;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(child->ptrace_message, static_cast<unsigned long __user *>(datavp));
	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user(static_cast<siginfo_t __user *>(datavp), &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		if (copy_from_user(&siginfo, datavp, sizeof(siginfo_t)))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);
	case PTRACE_GETSIGMASK:
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		return copy_to_user(datavp, &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
	case PTRACE_SETSIGMASK: {
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		sigset_t newset;
		if (copy_from_user(&newset, datavp, sizeof(sigset_t)))
			return -EFAULT;
		sigdelset(&newset, SIGKILL);
		sigdelset(&newset, SIGSTOP);
		// The tracee recalculates its pending state when it resumes.
		SpinLockIrqGuard guard(child->sighand->siglock);
		child->blocked = newset;
		return 0;
	}
	case PTRACE_INTERRUPT:
		if (unlikely(!seized || !lock_task_sighand(child, &flags)))
			return -EIO;
		if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
			signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
		unlock_task_sighand(child, &flags);
		return 0;
	case PTRACE_LISTEN:
		if (unlikely(!seized || !lock_task_sighand(child, &flags)))
			return -EIO;
		{
			constexpr int event_stop = 128;
			siginfo_t *si = child->last_siginfo;
			if (likely(si && (si->si_code >> 8) == event_stop)) {
				child->jobctl |= JOBCTL_LISTENING;
				// An event already waiting re-traps at once.
				if (child->jobctl & JOBCTL_TRAP_NOTIFY)
					signal_wake_up_state(child, __TASK_TRACED);
				ret = 0;
			}
		}
		unlock_task_sighand(child, &flags);
		return ret;
	case PTRACE_DETACH:
		return ptrace_detach(child, static_cast<unsigned int>(data));
	case PTRACE_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		if (child->exit_state)
			return 0;
		return ptrace_resume(child, request, SIGKILL);
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct ptrace_iovec kiov;
		auto *uiov = static_cast<struct ptrace_iovec __user *>(datavp);
		if (!access_ok(uiov, sizeof(*uiov)) || copy_from_user(&kiov, uiov, sizeof(kiov)))
			return -EFAULT;
		ret = ptrace_regset(child, request, static_cast<unsigned int>(addr), &kiov);
		if (!ret)
			ret = put_user(kiov.iov_len, &uiov->iov_len);
		return ret;
	}
	default:
		return -EIO;
	}
}

static struct task_struct *ptrace_get_task_struct(pid_t pid)
{
	RcuReadGuard guard;
	struct task_struct *child = find_task_by_vpid(pid);
	if (child)
		get_task_struct(child);
	return child;
}

// The steps of the call; the architecture's request handler (native or
// 32-bit) runs the requests on a stopped tracee.
template <typename ArchPtrace>
static long ptrace_call(long request, long pid, unsigned long addr, unsigned long data, ArchPtrace arch)
{
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	struct task_struct *child = ptrace_get_task_struct(static_cast<pid_t>(pid));
	if (!child)
		return -ESRCH;

	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
	} else {
		ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
		if (!ret) {
			ret = arch(child, request, addr, data);
			if (ret || request != PTRACE_DETACH)
				ptrace_unfreeze_traced(child);
		}
	}
	put_task_struct(child);
	return ret;
}

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	return ptrace_call(request, pid, addr, data, arch_ptrace);
}

// ------------------------------------------------------- 32-bit tracers

namespace {

// The 32-bit iovec of the register-set requests.
struct compat_ptrace_iovec {
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(compat_ptrace_iovec) == 8);

} // namespace

extern "C" long compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data)
{
	void __user *datap = reinterpret_cast<void __user *>(static_cast<unsigned long>(data));
	siginfo_t siginfo;
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: {
		u32 word;
		if (access_process_vm(child, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		return put_user(word, static_cast<u32 __user *>(datap));
	}
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return access_process_vm(child, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
	case PTRACE_GETEVENTMSG:
		return put_user(static_cast<u32>(child->ptrace_message), static_cast<u32 __user *>(datap));
	case PTRACE_GETSIGINFO: {
		memset(&siginfo, 0, sizeof(siginfo));
		int ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user32(static_cast<compat_siginfo_t __user *>(datap), &siginfo);
		return ret;
	}
	case PTRACE_SETSIGINFO:
		memset(&siginfo, 0, sizeof(siginfo));
		if (copy_siginfo_from_user32(&siginfo, static_cast<const compat_siginfo_t __user *>(datap)))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		auto *uiov = static_cast<struct compat_ptrace_iovec __user *>(datap);
		struct compat_ptrace_iovec ciov;
		if (!access_ok(uiov, sizeof(*uiov)) || copy_from_user(&ciov, uiov, sizeof(ciov)))
			return -EFAULT;
		struct ptrace_iovec kiov = {ciov.iov_base, ciov.iov_len};
		int ret = ptrace_regset(child, request, addr, &kiov);
		if (!ret)
			ret = put_user(static_cast<u32>(kiov.iov_len), &uiov->iov_len);
		return ret;
	}
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// ptrace of 32-bit and x32 callers: addresses and data are 32 bits.
extern "C" long compat_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	return ptrace_call(request, pid, addr, data,
			   [](struct task_struct *child, long req, unsigned long a, unsigned long d) {
				   return compat_arch_ptrace(child, req, static_cast<u32>(a), static_cast<u32>(d));
			   });
}
