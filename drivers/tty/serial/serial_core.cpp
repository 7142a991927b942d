// The serial core: turns a UART driver's ports into tty lines.
//
// Locks, outermost first: port_mutex (adding and removing ports), the
// line's tty_port mutex (open, close, hangup, start-up, shutdown,
// set-serial, modem-line and break requests, suspend and resume), then the
// uart_port lock (registers, mctrl, icount, x_char and the transmit ring;
// taken with interrupts saved because the UART's interrupt handler takes it
// too).
#include "serial_core_internal.h"

#include <uapi/varno/serial.h>
#include <varno/lockdep.h>
#include <varno/proc_fs.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

// Serialises adding and removing ports; taken before a line's port mutex.
constinit DEFINE_MUTEX(port_mutex);

using PortLockGuard = SpinLockIrqSaveGuard;

uart_state *tty_state(tty_struct *tty) { return static_cast<uart_state *>(tty->driver_data); }

bool tty_flag(const tty_struct *tty, int bit) { return test_bit(bit, &tty->flags); }

// Users of a line: its opens plus those waiting for carrier.
int tty_port_users(tty_port *port) { return port->count + port->blocked_open; }

const char *uart_type(uart_port *port)
{
	const char *name = port->ops->type ? port->ops->type(port) : nullptr;
	return name ? name : "unknown";
}

void uart_change_pm(uart_state *state, uart_pm_state pm_state)
{
	uart_port *port = state->uart_port;

	if (state->pm_state == pm_state)
		return;
	if (port && port->ops->pm)
		port->ops->pm(port, pm_state, state->pm_state);
	state->pm_state = pm_state;
}

void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
	PortLockGuard guard(port->lock);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
}

void uart_set_mctrl(uart_port *port, unsigned int set) { uart_update_mctrl(port, set, 0); }
void uart_clear_mctrl(uart_port *port, unsigned int clear) { uart_update_mctrl(port, 0, clear); }

// Starts transmission unless the line is stopped; port lock held.
void uart_start_locked(tty_struct *tty, uart_port *port)
{
	lockdep_assert_held(&port->lock);
	if (!tty->stopped && !tty->hw_stopped)
		port->ops->start_tx(port);
}

// Applies the tty's settings to the hardware.
void uart_change_speed(tty_struct *tty, uart_state *state, ktermios *old)
{
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;

	if (!tty || !uport || uport->type == PORT_UNKNOWN)
		return;

	ktermios *termios = &tty->termios;
	if (termios->c_cflag & CRTSCTS)
		set_bit(ASYNCB_CTS_FLOW, &port->flags);
	else
		clear_bit(ASYNCB_CTS_FLOW, &port->flags);
	if (termios->c_cflag & CLOCAL)
		clear_bit(ASYNCB_CHECK_CD, &port->flags);
	else
		set_bit(ASYNCB_CHECK_CD, &port->flags);

	uport->ops->set_termios(uport, termios, old);
}

// Brings the hardware up for the first user. With the port mutex held.
int uart_startup(tty_struct *tty, uart_state *state, bool init_hw)
{
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;

	if (test_bit(ASYNCB_INITIALIZED, &port->flags))
		return 0;

	// Until the hardware runs, reads and writes fail.
	set_bit(TTY_IO_ERROR, &tty->flags);
	if (!uport || uport->type == PORT_UNKNOWN)
		return 0;

	uart_change_pm(state, UART_PM_STATE_ON);

	if (!state->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		PortLockGuard guard(uport->lock);
		state->xmit.buf = reinterpret_cast<char *>(page);
		uart_circ_clear(&state->xmit);
	} else {
		PortLockGuard guard(uport->lock);
		uart_circ_clear(&state->xmit);
	}

	int ret = uport->ops->startup(uport);
	if (ret) {
		// An administrator may repair the port with set-serial: the open
		// succeeds with the line left failing its reads and writes.
		if (capable(CAP_SYS_ADMIN))
			return 0;
		return ret;
	}

	if (uart_console(uport) && uport->cons->cflag) {
		tty->termios.c_cflag = uport->cons->cflag;
		uport->cons->cflag = 0;
	}
	uart_change_speed(tty, state, nullptr);

	if (init_hw && (tty->termios.c_cflag & CBAUD))
		uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);

	if (test_bit(ASYNCB_CTS_FLOW, &port->flags) && !(uport->flags & UPF_HARD_FLOW)) {
		PortLockGuard guard(uport->lock);
		if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS))
			tty->hw_stopped = 1;
	}

	set_bit(ASYNCB_INITIALIZED, &port->flags);
	clear_bit(TTY_IO_ERROR, &tty->flags);
	return 0;
}

// Takes the hardware down after the last user. With the port mutex held;
// tty may be null.
void uart_shutdown(tty_struct *tty, uart_state *state)
{
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);

	if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags) && uport) {
		// The console keeps the line's settings for the next open.
		if (uart_console(uport) && tty)
			uport->cons->cflag = tty->termios.c_cflag;
		if (!tty || (tty->termios.c_cflag & HUPCL))
			uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);

		wake_up_interruptible(&port->delta_msr_wait);
		uport->ops->shutdown(uport);
		// The interrupt handler must be done with the ring before it goes.
		synchronize_irq(uport->irq);
	}

	clear_bit(ASYNCB_SUSPENDED, &port->flags);

	char *buf = state->xmit.buf;
	if (buf) {
		if (uport) {
			PortLockGuard guard(uport->lock);
			state->xmit.buf = nullptr;
		} else {
			state->xmit.buf = nullptr;
		}
		free_page(reinterpret_cast<unsigned long>(buf));
	}
}

} // namespace

