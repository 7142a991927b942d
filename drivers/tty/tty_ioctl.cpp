// Terminal settings: changes with the locked-bit mask and notifications,
// the settings requests (termios, termios2, termio, locked termios,
// termiox, soft carrier), flushing and software flow control, input
// throttling and waiting for output to drain.
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/termios.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

// How a settings request reads its record and what it does first.
enum TermiosOption : int {
	TERMIOS_FLUSH = 0x1,  // flush pending input first
	TERMIOS_WAIT = 0x2,   // wait until output is sent first
	TERMIOS_TERMIO = 0x4, // the user record is a termio
	TERMIOS_OLD = 0x8,    // the user record is a termios (no speeds)
};

// Default room reported for a driver that does not say.
constexpr int TTY_DEFAULT_WRITE_ROOM = 2048;

// Standard software flow control: the characters the flow-control state
// of packet mode is judged by.
constexpr cc_t START_CHAR_STANDARD = 0x11;
constexpr cc_t STOP_CHAR_STANDARD = 0x13;

bool standard_flow(const struct ktermios &t)
{
	return (t.c_iflag & IXON) && t.c_cc[VSTOP] == STOP_CHAR_STANDARD && t.c_cc[VSTART] == START_CHAR_STANDARD;
}

// Bits and characters set in `locked` keep their old values.
void unset_locked_termios(struct ktermios *termios, const struct ktermios *old, const struct ktermios *locked)
{
	auto keep = [](tcflag_t now, tcflag_t was, tcflag_t mask) { return (now & ~mask) | (was & mask); };
	termios->c_iflag = keep(termios->c_iflag, old->c_iflag, locked->c_iflag);
	termios->c_oflag = keep(termios->c_oflag, old->c_oflag, locked->c_oflag);
	termios->c_cflag = keep(termios->c_cflag, old->c_cflag, locked->c_cflag);
	termios->c_lflag = keep(termios->c_lflag, old->c_lflag, locked->c_lflag);
	if (locked->c_line)
		termios->c_line = old->c_line;
	for (int i = 0; i < NCCS; i++) {
		if (locked->c_cc[i])
			termios->c_cc[i] = old->c_cc[i];
	}
}

struct ktermios copy_termios(struct tty_struct *tty)
{
	ReadSemGuard guard(tty->termios_rwsem);
	return tty->termios;
}

struct ktermios copy_termios_locked(struct tty_struct *tty)
{
	ReadSemGuard guard(tty->termios_rwsem);
	return tty->termios_locked;
}

// The user formats. termios is the first 36 bytes of termios2 and of
// ktermios.
constexpr unsigned long TERMIOS_USER_SIZE = sizeof(struct termios);
constexpr unsigned long TERMIOS2_USER_SIZE = sizeof(struct termios2);
static_assert(TERMIOS_USER_SIZE == __builtin_offsetof(struct ktermios, c_ispeed));

int user_termio_to_kernel_termios(struct ktermios *termios, const struct termio __user *termio)
{
	struct termio t;
	if (copy_from_user(&t, termio, sizeof(t)))
		return -EFAULT;
	auto low = [](tcflag_t word, unsigned short value) { return (word & 0xffff0000U) | value; };
	termios->c_iflag = low(termios->c_iflag, t.c_iflag);
	termios->c_oflag = low(termios->c_oflag, t.c_oflag);
	termios->c_cflag = low(termios->c_cflag, t.c_cflag);
	termios->c_lflag = low(termios->c_lflag, t.c_lflag);
	termios->c_line = t.c_line;
	for (int i = 0; i < NCC; i++)
		termios->c_cc[i] = t.c_cc[i];
	return 0;
}

// Each field is written separately; any fault is -EFAULT.
int kernel_termios_to_user_termio(struct termio __user *termio, const struct ktermios *termios)
{
	unsigned short iflag = static_cast<unsigned short>(termios->c_iflag);
	unsigned short oflag = static_cast<unsigned short>(termios->c_oflag);
	unsigned short cflag = static_cast<unsigned short>(termios->c_cflag);
	unsigned short lflag = static_cast<unsigned short>(termios->c_lflag);
	unsigned char line = termios->c_line;
	if (put_user(iflag, &termio->c_iflag) || put_user(oflag, &termio->c_oflag) ||
	    put_user(cflag, &termio->c_cflag) || put_user(lflag, &termio->c_lflag) ||
	    put_user(line, &termio->c_line) || copy_to_user(termio->c_cc, termios->c_cc, NCC))
		return -EFAULT;
	return 0;
}

