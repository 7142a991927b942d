// The ioctls of a terminal's open file: tty_ioctl and its compat twin,
// which answer the requests of the terminal itself (console redirection,
// input injection, window size, line discipline, break and modem lines)
// and hand the rest to the driver and then the line discipline.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/serial.h>
#include <uapi/varno/termbits.h>
#include <varno/scope_exit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/proc_fs.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>
#include "tty_internal.h"

// The file is put once the lock is dropped.
void tty_console::end_redirect()
{
	struct file *f;
	{
		SpinLockGuard guard(redirect_lock);
		f = redirect;
		redirect = nullptr;
	}
	if (f)
		fput(f);
}

// Console redirection (TIOCCONS).
static int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (file->f_op->write == redirected_tty_write) {
		end_redirect();
		return 0;
	}
	SpinLockGuard guard(redirect_lock);
	if (redirect)
		return -EBUSY;
	redirect = get_file(file);
	return 0;
}

static int fionbio(struct file *file, int __user *p)
{
	int nonblock;
	if (get_user(nonblock, p))
		return -EFAULT;
	SpinLockGuard guard(file->f_lock);
	if (nonblock)
		file->f_flags |= O_NONBLOCK;
	else
		file->f_flags &= ~O_NONBLOCK;
	return 0;
}

static int tiocsti(struct tty_struct *tty, char __user *p)
{
	char ch, mbz = 0;
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(ch, p))
		return -EFAULT;
	tty_audit_tiocsti(tty, ch);
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, reinterpret_cast<const unsigned char *>(&ch), &mbz, 1);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	struct winsize ws;
	{
		MutexGuard guard(tty->winsize_mutex);
		ws = tty->winsize;
	}
	return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
}

extern "C" int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	MutexGuard guard(tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		return 0;
	struct pid *pgrp = tty_get_pgrp(tty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	put_pid(pgrp);
	tty->winsize = *ws;
	return 0;
}
EXPORT_SYMBOL(tty_do_resize);

static int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	struct winsize tmp_ws;
	if (copy_from_user(&tmp_ws, arg, sizeof(tmp_ws)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

static int tiocgetd(struct tty_struct *tty, int __user *p)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	int num = ld->ops->num;
	tty_ldisc_deref(ld);
	return put_user(num, p);
}

static int tiocsetd(struct tty_struct *tty, int __user *p)
{
	int ldisc;
	if (get_user(ldisc, p))
		return -EFAULT;
	return tty_set_ldisc(tty, ldisc);
}

extern "C" int send_break(struct tty_struct *tty, unsigned int duration)
{
	if (tty->ops->break_ctl == nullptr)
		return 0;
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, static_cast<int>(duration));

	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	int retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		if (!signal_pending(current))
			msleep_interruptible(duration);
		retval = tty->ops->break_ctl(tty, 0);
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

static int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
	if (!tty->ops->tiocmget)
		return -EINVAL;
	int retval = tty->ops->tiocmget(tty);
	if (retval >= 0)
		retval = put_user(retval, p);
	return retval;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned __user *p)
{
	if (!tty->ops->tiocmset)
		return -EINVAL;
	unsigned int val;
	if (get_user(val, p))
		return -EFAULT;
	constexpr unsigned int mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	static_assert(mask == 0xe006);
	unsigned int set = 0, clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	return tty->ops->tiocmset(tty, set & mask, clear & mask);
}

static int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
	struct serial_icounter_struct icount;
	memset(&icount, 0, sizeof(icount));
	if (!tty->ops->get_icount)
		return -EINVAL;
	int retval = tty->ops->get_icount(tty, &icount);
	if (retval != 0)
		return retval;
	if (copy_to_user(arg, &icount, sizeof(icount)))
		return -EFAULT;
	return 0;
}

extern "C" long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	void __user *p = reinterpret_cast<void __user *>(arg);
	int retval;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	struct tty_struct *real_tty = tty_pair_get_tty(tty);

	// Requests that change the line's output wait for it to drain and
	// are refused to background groups.
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, static_cast<char __user *>(p));
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, static_cast<struct winsize __user *>(p));
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, static_cast<struct winsize __user *>(p));
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case FIONBIO:
		return fionbio(file, static_cast<int __user *>(p));
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0;
		return put_user(excl, static_cast<int __user *>(p));
	}
	case TIOCNOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(tty, static_cast<int>(arg));
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, static_cast<pid_t __user *>(p));
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, static_cast<pid_t __user *>(p));
	case TIOCGSID:
		return tiocgsid(tty, real_tty, static_cast<pid_t __user *>(p));
	case TIOCGETD:
		return tiocgetd(tty, static_cast<int __user *>(p));
	case TIOCSETD:
		return tiocsetd(tty, static_cast<int __user *>(p));
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		unsigned int ret = new_encode_dev(tty_devnum(real_tty));
		return put_user(ret, static_cast<unsigned int __user *>(p));
	}
	// Breaks: TIOCSBRK and TIOCCBRK hold the line, TCSBRK and TCSBRKP
	// send a timed break.
	case TIOCSBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, -1);
		return 0;
	case TIOCCBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, 0);
		return 0;
	case TCSBRK:
		// Only arg 0 sends a break; other values are the POSIX drain.
		if (!arg)
			return send_break(tty, 250);
		return 0;
	case TCSBRKP:
		return send_break(tty, arg ? static_cast<unsigned int>(arg) * 100 : 250);

	case TIOCMGET:
		return tty_tiocmget(tty, static_cast<int __user *>(p));
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, static_cast<unsigned __user *>(p));
	case TIOCGICOUNT:
		retval = tty_tiocgicount(tty, p);
		// Passed on when the driver declines with -EINVAL.
		if (retval != -EINVAL)
			return retval;
		break;
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			tty_buffer_flush(tty);
			break;
		}
		break;
	}

	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, file, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

extern "C" long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	if (tty->ops->compat_ioctl) {
		long retval = tty->ops->compat_ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	long retval;
	if (ld->ops->compat_ioctl)
		retval = ld->ops->compat_ioctl(tty, file, cmd, arg);
	else
		retval = n_tty_compat_ioctl_helper(tty, file, cmd, arg);
	tty_ldisc_deref(ld);
	return retval;
}