// The entry points below keep the C linkage their declarations give them.

void uart_write_wakeup(struct uart_port *port)
{
	// Only ports the core attached have a line to wake.
	BUG_ON(!port->state);
	tty_port_tty_wakeup(&port->state->port);
}

// tty operations.

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	auto *drv = static_cast<uart_driver *>(tty->driver->driver_state);
	uart_state *state = drv->state + tty->index;
	tty_port *port = &state->port;

	// Whatever fails below, the tty layer's release calls uart_close for
	// this file: the open is counted at once and the line found there, so
	// that the close takes back exactly what the open gave. (An open cut
	// short while another held the mutex, counted after it, would have had
	// its close take another file's count and shut the line down under it.)
	// A file already hung up is not counted: its close counts nothing.
	tty->driver_data = state;
	{
		SpinLockIrqSaveGuard count_guard(port->lock);
		if (!tty_hung_up_p(filp))
			port->count++;
	}

	int ret;
	{
		InterruptibleMutexGuard guard(port->mutex);
		if (guard.error())
			return -ERESTARTSYS;

		uart_port *uport = state->uart_port;
		if (!uport || (uport->flags & UPF_DEAD))
			return -ENXIO;
		if (tty_hung_up_p(filp))
			return -EAGAIN;

		uport->state = state;
		port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
		tty_port_tty_set(port, tty);

		ret = uart_startup(tty, state, false);
	}
	if (ret == 0)
		ret = tty_port_block_til_ready(port, tty, filp);
	return ret;
}

static void uart_flush_buffer(struct tty_struct *tty);
static void uart_wait_until_sent(struct tty_struct *tty, int timeout);

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	uart_state *state = tty_state(tty);
	if (!state)
		return;
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;

	if (port->count == 0 || tty_port_close_start(port, tty, filp) == 0)
		return;

	// Stop taking input and let the transmitter drain.
	if (uport && test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		{
			PortLockGuard guard(uport->lock);
			uport->ops->stop_rx(uport);
		}
		uart_wait_until_sent(tty, static_cast<int>(uport->timeout));
	}

	MutexGuard guard(port->mutex);
	uart_shutdown(tty, state);
	uart_flush_buffer(tty);
	tty_ldisc_flush(tty);
	tty_port_tty_set(port, nullptr);
	tty->closing = 0;

	if (port->blocked_open) {
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
	} else if (uport && !uart_console(uport)) {
		uart_change_pm(state, UART_PM_STATE_OFF);
	}

	{
		SpinLockIrqSaveGuard lock(port->lock);
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		clear_bit(ASYNCB_CLOSING, &port->flags);
	}
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->close_wait);
}

static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	uart_state *state = tty_state(tty);
	if (!state) {
		WARN_ON(1);
		return -EL3HLT;
	}
	uart_port *port = state->uart_port;
	circ_buf *circ = &state->xmit;
	if (!port || !circ->buf)
		return 0;

	int copied = 0;
	{
		PortLockGuard guard(port->lock);
		if (!circ->buf)
			return 0;
		while (count > 0) {
			int room = CIRC_SPACE_TO_END(circ->head, circ->tail, UART_XMIT_SIZE);
			int chunk = count < room ? count : room;
			if (chunk <= 0)
				break;
			memcpy(circ->buf + circ->head, buf, static_cast<size_t>(chunk));
			circ->head = (circ->head + chunk) & (UART_XMIT_SIZE - 1);
			buf += chunk;
			count -= chunk;
			copied += chunk;
		}
		uart_start_locked(tty, port);
	}
	return copied;
}

static int uart_put_char(struct tty_struct *tty, unsigned char ch)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state ? state->uart_port : nullptr;
	if (!port)
		return 0;

	PortLockGuard guard(port->lock);
	circ_buf *circ = &state->xmit;
	if (!circ->buf || CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE) == 0)
		return 0;
	circ->buf[circ->head] = static_cast<char>(ch);
	circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
	return 1;
}

static void uart_start(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state ? state->uart_port : nullptr;
	if (!port)
		return;
	PortLockGuard guard(port->lock);
	uart_start_locked(tty, port);
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

static void uart_stop(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state ? state->uart_port : nullptr;
	if (!port)
		return;
	PortLockGuard guard(port->lock);
	port->ops->stop_tx(port);
}

static int uart_write_room(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state ? state->uart_port : nullptr;
	if (!port)
		return 0;
	PortLockGuard guard(port->lock);
	return CIRC_SPACE(state->xmit.head, state->xmit.tail, UART_XMIT_SIZE);
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state ? state->uart_port : nullptr;
	if (!port)
		return 0;
	PortLockGuard guard(port->lock);
	return uart_circ_chars_pending(&state->xmit);
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	if (!state) {
		WARN_ON(1);
		return;
	}
	uart_port *port = state->uart_port;
	if (!port)
		return;
	{
		PortLockGuard guard(port->lock);
		uart_circ_clear(&state->xmit);
		if (port->ops->flush_buffer)
			port->ops->flush_buffer(port);
	}
	tty_wakeup(tty);
}

static void uart_send_xchar(struct tty_struct *tty, char ch)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state->uart_port;

	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	PortLockGuard guard(port->lock);
	port->x_char = static_cast<unsigned char>(ch);
	if (ch)
		port->ops->start_tx(port);
}

