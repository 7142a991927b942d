// Sessions and terminals: controlling terminals, the foreground process
// group, the background check and the job-control requests.
//
// A task's controlling terminal (signal->tty) is a counted tty reference,
// changed under the task's signal-handler lock; a tty's session and
// foreground group are counted pid references under its ctrl_lock. The
// signal-handler lock is taken before ctrl_lock.
#include <uapi/varno/signal.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/tty.h>
#include <varno/uaccess.h>

#include "../../kernel/exit.h"
#include "tty_internal.h"

// Whether the caller blocks or ignores sig.
extern "C" int is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) ||
	       current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

extern "C" int tty_check_change(struct tty_struct *tty)
{
	if (current->signal->tty != tty)
		return 0;

	struct pid *pgrp = task_pgrp(current);
	{
		SpinLockIrqSaveGuard guard(tty->ctrl_lock);
		if (!tty->pgrp) {
			pr_warn("tty_check_change: tty->pgrp == NULL!\n");
			return 0;
		}
		if (pgrp == tty->pgrp)
			return 0;
	}
	if (is_ignored(SIGTTOU))
		return 0;
	if (is_current_pgrp_orphaned())
		return -EIO;
	kill_pgrp(pgrp, SIGTTOU, 1);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTSYS;
}
EXPORT_SYMBOL(tty_check_change);

extern "C" struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	SpinLockIrqSaveGuard guard(tty->ctrl_lock);
	return get_pid(tty->pgrp);
}
EXPORT_SYMBOL_GPL(tty_get_pgrp);

extern "C" struct tty_struct *get_current_tty(void)
{
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	return tty_kref_get(current->signal->tty);
}
EXPORT_SYMBOL_GPL(get_current_tty);

// The caller holds tsk's signal-handler lock.
extern "C" void __proc_set_tty(struct task_struct *tsk, struct tty_struct *tty)
{
	if (tty) {
		SpinLockIrqSaveGuard guard(tty->ctrl_lock);
		// The session and group of the group leader: a thread's own
		// pid links are not kept.
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->pgrp = get_pid(task_pgrp(tsk));
		tty->session = get_pid(task_session(tsk));
	}
	if (tsk->signal->tty) {
		if (tty)
			pr_debug("tty not NULL!!\n");
		tty_kref_put(tsk->signal->tty);
	}
	put_pid(tsk->signal->tty_old_pgrp);
	tsk->signal->tty = tty_kref_get(tty);
	tsk->signal->tty_old_pgrp = nullptr;
}

extern "C" void proc_clear_tty(struct task_struct *p)
{
	struct tty_struct *tty;
	{
		SpinLockIrqSaveGuard guard(p->sighand->siglock);
		tty = p->signal->tty;
		p->signal->tty = nullptr;
	}
	tty_kref_put(tty);
}

// The caller holds tasklist_lock.
extern "C" void session_clear_tty(struct pid *session)
{
	if (!session)
		return;
	struct task_struct *p;
	do_each_pid_task(session, PIDTYPE_SID, p) {
		proc_clear_tty(p);
	} while_each_pid_task(session, PIDTYPE_SID, p);
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	int refs = 0;
	struct pid *tty_pgrp = nullptr;

	{
		ReadLockGuard tasklist(tasklist_lock);
		if (tty->session) {
			struct task_struct *p;
			do_each_pid_task(tty->session, PIDTYPE_SID, p) {
				SpinLockIrqGuard guard(p->sighand->siglock);
				if (p->signal->tty == tty) {
					p->signal->tty = nullptr;
					refs++;
				}
				if (!p->signal->leader)
					continue;
				__group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
				__group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
				put_pid(p->signal->tty_old_pgrp);
				SpinLockGuard ctrl(tty->ctrl_lock);
				put_pid(tty_pgrp);
				tty_pgrp = get_pid(tty->pgrp);
				p->signal->tty_old_pgrp = get_pid(tty->pgrp);
			} while_each_pid_task(tty->session, PIDTYPE_SID, p);
		}
	}

	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

extern "C" void disassociate_ctty(int on_exit)
{
	if (!current->signal->leader)
		return;

	struct tty_struct *tty = get_current_tty();
	if (tty) {
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		struct pid *old_pgrp;
		{
			SpinLockIrqGuard guard(current->sighand->siglock);
			old_pgrp = current->signal->tty_old_pgrp;
			current->signal->tty_old_pgrp = nullptr;
		}
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		put_pid(current->signal->tty_old_pgrp);
		current->signal->tty_old_pgrp = nullptr;
		tty = tty_kref_get(current->signal->tty);
	}
	if (tty) {
		{
			SpinLockIrqSaveGuard guard(tty->ctrl_lock);
			put_pid(tty->session);
			put_pid(tty->pgrp);
			tty->session = nullptr;
			tty->pgrp = nullptr;
		}
		tty_kref_put(tty);
	}

	ReadLockGuard tasklist(tasklist_lock);
	session_clear_tty(task_session(current));
}

extern "C" void no_tty(void)
{
	struct task_struct *tsk = current;
	disassociate_ctty(0);
	proc_clear_tty(tsk);
}

// TIOCSCTTY: make the tty the caller's controlling terminal; arg 1 with
// CAP_SYS_ADMIN steals it from another session.
int tiocsctty(struct tty_struct *tty, int arg)
{
	if (current->signal->leader && task_session(current) == tty->session)
		return 0;

	MutexGuard guard(tty_mutex);
	if (!current->signal->leader || current->signal->tty)
		return -EPERM;
	if (tty->session) {
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			ReadLockGuard tasklist(tasklist_lock);
			session_clear_tty(tty->session);
		} else {
			return -EPERM;
		}
	}
	SpinLockIrqGuard sig(current->sighand->siglock);
	__proc_set_tty(current, tty);
	return 0;
}

// TIOCGPGRP.
int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	struct pid *pid = tty_get_pgrp(real_tty);
	pid_t nr = pid_vnr(pid);
	put_pid(pid);
	return put_user(nr, p);
}

// TIOCSPGRP.
int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	(void)tty;
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (!current->signal->tty || current->signal->tty != real_tty ||
	    real_tty->session != task_session(current))
		return -ENOTTY;
	pid_t pgrp_nr;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	RcuReadGuard rcu;
	struct pid *pgrp = find_vpid(pgrp_nr);
	if (!pgrp)
		return -ESRCH;
	if (session_of_pgrp(pgrp) != task_session(current))
		return -EPERM;
	SpinLockIrqGuard guard(real_tty->ctrl_lock);
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
	return 0;
}

// TIOCGSID.
int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid_t nr;
	{
		SpinLockIrqSaveGuard guard(real_tty->ctrl_lock);
		if (!real_tty->session)
			return -ENOTTY;
		nr = pid_vnr(real_tty->session);
	}
	return put_user(nr, p);
}
