// The signal system calls: actions and masks, pending sets, waiting for a
// signal, the alternate stack and sending, with the copy of a siginfo
// out to user space.
//
// Every pending queue, action and mask of a thread group is guarded by its
// sighand's siglock, taken with interrupts off.
#include <asm/kdebug.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/restart_block.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include "exit.h"

#include "signal_internal.h"

// ------------------------------------------------------- actions and masks

extern "C" int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current;
	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;

	struct k_sigaction *k = &p->sighand->action[sig - 1];
	SpinLockIrqGuard guard(p->sighand->siglock);
	if (oact)
		*oact = *k;
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		*k = *act;
		p->sighand->actions_reset = false;
		// A signal now ignored is dropped wherever it is pending,
		// blocked or not.
		if (sig_handler_ignored(sig_handler(p, sig), sig)) {
			sigset_t mask;
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			flush_group_queues(p, &mask);
		}
	}
	return 0;
}

extern "C" void kernel_sigaction(int sig, __sighandler_t action)
{
	SpinLockIrqGuard guard(current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = action;
	current->sighand->actions_reset = false;
	if (action == SIG_IGN) {
		sigset_t mask;
		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
}

extern "C" long sys_rt_sigaction(int sig, const struct sigaction __user *act,
				 struct sigaction __user *oact, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	struct k_sigaction new_sa, old_sa;
	if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
		return -EFAULT;
	int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
	if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
		return -EFAULT;
	return ret;
}

// The old one-shot handler: reset to the default on delivery and not
// blocked while it runs.
extern "C" long sys_signal(int sig, __sighandler_t handler)
{
	struct k_sigaction new_sa, old_sa;
	new_sa.sa.sa_handler = handler;
	new_sa.sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	new_sa.sa.sa_restorer = nullptr;
	sigemptyset(&new_sa.sa.sa_mask);
	const int ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : reinterpret_cast<long>(old_sa.sa.sa_handler);
}

extern "C" long sys_sgetmask(void)
{
	return static_cast<long>(current->blocked.sig[0]);
}

// The old mask word is a signed 32-bit value: its top bit widens over
// every real-time signal, as the answer's does.
extern "C" long sys_ssetmask(int newmask)
{
	const long old = static_cast<s32>(current->blocked.sig[0]);
	sigset_t newset;
	siginitset(&newset, static_cast<unsigned long>(static_cast<long>(newmask)));
	set_current_blocked(&newset);
	return old;
}

extern "C" long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset,
				   size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t old_set = current->blocked;
	if (nset) {
		sigset_t new_set;
		if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
		return -EFAULT;
	return 0;
}

extern "C" long do_sigpending(void __user *set, unsigned long sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t pending;
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
	}
	// Only what is pending because it is blocked.
	sigandsets(&pending, &current->blocked, &pending);
	if (copy_to_user(set, &pending, sigsetsize))
		return -EFAULT;
	return 0;
}

extern "C" long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize)
{
	return do_sigpending(uset, sigsetsize);
}

// The old forms with a word-sized mask. On this machine a word holds every
// signal, so they are the real-time calls with the size fixed at one word;
// no table slot points to them.
static_assert(sizeof(sigset_t) == sizeof(unsigned long));

extern "C" long SyS_sigpending(unsigned long __user *set)
{
	return do_sigpending(set, sizeof(*set));
}

extern "C" long SyS_sigprocmask(int how, unsigned long __user *nset, unsigned long __user *oset)
{
	const unsigned long old_word = current->blocked.sig[0];
	if (nset) {
		unsigned long new_word;
		if (get_user(new_word, nset))
			return -EFAULT;
		sigset_t new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, new_word);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, new_word);
			break;
		case SIG_SETMASK:
			new_blocked.sig[0] = new_word;
			break;
		default:
			return -EINVAL;
		}
		// SIGKILL and SIGSTOP are taken out here.
		set_current_blocked(&new_blocked);
	}
	if (oset && put_user(old_word, oset))
		return -EFAULT;
	return 0;
}

// ----------------------------------------------------- siginfo to the user