// Flow-control kinds the tty asks for, as the port flags that say the
// hardware does them itself.
static upf_t uart_flow_mask(struct tty_struct *tty)
{
	upf_t mask = 0;
	if (tty->termios.c_iflag & IXOFF)
		mask |= UPF_SOFT_FLOW;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= UPF_HARD_FLOW;
	return mask;
}

static void uart_throttle(struct tty_struct *tty)
{
	uart_port *port = tty_state(tty)->uart_port;
	upf_t mask = uart_flow_mask(tty);

	if (port->flags & mask) {
		if (port->ops->throttle)
			port->ops->throttle(port);
		mask &= ~port->flags;
	}
	if (mask & UPF_SOFT_FLOW)
		uart_send_xchar(tty, static_cast<char>(tty->termios.c_cc[VSTOP]));
	if (mask & UPF_HARD_FLOW)
		uart_clear_mctrl(port, TIOCM_RTS);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	uart_port *port = tty_state(tty)->uart_port;
	upf_t mask = uart_flow_mask(tty);

	if (port->flags & mask) {
		if (port->ops->unthrottle)
			port->ops->unthrottle(port);
		mask &= ~port->flags;
	}
	if (mask & UPF_SOFT_FLOW) {
		// A STOP not yet sent is simply withdrawn.
		if (port->x_char)
			port->x_char = 0;
		else
			uart_send_xchar(tty, static_cast<char>(tty->termios.c_cc[VSTART]));
	}
	if (mask & UPF_HARD_FLOW)
		uart_set_mctrl(port, TIOCM_RTS);
}

static int uart_tiocmget(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	uart_port *uport = state->uart_port;
	int result = -EIO;

	MutexGuard guard(state->port.mutex);
	if (uport && !tty_flag(tty, TTY_IO_ERROR)) {
		PortLockGuard lock(uport->lock);
		result = static_cast<int>(uport->mctrl | uport->ops->get_mctrl(uport));
	}
	return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	uart_state *state = tty_state(tty);
	uart_port *uport = state->uart_port;

	MutexGuard guard(state->port.mutex);
	if (!uport || tty_flag(tty, TTY_IO_ERROR))
		return -EIO;
	uart_update_mctrl(uport, set, clear);
	return 0;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	uart_state *state = tty_state(tty);
	uart_port *uport = state->uart_port;

	MutexGuard guard(state->port.mutex);
	if (uport && uport->type != PORT_UNKNOWN)
		uport->ops->break_ctl(uport, break_state);
	return 0;
}

static void uart_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	uart_state *state = tty_state(tty);
	uart_port *uport = state->uart_port;
	if (!uport)
		return;

	ktermios *now = &tty->termios;
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	// Ports that do software flow control themselves care about its flags
	// and characters too.
	if (uport->flags & UPF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = old && (now->c_cc[VSTART] != old->c_cc[VSTART] ||
				     now->c_cc[VSTOP] != old->c_cc[VSTOP]);
	}

	if (old && now->c_cflag == old->c_cflag && now->c_ospeed == old->c_ospeed &&
	    now->c_ispeed == old->c_ispeed && ((now->c_iflag ^ old->c_iflag) & iflag_mask) == 0 &&
	    !sw_changed)
		return;

	uart_change_speed(tty, state, old);
	unsigned int cflag = now->c_cflag;
	unsigned int old_cflag = old ? old->c_cflag : cflag;

	// Hanging up by speed 0 drops the lines; leaving speed 0 raises them.
	if ((old_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_flag(tty, TTY_THROTTLED))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}

	if (uport->flags & UPF_HARD_FLOW)
		return;

	if ((old_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
		PortLockGuard guard(uport->lock);
		tty->hw_stopped = 0;
		uart_start_locked(tty, uport);
	} else if (!(old_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
		PortLockGuard guard(uport->lock);
		if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS)) {
			tty->hw_stopped = 1;
			uport->ops->stop_tx(uport);
		}
	}
}

static void uart_hangup(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	tty_port *port = &state->port;

	MutexGuard guard(port->mutex);
	// The hangup has cut every counted file off, and a file cut off gives
	// nothing back at its close: the count goes to 0 also when no open has
	// finished yet (one that failed or waits for a close in progress),
	// or the line would count users that no file holds.
	bool counted;
	{
		SpinLockIrqSaveGuard lock(port->lock);
		counted = port->count != 0;
	}
	if (!test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags) && !counted)
		return;

	uart_flush_buffer(tty);
	uart_shutdown(tty, state);
	{
		SpinLockIrqSaveGuard lock(port->lock);
		port->count = 0;
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	}
	tty_port_tty_set(port, nullptr);
	if (state->uart_port && !uart_console(state->uart_port))
		uart_change_pm(state, UART_PM_STATE_OFF);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	uart_state *state = tty_state(tty);
	uart_port *uport = state->uart_port;

	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, tty->termios.c_line);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	uart_state *state = tty_state(tty);
	uart_port *port = state ? state->uart_port : nullptr;
	if (!port || port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;

	// Poll about five times per character time of a full FIFO, less the
	// slack uart_update_timeout added.
	unsigned long slack = HZ / 50;
	unsigned long char_time =
		port->timeout > slack ? (port->timeout - slack) / port->fifosize / 5 : 0;
	if (char_time == 0)
		char_time = 1;
	unsigned long limit = timeout > 0 ? static_cast<unsigned long>(timeout) : 0;
	if (limit && limit < char_time)
		char_time = limit;
	if (limit == 0 || limit > 2ul * port->timeout)
		limit = 2ul * port->timeout;

	unsigned long expire = jiffies + limit;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
}

// Serial-information requests.