// What a settings request does before it changes anything: flush pending
// input, wait until the output is sent (-ERESTARTSYS on a signal).
int flush_and_wait_first(struct tty_struct *tty, int opt)
{
	if (opt & TERMIOS_FLUSH) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
	}
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
	return 0;
}

int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	struct ktermios tmp = copy_termios(tty);
	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp, static_cast<const struct termio __user *>(arg)))
			return -EFAULT;
	} else {
		unsigned long size = (opt & TERMIOS_OLD) ? TERMIOS_USER_SIZE : TERMIOS2_USER_SIZE;
		if (copy_from_user(&tmp, arg, size))
			return -EFAULT;
	}

	// Old-style speed codes are always reflected in the numeric speeds.
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	if (int err = flush_and_wait_first(tty, opt))
		return err;

	tty_set_termios(tty, &tmp);
	return 0;
}

int get_termio(struct tty_struct *tty, void __user *arg)
{
	struct ktermios kterm = copy_termios(tty);
	return kernel_termios_to_user_termio(static_cast<struct termio __user *>(arg), &kterm);
}

int set_termiox(struct tty_struct *tty, void __user *arg, int opt)
{
	if (!tty->termiox)
		return -EINVAL;
	struct termiox tnew;
	if (copy_from_user(&tnew, arg, sizeof(tnew)))
		return -EFAULT;

	if (int err = flush_and_wait_first(tty, opt))
		return err;

	WriteSemGuard guard(tty->termios_rwsem);
	if (tty->ops->set_termiox)
		tty->ops->set_termiox(tty, &tnew);
	return 0;
}

int get_termiox(struct tty_struct *tty, void __user *arg)
{
	if (!tty->termiox)
		return -EINVAL;
	struct termiox copy;
	{
		ReadSemGuard guard(tty->termios_rwsem);
		copy = *tty->termiox;
	}
	return copy_to_user(arg, &copy, sizeof(copy)) ? -EFAULT : 0;
}

int tty_change_softcar(struct tty_struct *tty, unsigned int arg)
{
	tcflag_t bit = arg ? CLOCAL : 0;
	WriteSemGuard guard(tty->termios_rwsem);
	struct ktermios old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	// The driver refused the change.
	if ((tty->termios.c_cflag & CLOCAL) != bit)
		return -EINVAL;
	return 0;
}

// Flushes as TCFLSH asks, on the current discipline; the caller holds a
// discipline reference or the discipline cannot change under it.
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;
	switch (arg) {
	case TCIFLUSH:
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		if (arg == TCIOFLUSH)
			tty_driver_flush_buffer(tty);
		return 0;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		return 0;
	default:
		return -EINVAL;
	}
}

// Sends a flow-control character ahead of queued output.
int send_prio_char(struct tty_struct *tty, char ch)
{
	if (tty->ops->send_xchar) {
		tty->ops->send_xchar(tty, ch);
		return 0;
	}
	if (tty_write_lock(tty, 0) < 0)
		return -ERESTARTSYS;
	bool was_stopped = tty->stopped;
	if (was_stopped)
		start_tty(tty);
	if (tty->ops->write)
		tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
	if (was_stopped)
		stop_tty(tty);
	tty_write_unlock(tty);
	return 0;
}

} // namespace

extern "C" int tty_chars_in_buffer(struct tty_struct *tty)
{
	if (tty->ops->chars_in_buffer)
		return tty->ops->chars_in_buffer(tty);
	return 0;
}

extern "C" int tty_write_room(struct tty_struct *tty)
{
	if (tty->ops->write_room)
		return tty->ops->write_room(tty);
	return TTY_DEFAULT_WRITE_ROOM;
}

extern "C" void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

extern "C" void tty_throttle(struct tty_struct *tty)
{
	WriteSemGuard guard(tty->termios_rwsem);
	if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
	tty->flow_change = 0;
}

extern "C" void tty_unthrottle(struct tty_struct *tty)
{
	WriteSemGuard guard(tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = 0;
}

extern "C" int tty_throttle_safe(struct tty_struct *tty)
{
	MutexGuard guard(tty->throttle_mutex);
	if (test_bit(TTY_THROTTLED, &tty->flags))
		return 0;
	// The read path unthrottled meanwhile: withdraw.
	if (tty->flow_change != TTY_THROTTLE_SAFE)
		return 1;
	set_bit(TTY_THROTTLED, &tty->flags);
	if (tty->ops->throttle)
		tty->ops->throttle(tty);
	return 0;
}

extern "C" int tty_unthrottle_safe(struct tty_struct *tty)
{
	MutexGuard guard(tty->throttle_mutex);
	if (!test_bit(TTY_THROTTLED, &tty->flags))
		return 0;
	if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
		return 1;
	clear_bit(TTY_THROTTLED, &tty->flags);
	if (tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	return 0;
}

extern "C" void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	long wait = timeout ? timeout : MAX_SCHEDULE_TIMEOUT;
	if (tty_chars_in_buffer(tty)) {
		long left = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), wait);
		if (left < 0)
			return;
	}
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, static_cast<int>(timeout));
}