extern "C" int copy_siginfo_to_user(siginfo_t __user *to, const siginfo_t *from)
{
	if (!access_ok(to, sizeof(siginfo_t)))
		return -EFAULT;
	if (from->si_code < 0)
		return copy_to_user(to, from, sizeof(siginfo_t)) ? -EFAULT : 0;

	// The class picks the fields; the rest of the user record is left
	// as it was, so no kernel bytes reach the user.
	int err = put_user(from->si_signo, &to->si_signo);
	err |= put_user(from->si_errno, &to->si_errno);
	err |= put_user(static_cast<int>(static_cast<short>(from->si_code)), &to->si_code);
	switch (from->si_code & __SI_MASK) {
	case __SI_KILL:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		break;
	case __SI_TIMER:
		err |= put_user(from->si_tid, &to->si_tid);
		err |= put_user(from->si_overrun, &to->si_overrun);
		err |= put_user(from->si_ptr, &to->si_ptr);
		break;
	case __SI_POLL:
		err |= put_user(from->si_band, &to->si_band);
		err |= put_user(from->si_fd, &to->si_fd);
		break;
	case __SI_FAULT:
		err |= put_user(from->si_addr, &to->si_addr);
		if (from->si_signo == SIGBUS &&
		    (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO))
			err |= put_user(from->si_addr_lsb, &to->si_addr_lsb);
		break;
	case __SI_CHLD:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		err |= put_user(from->si_status, &to->si_status);
		err |= put_user(from->si_utime, &to->si_utime);
		err |= put_user(from->si_stime, &to->si_stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		err |= put_user(from->si_ptr, &to->si_ptr);
		break;
	case __SI_SYS:
		err |= put_user(from->si_call_addr, &to->si_call_addr);
		err |= put_user(from->si_syscall, &to->si_syscall);
		err |= put_user(from->si_arch, &to->si_arch);
		break;
	default:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		break;
	}
	return err ? -EFAULT : 0;
}

// ---------------------------------------------------------- waiting calls

extern "C" int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts)
{
	struct task_struct *tsk = current;
	long timeout = MAX_SCHEDULE_TIMEOUT;

	if (ts) {
		if (!timespec_valid(ts))
			return -EINVAL;
		// At least the asked time passes.
		timeout = static_cast<long>(timespec_to_jiffies(ts));
		if (ts->tv_sec || ts->tv_nsec)
			timeout++;
	}

	// The awaited signals are unblocked while waiting, so that their
	// arrival wakes the task; never SIGKILL or SIGSTOP.
	sigset_t mask = *which;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);

	int sig;
	{
		SpinLockIrqGuard siglock(tsk->sighand->siglock);
		sig = dequeue_signal(tsk, &mask, info);
		if (!sig && timeout) {
			tsk->real_blocked = tsk->blocked;
			sigandsets(&tsk->blocked, &tsk->blocked, &mask);
			recalc_sigpending();

			// The freezer need not wait for this sleep: the task
			// enters the freezer itself when it wakes.
			timeout = siglock.call_unlocked(
				[&] { return freezable_schedule_timeout_interruptible(timeout); });

			__set_task_blocked(tsk, &tsk->real_blocked);
			sigemptyset(&tsk->real_blocked);
			sig = dequeue_signal(tsk, &mask, info);
		}
	}

	if (sig)
		return sig;
	return timeout ? -EINTR : -EAGAIN;
}

extern "C" long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo_t __user *uinfo,
				    const struct timespec __user *uts, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t these;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	struct timespec ts;
	if (uts && copy_from_user(&ts, uts, sizeof(ts)))
		return -EFAULT;

	siginfo_t info;
	int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		ret = -EFAULT;
	return ret;
}

extern "C" int sigsuspend(sigset_t *set)
{
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);

	__set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	set_restore_sigmask();
	return -ERESTARTNOHAND;
}

extern "C" long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t newset;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}

// The old form: the mask is the third argument, a word of the first 32
// signals (the real-time ones are not blocked while waiting).
extern "C" long sys_sigsuspend(int unused1, int unused2, unsigned long mask)
{
	(void)unused1;
	(void)unused2;
	sigset_t blocked;
	siginitset(&blocked, static_cast<u32>(mask));
	return sigsuspend(&blocked);
}

extern "C" long sys_pause(void)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}

extern "C" long do_no_restart_syscall(struct restart_block *)
{
	return -EINTR;
}

extern "C" long sys_restart_syscall(void)
{
	struct restart_block *restart = &current_thread_info()->restart_block;
	return restart->fn(restart);
}

// -------------------------------------------------------- alternate stack