static int uart_get_info(tty_port *port, serial_struct *info)
{
	uart_state *state = container_of(port, uart_state, port);

	memset(info, 0, sizeof(*info));
	MutexGuard guard(port->mutex);
	uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;

	info->type = static_cast<int>(uport->type);
	info->line = static_cast<int>(uport->line);
	info->port = static_cast<unsigned int>(uport->iobase);
	info->port_high = static_cast<unsigned int>(static_cast<u64>(uport->iobase) >> 32);
	info->irq = static_cast<int>(uport->irq);
	info->flags = static_cast<int>(uport->flags);
	info->xmit_fifo_size = static_cast<int>(uport->fifosize);
	info->baud_base = static_cast<int>(uport->uartclk / 16);
	info->close_delay = static_cast<unsigned short>(jiffies_to_msecs(port->close_delay) / 10);
	info->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
				     ? ASYNC_CLOSING_WAIT_NONE
				     : static_cast<unsigned short>(jiffies_to_msecs(port->closing_wait) / 10);
	info->custom_divisor = static_cast<int>(uport->custom_divisor);
	info->hub6 = uport->hub6;
	info->io_type = static_cast<char>(uport->iotype);
	info->iomem_reg_shift = uport->regshift;
	info->iomem_base = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(uport->mapbase));
	return 0;
}

// The interrupt line 2 is cascaded on the PC: its devices raise 9.
static unsigned int irq_canonicalize(int irq) { return irq == 2 ? 9 : static_cast<unsigned int>(irq); }

// Set-serial, with the port mutex held.
static int uart_set_info(struct tty_struct *tty, uart_state *state, serial_struct *ns)
{
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;

	unsigned long new_port = ns->port + (static_cast<unsigned long>(ns->port_high) << 32);
	unsigned int new_irq = irq_canonicalize(ns->irq);
	unsigned int close_delay = static_cast<unsigned int>(msecs_to_jiffies(ns->close_delay * 10u));
	unsigned int closing_wait = ns->closing_wait == ASYNC_CLOSING_WAIT_NONE
					    ? ASYNC_CLOSING_WAIT_NONE
					    : static_cast<unsigned int>(msecs_to_jiffies(ns->closing_wait * 10u));
	phys_addr_t new_mapbase = reinterpret_cast<uintptr_t>(ns->iomem_base);
	bool fixed = uport->flags & UPF_FIXED_PORT;

	bool change_irq = !fixed && new_irq != uport->irq;
	bool change_port = !fixed && (new_port != uport->iobase || new_mapbase != uport->mapbase ||
				      static_cast<unsigned int>(ns->hub6) != uport->hub6 ||
				      static_cast<unsigned char>(ns->io_type) != uport->iotype ||
				      ns->iomem_reg_shift != uport->regshift ||
				      static_cast<unsigned int>(ns->type) != uport->type);

	upf_t old_flags = uport->flags;
	upf_t new_flags = static_cast<upf_t>(ns->flags);
	unsigned int old_custom_divisor = uport->custom_divisor;
	int ret;

	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port ||
		    static_cast<unsigned int>(ns->baud_base) != uport->uartclk / 16 ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (ns->xmit_fifo_size && static_cast<unsigned int>(ns->xmit_fifo_size) != uport->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPF_USR_MASK))
			return -EPERM;
		uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		uport->custom_divisor = static_cast<unsigned int>(ns->custom_divisor);
	} else {
		ret = uport->ops->verify_port ? uport->ops->verify_port(uport, ns) : 0;
		if (ns->irq < 0 || ns->irq >= nr_irqs || ns->baud_base < 9600)
			ret = -EINVAL;
		if (ret)
			return ret;

		if (change_port || change_irq) {
			if (tty_port_users(port) > 1)
				return -EBUSY;
			uart_shutdown(tty, state);
		}

		if (change_port) {
			unsigned long old_iobase = uport->iobase;
			phys_addr_t old_mapbase = uport->mapbase;
			unsigned int old_type = uport->type;
			unsigned char old_hub6 = uport->hub6;
			unsigned char old_iotype = uport->iotype;
			unsigned char old_shift = uport->regshift;

			if (old_type != PORT_UNKNOWN && uport->ops->release_port)
				uport->ops->release_port(uport);

			uport->iobase = new_port;
			uport->type = static_cast<unsigned int>(ns->type);
			uport->hub6 = static_cast<unsigned char>(ns->hub6);
			uport->iotype = static_cast<unsigned char>(ns->io_type);
			uport->regshift = static_cast<unsigned char>(ns->iomem_reg_shift);
			uport->mapbase = new_mapbase;

			ret = 0;
			if (uport->type != PORT_UNKNOWN && uport->ops->request_port)
				ret = uport->ops->request_port(uport);
			if (ret) {
				// Put the old address back and claim it again.
				uport->iobase = old_iobase;
				uport->type = old_type;
				uport->hub6 = old_hub6;
				uport->iotype = old_iotype;
				uport->regshift = old_shift;
				uport->mapbase = old_mapbase;
				if (old_type != PORT_UNKNOWN) {
					if (uport->ops->request_port && uport->ops->request_port(uport))
						uport->type = PORT_UNKNOWN;
					ret = -EBUSY;
				}
				return ret;
			}
		}

		if (change_irq)
			uport->irq = new_irq;
		if (!(uport->flags & UPF_FIXED_PORT))
			uport->uartclk = static_cast<unsigned int>(ns->baud_base) * 16u;
		uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
		uport->custom_divisor = static_cast<unsigned int>(ns->custom_divisor);
		port->close_delay = close_delay;
		port->closing_wait = closing_wait;
		if (ns->xmit_fifo_size)
			uport->fifosize = static_cast<unsigned int>(ns->xmit_fifo_size);
		port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
	}

	if (uport->type == PORT_UNKNOWN)
		return 0;
	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) ||
		    old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UPF_SPD_MASK) {
				char name[64];
				printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n",
				       current->comm, tty_name(tty, name));
			}
			uart_change_speed(tty, state, nullptr);
		}
		return 0;
	}
	return uart_startup(tty, state, true);
}