extern "C" void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

extern "C" int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	WriteSemGuard guard(tty->termios_rwsem);
	struct ktermios old = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(&tty->termios, &old, &tty->termios_locked);

	// Tell a packet-mode reader on the other side of the pair about
	// changes of flow control and about changes under external
	// processing.
	if (tty->link && tty->link->packet) {
		bool old_flow = standard_flow(old);
		bool new_flow = standard_flow(tty->termios);
		bool extproc = (old.c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
		if (old_flow != new_flow || extproc) {
			{
				SpinLockIrqSaveGuard ctrl(tty->ctrl_lock);
				if (old_flow != new_flow) {
					tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
					tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
				}
				if (extproc)
					tty->ctrl_status |= TIOCPKT_IOCTL;
			}
			wake_up_interruptible(&tty->link->read_wait);
		}
	}

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	else
		tty_termios_copy_hw(&tty->termios, &old);

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old);
		tty_ldisc_deref(ld);
	}
	return 0;
}

extern "C" int tty_mode_ioctl(struct tty_struct *tty, struct file *, unsigned int cmd, unsigned long arg)
{
	// A pseudo-terminal master's settings are its slave's.
	struct tty_struct *real_tty = tty;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER && tty->link)
		real_tty = tty->link;
	void __user *p = reinterpret_cast<void __user *>(arg);

	switch (cmd) {
	case TCGETS: {
		struct ktermios kterm = copy_termios(real_tty);
		return copy_to_user(p, &kterm, TERMIOS_USER_SIZE) ? -EFAULT : 0;
	}
	case TCGETS2: {
		struct ktermios kterm = copy_termios(real_tty);
		return copy_to_user(p, &kterm, TERMIOS2_USER_SIZE) ? -EFAULT : 0;
	}
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCSETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCGETA:
		return get_termio(real_tty, p);
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS: {
		struct ktermios kterm = copy_termios_locked(real_tty);
		return copy_to_user(p, &kterm, TERMIOS_USER_SIZE) ? -EFAULT : 0;
	}
	case TIOCSLCKTRMIOS: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		struct ktermios kterm = copy_termios_locked(real_tty);
		if (copy_from_user(&kterm, p, TERMIOS_USER_SIZE))
			return -EFAULT;
		WriteSemGuard guard(real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		return 0;
	}
	case TCGETX:
		return get_termiox(real_tty, p);
	case TCSETX:
		return set_termiox(real_tty, p, 0);
	case TCSETXW:
		return set_termiox(real_tty, p, TERMIOS_WAIT);
	case TCSETXF:
		return set_termiox(real_tty, p, TERMIOS_FLUSH);
	case TIOCGSOFTCAR: {
		struct ktermios kterm = copy_termios(real_tty);
		int value = (kterm.c_cflag & CLOCAL) ? 1 : 0;
		return put_user(value, static_cast<int __user *>(p));
	}
	case TIOCSSOFTCAR: {
		unsigned int value;
		if (get_user(value, static_cast<const unsigned int __user *>(p)))
			return -EFAULT;
		return tty_change_softcar(real_tty, value);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

extern "C" int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

extern "C" int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd,
				  unsigned long arg)
{
	int retval;
	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF: {
			bool stop = false;
			{
				SpinLockIrqSaveGuard guard(tty->ctrl_lock);
				if (!tty->flow_stopped) {
					tty->flow_stopped = 1;
					stop = true;
				}
			}
			if (stop)
				stop_tty(tty);
			return 0;
		}
		case TCOON: {
			bool start = false;
			{
				SpinLockIrqSaveGuard guard(tty->ctrl_lock);
				if (tty->flow_stopped) {
					tty->flow_stopped = 0;
					start = true;
				}
			}
			if (start)
				start_tty(tty);
			return 0;
		}
		case TCIOFF:
		case TCION: {
			cc_t ch = copy_termios(tty).c_cc[arg == TCIOFF ? VSTOP : VSTART];
			// A disabled character is not sent.
			if (ch == 0)
				return 0;
			return send_prio_char(tty, static_cast<char>(ch));
		}
		default:
			return -EINVAL;
		}
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}

extern "C" long n_tty_compat_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd,
					  unsigned long arg)
{
	switch (cmd) {
	case TIOCGLCKTRMIOS:
	case TIOCSLCKTRMIOS:
		return tty_mode_ioctl(tty, file, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}