extern "C" int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp)
{
	stack_t oss;
	oss.ss_sp = reinterpret_cast<void *>(current->sas_ss_sp);
	oss.ss_size = current->sas_ss_size;
	oss.ss_flags = sas_ss_flags(sp);

	if (uss) {
		stack_t ss;
		if (!access_ok(uss, sizeof(*uss)) || copy_from_user(&ss, uss, sizeof(ss)))
			return -EFAULT;
		if (on_sig_stack(sp))
			return -EPERM;
		if (ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK && ss.ss_flags != 0)
			return -EINVAL;
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_size = 0;
			ss.ss_sp = nullptr;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		current->sas_ss_sp = reinterpret_cast<unsigned long>(ss.ss_sp);
		current->sas_ss_size = ss.ss_size;
	}

	if (uoss) {
		if (!access_ok(uoss, sizeof(*uoss)))
			return -EFAULT;
		int err = put_user(oss.ss_sp, &uoss->ss_sp);
		err |= put_user(oss.ss_size, &uoss->ss_size);
		err |= put_user(oss.ss_flags, &uoss->ss_flags);
		if (err)
			return -EFAULT;
	}
	return 0;
}

extern "C" long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss)
{
	return do_sigaltstack(uss, uoss, current_pt_regs()->sp);
}

extern "C" int restore_altstack(const stack_t __user *uss)
{
	int err = do_sigaltstack(uss, nullptr, current_pt_regs()->sp);
	// Only a fault is worth reporting at signal return.
	return err == -EFAULT ? err : 0;
}

extern "C" int __save_altstack(stack_t __user *uss, unsigned long sp)
{
	struct task_struct *t = current;
	int err = put_user(reinterpret_cast<void *>(t->sas_ss_sp), &uss->ss_sp);
	err |= put_user(sas_ss_flags(sp), &uss->ss_flags);
	err |= put_user(t->sas_ss_size, &uss->ss_size);
	return err;
}

// ---------------------------------------------------------- sending calls

static void prepare_kill_siginfo(int sig, siginfo_t *info)
{
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = SI_USER;
	info->si_pid = task_tgid_vnr(current);
	info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

static int kill_something_info(int sig, siginfo_t *info, pid_t pid)
{
	if (pid > 0) {
		RcuReadGuard guard;
		return kill_pid_info(sig, info, find_vpid(pid));
	}

	// -INT_MIN does not exist: no process group has that number.
	if (pid == INT_MIN)
		return -ESRCH;
	ReadLockGuard guard(tasklist_lock);
	if (pid != -1)
		return __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));

	// Every process but init and the caller's own.
	int retval = 0, count = 0;
	struct task_struct *p;
	for_each_process(p) {
		if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
			int err = group_send_sig_info(sig, info, p);
			++count;
			if (err != -EPERM)
				retval = err;
		}
	}
	return count ? retval : -ESRCH;
}

extern "C" long sys_kill(pid_t pid, int sig)
{
	siginfo_t info;
	prepare_kill_siginfo(sig, &info);
	return kill_something_info(sig, &info, pid);
}

extern "C" long sys_tgkill(pid_t tgid, pid_t pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

extern "C" long sys_tkill(pid_t pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

// Kernel codes and SI_TKILL may be forged only towards oneself. A refusal
// is an ordinary error: any user can ask, so it leaves no trace in the
// kernel log.
static bool may_queue_info_to(pid_t pid, const siginfo_t *info)
{
	if (info->si_code < 0 && info->si_code != SI_TKILL)
		return true;
	return pid == task_pid_vnr(current);
}

extern "C" int do_rt_sigqueueinfo(pid_t pid, int sig, siginfo_t *info)
{
	if (!may_queue_info_to(pid, info))
		return -EPERM;
	info->si_signo = sig;
	if (pid <= 0)
		return -ESRCH;
	return kill_proc_info(sig, info, pid);
}

extern "C" long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo_t __user *uinfo)
{
	siginfo_t info;
	if (copy_from_user(&info, uinfo, sizeof(siginfo_t)))
		return -EFAULT;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

extern "C" int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo_t *info)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (!may_queue_info_to(pid, info))
		return -EPERM;
	info->si_signo = sig;
	return do_send_specific(tgid, pid, sig, info);
}

extern "C" long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo_t __user *uinfo)
{
	siginfo_t info;
	if (copy_from_user(&info, uinfo, sizeof(siginfo_t)))
		return -EFAULT;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}