static int uart_do_autoconfig(struct tty_struct *tty, uart_state *state)
{
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	InterruptibleMutexGuard guard(port->mutex);
	if (guard.error())
		return -ERESTARTSYS;

	// Only the one caller may have the line open while it is probed.
	if (!uport || tty_port_users(port) != 1)
		return -EBUSY;
	uart_shutdown(tty, state);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	int flags = UART_CONFIG_TYPE;
	if (uport->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	uport->ops->config_port(uport, flags);
	return uart_startup(tty, state, true);
}

static bool modem_counters_moved(unsigned long mask, const uart_icount &now, const uart_icount &prev)
{
	return ((mask & TIOCM_RNG) && now.rng != prev.rng) || ((mask & TIOCM_DSR) && now.dsr != prev.dsr) ||
	       ((mask & TIOCM_CD) && now.dcd != prev.dcd) || ((mask & TIOCM_CTS) && now.cts != prev.cts);
}

static int uart_wait_modem_status(struct tty_struct *tty, uart_state *state, unsigned long mask)
{
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;
	uart_icount prev;

	{
		PortLockGuard guard(uport->lock);
		prev = uport->icount;
		if (uport->ops->enable_ms)
			uport->ops->enable_ms(uport);
	}

	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&port->delta_msr_wait, &wait);
	int ret;
	for (;;) {
		uart_icount now;
		{
			PortLockGuard guard(uport->lock);
			now = uport->icount;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (modem_counters_moved(mask, now, prev)) {
			ret = 0;
			break;
		}
		// A hangup or close wakes the queue: the lines will not move
		// again for this caller.
		if (tty_flag(tty, TTY_IO_ERROR)) {
			ret = -EIO;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		prev = now;
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&port->delta_msr_wait, &wait);
	return ret;
}

static int uart_get_lsr_info(struct tty_struct *tty, uart_state *state, unsigned int __user *value)
{
	uart_port *uport = state->uart_port;
	unsigned int result = uport->ops->tx_empty(uport);

	// Bytes still queued in the core count as not sent, unless nothing
	// can send them.
	if (uport->x_char ||
	    (uart_circ_chars_pending(&state->xmit) > 0 && !tty->stopped && !tty->hw_stopped))
		result &= ~TIOCSER_TEMT;
	return put_user(result, value);
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	uart_state *state = tty_state(tty);
	tty_port *port = &state->port;
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	int ret = -ENOIOCTLCMD;

	// These answer even on a line that fails its reads and writes.
	switch (cmd) {
	case TIOCGSERIAL: {
		serial_struct info;
		ret = uart_get_info(port, &info);
		if (ret == 0 && copy_to_user(uarg, &info, sizeof(info)))
			ret = -EFAULT;
		break;
	}
	case TIOCSSERIAL: {
		serial_struct info;
		if (copy_from_user(&info, uarg, sizeof(info)))
			return -EFAULT;
		MutexGuard guard(port->mutex);
		ret = uart_set_info(tty, state, &info);
		break;
	}
	case TIOCSERCONFIG:
		ret = uart_do_autoconfig(tty, state);
		break;
	case TIOCSERGWILD:
	case TIOCSERSWILD:
		ret = 0;
		break;
	}
	if (ret != -ENOIOCTLCMD)
		return ret;

	if (tty_flag(tty, TTY_IO_ERROR))
		return -EIO;

	if (cmd == TIOCMIWAIT)
		return state->uart_port ? uart_wait_modem_status(tty, state, arg) : -EIO;

	MutexGuard guard(port->mutex);
	uart_port *uport = state->uart_port;
	if (!uport || tty_flag(tty, TTY_IO_ERROR))
		return -EIO;
	if (cmd == TIOCSERGETLSR)
		return uart_get_lsr_info(tty, state, static_cast<unsigned int __user *>(uarg));
	if (uport->ops->ioctl)
		ret = uport->ops->ioctl(uport, cmd, arg);
	return ret;
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	uart_port *uport = tty_state(tty)->uart_port;
	uart_icount cnow{};

	if (uport) {
		PortLockGuard guard(uport->lock);
		cnow = uport->icount;
	}
	icount->cts = static_cast<int>(cnow.cts);
	icount->dsr = static_cast<int>(cnow.dsr);
	icount->rng = static_cast<int>(cnow.rng);
	icount->dcd = static_cast<int>(cnow.dcd);
	icount->rx = static_cast<int>(cnow.rx);
	icount->tx = static_cast<int>(cnow.tx);
	icount->frame = static_cast<int>(cnow.frame);
	icount->overrun = static_cast<int>(cnow.overrun);
	icount->parity = static_cast<int>(cnow.parity);
	icount->brk = static_cast<int>(cnow.brk);
	icount->buf_overrun = static_cast<int>(cnow.buf_overrun);
	return 0;
}

// The /proc/tty/driver text.

// Appends `text` to the 32-byte status buffer, never past its end.
static void status_append(char (&buf)[32], const char *text)
{
	size_t used = strlen(buf);
	size_t room = sizeof(buf) - 1 - used;
	size_t len = strlen(text);
	if (len > room)
		len = room;
	memcpy(buf + used, text, len);
	buf[used + len] = '\0';
}

static void uart_line_info(struct seq_file *m, uart_driver *drv, int i)
{
	uart_state *state = drv->state + i;
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;
	if (!uport)
		return;

	bool mmio = uport->iotype >= UPIO_MEM;
	seq_printf(m, "%d: uart:%s %s%08llX irq:%d", uport->line, uart_type(uport), mmio ? "mmio:0x" : "port:",
		   mmio ? static_cast<unsigned long long>(uport->mapbase)
			: static_cast<unsigned long long>(uport->iobase),
		   uport->irq);

	if (uport->type == PORT_UNKNOWN) {
		seq_putc(m, '\n');
		return;
	}

	if (capable(CAP_SYS_ADMIN)) {
		unsigned int status;
		{
			MutexGuard guard(port->mutex);
			uart_pm_state pm_state = state->pm_state;
			if (pm_state != UART_PM_STATE_ON)
				uart_change_pm(state, UART_PM_STATE_ON);
			{
				PortLockGuard lock(uport->lock);
				status = uport->ops->get_mctrl(uport);
			}
			if (pm_state != UART_PM_STATE_ON)
				uart_change_pm(state, pm_state);
		}

		seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
		if (uport->icount.frame)
			seq_printf(m, " fe:%d", uport->icount.frame);
		if (uport->icount.parity)
			seq_printf(m, " pe:%d", uport->icount.parity);
		if (uport->icount.brk)
			seq_printf(m, " brk:%d", uport->icount.brk);
		if (uport->icount.overrun)
			seq_printf(m, " oe:%d", uport->icount.overrun);

		struct line_bit {
			unsigned int bit;
			bool output; // taken from mctrl rather than the inputs read
			const char *text;
		};
		static constexpr line_bit lines[] = {
			{TIOCM_RTS, true, "|RTS"}, {TIOCM_CTS, false, "|CTS"}, {TIOCM_DTR, true, "|DTR"},
			{TIOCM_DSR, false, "|DSR"}, {TIOCM_CAR, false, "|CD"},  {TIOCM_RNG, false, "|RI"},
		};
		char stat_buf[32] = "";
		for (const line_bit &line : lines) {
			unsigned int from = line.output ? uport->mctrl : status;
			if (from & line.bit)
				status_append(stat_buf, line.text);
		}
		if (stat_buf[0])
			stat_buf[0] = ' ';
		seq_puts(m, stat_buf);
	}
	seq_putc(m, '\n');
}

int uart_proc_show(struct seq_file *m, void *)
{
	auto *ttydrv = static_cast<tty_driver *>(m->private_);
	auto *drv = static_cast<uart_driver *>(ttydrv->driver_state);

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

// tty-port operations.

static int uart_carrier_raised(struct tty_port *port)
{
	uart_state *state = container_of(port, uart_state, port);
	uart_port *uport = state->uart_port;
	if (!uport)
		return 0;

	PortLockGuard guard(uport->lock);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	return (uport->ops->get_mctrl(uport) & TIOCM_CAR) ? 1 : 0;
}

static void uart_dtr_rts(struct tty_port *port, int onoff)
{
	uart_state *state = container_of(port, uart_state, port);
	uart_port *uport = state->uart_port;
	if (!uport)
		return;

	if (onoff)
		uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

static void uart_port_shutdown(struct tty_port *port)
{
	uart_state *state = container_of(port, uart_state, port);
	uart_port *uport = state->uart_port;

	wake_up_interruptible(&port->delta_msr_wait);
	if (!uport)
		return;
	uport->ops->shutdown(uport);
	synchronize_irq(uport->irq);
}

static int uart_port_activate(struct tty_port *, struct tty_struct *) { return 0; }

static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_port_shutdown,
	.activate = uart_port_activate,
	.destruct = nullptr,
};

static const struct tty_operations uart_ops = {
	.lookup = nullptr,
	.install = nullptr,
	.remove = nullptr,
	.open = uart_open,
	.close = uart_close,
	.shutdown = nullptr,
	.cleanup = nullptr,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.resize = nullptr,
	.set_termiox = nullptr,
	.get_icount = uart_get_icount,
	.proc_fops = &single_show_data_fops<uart_proc_show, PDE_DATA>,
};

// Per-line sysfs attributes, each from a fresh snapshot.

static int uart_attr_info(struct device *dev, serial_struct *info)
{
	auto *port = static_cast<tty_port *>(dev_get_drvdata(dev));
	return uart_get_info(port, info);
}

template <typename Field>
static ssize_t uart_attr_show(struct device *dev, char *buf, Field field, const char *format)
{
	serial_struct info;
	int ret = uart_attr_info(dev, &info);
	if (ret)
		return ret;
	return snprintf(buf, PAGE_SIZE, format, field(info));
}

#define UART_ATTR(attr_name, format, expr)                                                        \
	static ssize_t uart_get_attr_##attr_name(struct device *dev, struct device_attribute *,     \
						 char *buf)                                          \
	{                                                                                          \
		return uart_attr_show(                                                             \
			dev, buf, [](const serial_struct &info) { return expr; }, format);         \
	}                                                                                          \
	static DEVICE_ATTR(attr_name, 0440, uart_get_attr_##attr_name, nullptr)

UART_ATTR(type, "%d\n", info.type);
UART_ATTR(line, "%d\n", info.line);
UART_ATTR(port, "0x%lX\n", (static_cast<unsigned long>(info.port_high) << 32) | info.port);
UART_ATTR(irq, "%d\n", info.irq);
UART_ATTR(flags, "0x%X\n", static_cast<unsigned int>(info.flags));
UART_ATTR(xmit_fifo_size, "%d\n", info.xmit_fifo_size);
UART_ATTR(uartclk, "%d\n", info.baud_base * 16);
UART_ATTR(close_delay, "%d\n", static_cast<int>(info.close_delay));
UART_ATTR(closing_wait, "%d\n", static_cast<int>(info.closing_wait));
UART_ATTR(custom_divisor, "%d\n", info.custom_divisor);
UART_ATTR(io_type, "%d\n", static_cast<int>(info.io_type));
UART_ATTR(iomem_base, "0x%lX\n", reinterpret_cast<unsigned long>(info.iomem_base));
UART_ATTR(iomem_reg_shift, "%d\n", static_cast<int>(info.iomem_reg_shift));

static struct attribute *tty_dev_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_line.attr,
	&dev_attr_port.attr,
	&dev_attr_irq.attr,
	&dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr,
	&dev_attr_uartclk.attr,
	&dev_attr_close_delay.attr,
	&dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr,
	&dev_attr_io_type.attr,
	&dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr,
	nullptr,
};

static const struct attribute_group tty_dev_attr_group = {
	.name = nullptr,
	.attrs = tty_dev_attrs,
};

static const struct attribute_group *tty_dev_attr_groups[] = {&tty_dev_attr_group, nullptr};

// Driver registration.

int uart_register_driver(struct uart_driver *drv)
{
	BUG_ON(drv->state);

	drv->state = static_cast<uart_state *>(kcalloc(static_cast<size_t>(drv->nr), sizeof(uart_state), GFP_KERNEL));
	if (!drv->state)
		return -ENOMEM;

	tty_driver *normal = tty_alloc_driver(static_cast<unsigned int>(drv->nr),
					      TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR_OR_NULL(normal)) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (int i = 0; i < drv->nr; i++) {
		tty_port *port = &drv->state[i].port;
		tty_port_init(port);
		port->ops = &uart_port_ops;
		port->close_delay = HZ / 2;
		port->closing_wait = 30 * HZ;
		// Every line has its port, so that opening a line without
		// hardware finds it and fails cleanly.
		tty_port_link_device(port, normal, static_cast<unsigned int>(i));
	}

	if (tty_register_driver(normal) >= 0)
		return 0;

	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
	return -ENOMEM;
}

void uart_unregister_driver(struct uart_driver *drv)
{
	tty_driver *p = drv->tty_driver;

	tty_unregister_driver(p);
	put_tty_driver(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

static void uart_report_port(uart_driver *drv, uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
		break;
	default:
		snprintf(address, sizeof(address), "*unknown*");
		break;
	}

	printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
	       port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + static_cast<int>(port->line), address,
	       port->irq, port->uartclk / 16, uart_type(port));
}

static void uart_configure_port(uart_driver *drv, uart_state *state, uart_port *port)
{
	// A port without an address has nothing to probe.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	int flags = 0;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		if (!(port->flags & UPF_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, flags);
	}

	if (port->type == PORT_UNKNOWN)
		return;

	uart_report_port(drv, port);
	uart_change_pm(state, UART_PM_STATE_ON);
	{
		// Keep a DTR the console raised.
		PortLockGuard guard(port->lock);
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
	}
	if (port->cons && !(port->cons->flags & CON_ENABLED))
		register_console(port->cons);
	if (!uart_console(port))
		uart_change_pm(state, UART_PM_STATE_OFF);
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	BUG_ON(in_interrupt());

	if (uport->line >= static_cast<unsigned int>(drv->nr))
		return -EINVAL;

	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;

	MutexGuard global(port_mutex);
	MutexGuard line(port->mutex);
	if (state->uart_port)
		return -EINVAL;

	state->uart_port = uport;
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->state = state;

	// The console's lock may already be in use by its output.
	if (!uart_console(uport))
		spin_lock_init(&uport->lock);

	uart_configure_port(drv, state, uport);

	device *tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port,
						       tty_dev_attr_groups);
	// A line may wake the system once its wakeup is enabled (through its
	// device's power/wakeup file, or by kernel code); suspend then arms
	// the interrupt instead of shutting the line down.
	if (!IS_ERR_OR_NULL(tty_dev))
		device_set_wakeup_capable(tty_dev, true);
	else
		printk(KERN_ERR "Cannot register tty device on line %d\n", uport->line);

	uport->flags &= ~UPF_DEAD;
	return 0;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	BUG_ON(in_interrupt());

	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;

	if (state->uart_port != uport)
		printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->uart_port, uport);

	MutexGuard global(port_mutex);
	{
		MutexGuard line(port->mutex);
		if (!state->uart_port)
			return -EINVAL;
		// New opens fail from here on.
		uport->flags |= UPF_DEAD;
	}

	tty_unregister_device(drv->tty_driver, uport->line);

	tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}

	if (uart_console(uport))
		unregister_console(uport->cons);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	uport->type = PORT_UNKNOWN;
	state->uart_port = nullptr;
	return 0;
}

// Receive-side helpers, called by UART drivers with the port lock held.

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag)
{
	tty_port *tport = &port->state->port;

	if ((status & port->ignore_status_mask & ~overrun) == 0) {
		if (tty_insert_flip_char(tport, static_cast<unsigned char>(ch), static_cast<char>(flag)) == 0)
			++port->icount.buf_overrun;
	}
	// An overrun is reported after the character, never instead of it.
	if (status & ~port->ignore_status_mask & overrun) {
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
	}
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	tty_port *port = &uport->state->port;
	tty_struct *tty = port->tty;

	if (tty) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, status);
			tty_ldisc_deref(ld);
		}
	}

	uport->icount.dcd++;

	if (test_bit(ASYNCB_CHECK_CD, &port->flags)) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	tty_port *port = &uport->state->port;
	tty_struct *tty = port->tty;

	uport->icount.cts++;

	if (!tty || !test_bit(ASYNCB_CTS_FLOW, &port->flags) || (uport->flags & UPF_HARD_FLOW))
		return;

	if (tty->hw_stopped) {
		if (status) {
			tty->hw_stopped = 0;
			uport->ops->start_tx(uport);
			uart_write_wakeup(uport);
		}
	} else if (!status) {
		tty->hw_stopped = 1;
		uport->ops->stop_tx(uport);
	}
}

// Suspend and resume.

// The key of a line's tty device among its parent's children.
struct uart_match {
	struct uart_port *port;
	struct uart_driver *driver;
};

static int serial_match_port(struct device *dev, void *data)
{
	auto *match = static_cast<uart_match *>(data);
	tty_driver *tty_drv = match->driver->tty_driver;
	dev_t devt = (static_cast<dev_t>(tty_drv->major) << 20 | static_cast<dev_t>(tty_drv->minor_start)) +
		     match->port->line;
	return dev->devt == devt;
}

static device *uart_find_tty_device(uart_driver *drv, uart_port *uport)
{
	if (!uport->dev)
		return nullptr;
	uart_match match = {uport, drv};
	return device_find_child(uport->dev, &match, serial_match_port);
}

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;

	MutexGuard guard(port->mutex);

	device *tty_dev = uart_find_tty_device(drv, uport);
	if (tty_dev && device_may_wakeup(tty_dev)) {
		if (!enable_irq_wake(uport->irq))
			uport->irq_wake = 1;
		put_device(tty_dev);
		return 0;
	}
	if (tty_dev)
		put_device(tty_dev);

	bool suspends = console_suspend_enabled || !uart_console(uport);
	if (suspends)
		uport->suspended = 1;

	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		if (suspends) {
			set_bit(ASYNCB_SUSPENDED, &port->flags);
			clear_bit(ASYNCB_INITIALIZED, &port->flags);
			PortLockGuard lock(uport->lock);
			uport->ops->stop_tx(uport);
			uport->ops->set_mctrl(uport, 0);
			uport->ops->stop_rx(uport);
		}

		int tries = 3;
		while (!uport->ops->tx_empty(uport) && tries--)
			msleep(10);
		if (!uport->ops->tx_empty(uport))
			printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n", uport->dev ? dev_name(uport->dev) : "",
			       uport->dev ? ": " : "", drv->dev_name,
			       drv->tty_driver->name_base + static_cast<int>(uport->line));

		if (suspends)
			uport->ops->shutdown(uport);
	}

	if (console_suspend_enabled && uart_console(uport))
		console_stop(uport->cons);
	if (suspends)
		uart_change_pm(state, UART_PM_STATE_OFF);
	return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;

	MutexGuard guard(port->mutex);

	device *tty_dev = uart_find_tty_device(drv, uport);
	if (!uport->suspended && tty_dev && device_may_wakeup(tty_dev)) {
		if (uport->irq_wake) {
			disable_irq_wake(uport->irq);
			uport->irq_wake = 0;
		}
		put_device(tty_dev);
		return 0;
	}
	if (tty_dev)
		put_device(tty_dev);
	uport->suspended = 0;

	// The console's line comes back with its settings first; the suspend
	// stopped the console, so it is no longer the enabled one here.
	if (uart_console_line(uport)) {
		ktermios termios{};
		termios.c_cflag = uport->cons->cflag;
		if (termios.c_cflag == 0 && port->tty)
			termios = port->tty->termios;
		if (console_suspend_enabled)
			uart_change_pm(state, UART_PM_STATE_ON);
		uport->ops->set_termios(uport, &termios, nullptr);
		if (console_suspend_enabled)
			console_start(uport->cons);
	}

	if (test_bit(ASYNCB_SUSPENDED, &port->flags)) {
		uart_change_pm(state, UART_PM_STATE_ON);
		{
			PortLockGuard lock(uport->lock);
			uport->ops->set_mctrl(uport, 0);
		}
		if (console_suspend_enabled || !uart_console(uport)) {
			tty_struct *tty = port->tty;
			if (uport->ops->startup(uport) == 0) {
				if (tty)
					uart_change_speed(tty, state, nullptr);
				{
					PortLockGuard lock(uport->lock);
					uport->ops->set_mctrl(uport, uport->mctrl);
					uport->ops->start_tx(uport);
				}
				set_bit(ASYNCB_INITIALIZED, &port->flags);
			} else {
				// Failed to come back: take the line down properly.
				uart_shutdown(tty, state);
			}
		}
		clear_bit(ASYNCB_SUSPENDED, &port->flags);
	}
	return 0;
}

// Console line set-up.

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	// The console's lock may already be in use by its output.
	if (!uart_console(port))
		spin_lock_init(&port->lock);

	ktermios termios{};
	ktermios dummy{};
	termios.c_cflag = uart_console_cflag(baud, parity, bits, flow);

	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	if (co)
		co->cflag = static_cast<int>(termios.c_cflag);
	return 0;
}
