// How an open 8250 port runs: start-up with its transmit-interrupt tests,
// the chains of ports sharing an interrupt, receive and transmit, modem
// status, line settings, sleep, shutdown and the timers that stand in for
// missing or unreliable interrupts.
//
// The port lock is held for every register sequence. Each interrupt chain
// has its own lock, taken before the port locks of its ports; hash_mutex
// guards the chain records' creation and removal.
#include "8250.h"

#include <uapi/varno/serial.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/irqreturn.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/nmi.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sysrq.h>
#include <varno/termios.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>

#include <asm/io.h>

// Passes of the shared handler over its chain before it gives up.
static constexpr int PASS_LIMIT = 512;
// Characters taken per receive call.
static constexpr int RX_LIMIT = 257;
// The line discipline that timestamps carrier changes.
static constexpr int LDISC_PPS = 18;
// Jiffies the back-up timer adds to the poll interval.
static constexpr unsigned long BACKUP_SLACK = 50;

// ---------------------------------------------------------------------
// Waiting for the transmitter

void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	unsigned int status;
	unsigned int tmout = 10000;

	// Error bits of these readings belong to the receive path.
	for (;;) {
		status = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
		if ((status & static_cast<unsigned int>(bits)) == static_cast<unsigned int>(bits))
			break;
		if (--tmout == 0)
			break;
		udelay(1);
	}

	if (up->port.flags & UPF_CONS_FLOW) {
		for (unsigned int tmout2 = 1000000; tmout2; tmout2--) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
			touch_nmi_watchdog();
		}
	}
}

// ---------------------------------------------------------------------
// Interrupt enables

static void __stop_tx(struct uart_8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= static_cast<unsigned char>(~UART_IER_THRI);
		serial_out(p, UART_IER, p->ier);
	}
}

static void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	__stop_tx(up);

	// The 16C950 can disable its transmitter as well.
	if (port->type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial_out(up, UART_SCR, UART_ACR);
		serial_out(up, UART_ICR, up->acr);
	}
}

static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_port_out(port, UART_IER, up->ier);

		// A chip that does not interrupt for an already empty holding
		// register is started by hand.
		if (up->bugs & UART_BUG_TXEN) {
			unsigned int lsr = serial_in(up, UART_LSR);
			up->lsr_saved_flags |= static_cast<unsigned char>(lsr & UART_LSR_BRK_ERROR_BITS);
			if (lsr & UART_LSR_TEMT)
				serial8250_tx_chars(up);
		}
	}

	if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
		up->acr &= static_cast<unsigned char>(~UART_ACR_TXDIS);
		serial_out(up, UART_SCR, UART_ACR);
		serial_out(up, UART_ICR, up->acr);
	}
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->ier &= static_cast<unsigned char>(~UART_IER_RLSI);
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_port_out(port, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_port_out(port, UART_IER, up->ier);
}

// ---------------------------------------------------------------------
// Break and SysRq on the receive path

bool serial8250_handle_break(struct uart_port *port)
{
	if (port->handle_break)
		port->handle_break(port);

	// On the console line a break opens a window for a SysRq key; a
	// second break in it is an ordinary break.
	if (port->cons && port->cons->index == static_cast<short>(port->line)) {
		if (!port->sysrq) {
			port->sysrq = jiffies + 5 * HZ;
			return true;
		}
		port->sysrq = 0;
	}
	if ((port->flags & UPF_SAK) && port->state && port->state->port.tty)
		do_SAK(port->state->port.tty);
	return false;
}

bool serial8250_handle_sysrq_char(struct uart_port *port, unsigned int ch)
{
	if (!port->sysrq)
		return false;
	bool taken = ch && time_before(jiffies, port->sysrq);
	// The action runs while the window is still open: its console output
	// on this line then only tries the port lock this path holds.
	if (taken)
		handle_sysrq(static_cast<int>(ch));
	port->sysrq = 0;
	return taken;
}

// ---------------------------------------------------------------------
// Receive and transmit

extern "C" unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
	struct uart_port *port = &up->port;
	int max_count = RX_LIMIT;

	do {
		unsigned char ch = 0;
		char flag = TTY_NORMAL;

		if (lsr & UART_LSR_DR)
			ch = static_cast<unsigned char>(serial_in(up, UART_RX));

		port->icount.rx++;

		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;

		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				lsr &= static_cast<unsigned char>(~(UART_LSR_FE | UART_LSR_PE));
				port->icount.brk++;
				if (serial8250_handle_break(port))
					goto ignore_char;
			} else if (lsr & UART_LSR_PE) {
				port->icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;

			lsr &= static_cast<unsigned char>(port->read_status_mask);

			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		if (serial8250_handle_sysrq_char(port, ch))
			goto ignore_char;

		uart_insert_char(port, lsr, UART_LSR_OE, ch, static_cast<unsigned char>(flag));

	ignore_char:
		lsr = static_cast<unsigned char>(serial_in(up, UART_LSR));
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);

	// The push may run the line discipline: not under the port lock.
	{
		SpinUnlockScope unlocked(port->lock);
		tty_flip_buffer_push(&port->state->port);
	}
	return lsr;
}
EXPORT_SYMBOL_GPL(serial8250_rx_chars);

static bool uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	return tty && (tty->stopped || tty->hw_stopped);
}

extern "C" void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;

	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}

	unsigned int count = up->tx_loadsz;
	do {
		serial_out(up, UART_TX, static_cast<unsigned char>(xmit->buf[xmit->tail]));
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
		if ((up->capabilities & UART_CAP_MINI) &&
		    (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
			break;
	} while (--count > 0);

	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);

	if (uart_circ_empty(xmit))
		__stop_tx(up);
}
EXPORT_SYMBOL_GPL(serial8250_tx_chars);

extern "C" unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);

	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state != nullptr) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);

		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}
EXPORT_SYMBOL_GPL(serial8250_modem_status);

extern "C" int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (iir & UART_IIR_NO_INT)
		return 0;

	SpinLockIrqSaveGuard guard(port->lock);

	unsigned char status = static_cast<unsigned char>(serial_port_in(port, UART_LSR));
	if (status & (UART_LSR_DR | UART_LSR_BI))
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if (status & UART_LSR_THRE)
		serial8250_tx_chars(up);
	return 1;
}
EXPORT_SYMBOL_GPL(serial8250_handle_irq);

extern "C" int serial8250_default_handle_irq(struct uart_port *port)
{
	unsigned int iir = serial_port_in(port, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

// Exar chips also keep interrupt state of their own, cleared by reading.
int exar_handle_irq(struct uart_port *port)
{
	unsigned int iir = serial_port_in(port, UART_IIR);
	int ret = serial8250_handle_irq(port, iir);

	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
		serial_port_in(port, 0x80);
		serial_port_in(port, 0x81);
		serial_port_in(port, 0x82);
		serial_port_in(port, 0x83);
	}
	return ret;
}

// ---------------------------------------------------------------------
// Interrupt chains

struct irq_info {
	struct list_head node; // in its hash bucket
	int irq;
	spinlock_t lock; // over the chain
	struct list_head *head; // the first port's list link
};

static constexpr unsigned int NR_IRQ_HASH = 32;
// Buckets of chain records, by interrupt number; hash_mutex.
static struct list_head irq_lists[NR_IRQ_HASH];
static bool irq_lists_ready;
static DEFINE_MUTEX(hash_mutex);

static struct list_head *irq_bucket(unsigned int irq)
{
	if (!irq_lists_ready) {
		for (auto &l : irq_lists)
			INIT_LIST_HEAD(&l);
		irq_lists_ready = true;
	}
	return &irq_lists[irq % NR_IRQ_HASH];
}

// Runs every port of the chain until one whole turn finds no work.
static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = static_cast<struct irq_info *>(dev_id);
	struct list_head *l, *end = nullptr;
	int pass_counter = 0;
	bool handled = false;

	SpinLockGuard guard(i->lock);

	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = true;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}

		l = l->next;

		if (l == i->head && pass_counter++ > PASS_LIMIT) {
			printk_ratelimited(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			break;
		}
	} while (l != end);

	return IRQ_RETVAL(handled);
}

static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	SpinLockIrqGuard guard(i->lock);

	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = nullptr;
	}
}

// The chain of ports sharing `irq` in its hash bucket, or nullptr.
static struct irq_info *irq_info_find_locked(struct list_head *bucket, unsigned int irq)
{
	lockdep_assert_held(&hash_mutex);
	struct list_head *n;
	list_for_each(n, bucket) {
		struct irq_info *cand = list_entry(n, struct irq_info, node);
		if (cand->irq == static_cast<int>(irq))
			return cand;
	}
	return nullptr;
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? static_cast<unsigned long>(IRQH_SHARED) : 0ul;
	MutexGuard guard(hash_mutex);

	struct list_head *h = irq_bucket(up->port.irq);
	struct irq_info *i = irq_info_find_locked(h, up->port.irq);

	if (!i) {
		i = static_cast<struct irq_info *>(kzalloc(sizeof(*i), GFP_KERNEL));
		if (!i)
			return -ENOMEM;
		spin_lock_init(&i->lock);
		i->irq = static_cast<int>(up->port.irq);
		list_add(&i->node, h);
	}

	bool first;
	{
		SpinLockIrqGuard chain(i->lock);
		first = i->head == nullptr;
		if (!first) {
			list_add(&up->list, i->head);
		} else {
			INIT_LIST_HEAD(&up->list);
			i->head = &up->list;
		}
	}

	if (!first)
		return 0;

	irq_flags |= up->port.irqflags;
	int ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
	if (ret < 0)
		serial_do_unlink(i, up);
	return ret;
}

static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	MutexGuard guard(hash_mutex);

	struct irq_info *i = irq_info_find_locked(irq_bucket(up->port.irq), up->port.irq);

	BUG_ON(i == nullptr);
	BUG_ON(i->head == nullptr);

	if (list_empty(i->head))
		free_irq(up->port.irq, i);

	serial_do_unlink(i, up);

	if (i->head == nullptr) {
		list_del(&i->node);
		kfree(i);
	}
}

// ---------------------------------------------------------------------
// Timers

static unsigned long uart_poll_timeout(struct uart_port *port)
{
	unsigned long timeout = port->timeout;
	return timeout > 6 ? (timeout / 2 - 2) : 1;
}

// Ports without an interrupt are polled.
void serial8250_timeout(unsigned long data)
{
	struct uart_8250_port *up = reinterpret_cast<struct uart_8250_port *>(data);

	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

// Stands in for a transmit interrupt that the chip does not raise again.
void serial8250_backup_timeout(unsigned long data)
{
	struct uart_8250_port *up = reinterpret_cast<struct uart_8250_port *>(data);
	unsigned int iir, ier = 0, lsr;

	{
		SpinLockIrqSaveGuard guard(up->port.lock);

		// Masked meanwhile, so that no interrupt comes between.
		if (up->port.irq) {
			ier = serial_in(up, UART_IER);
			serial_out(up, UART_IER, 0);
		}

		iir = serial_in(up, UART_IIR);

		lsr = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= static_cast<unsigned char>(lsr & UART_LSR_BRK_ERROR_BITS);
		if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
		    (!uart_circ_empty(&up->port.state->xmit) || up->port.x_char) &&
		    (lsr & UART_LSR_THRE)) {
			iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
			iir |= 0x02; // transmit holding register empty
		}

		if (!(iir & UART_IIR_NO_INT))
			serial8250_tx_chars(up);

		if (up->port.irq)
			serial_out(up, UART_IER, static_cast<int>(ier));
	}

	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + BACKUP_SLACK);
}

// ---------------------------------------------------------------------
// Start-up and shutdown

// Chips that sleep or need their mode set before use: a 16C950 is woken
// and reset, an RSA card gets its FIFO and its fast clock.
static void serial8250_wake_chip(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (port->type == PORT_16C950) {
		// Wake up and reset the chip.
		up->acr = 0;
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_port_out(port, UART_EFR, UART_EFR_ECB);
		serial_port_out(port, UART_IER, 0);
		serial_port_out(port, UART_LCR, 0);
		serial_out(up, UART_SCR, UART_CSR);
		serial_out(up, UART_ICR, 0);
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_port_out(port, UART_EFR, UART_EFR_ECB);
		serial_port_out(port, UART_LCR, 0);
	}

	if (port->type == PORT_RSA) {
		if (port->uartclk != 14745600) {
			SpinLockIrqGuard guard(port->lock);
			unsigned int mode = serial_in(up, UART_RSA_MSR);
			if (!(mode & UART_RSA_MSR_FIFO)) {
				serial_out(up, UART_RSA_MSR, static_cast<int>(mode | UART_RSA_MSR_FIFO));
				mode = serial_in(up, UART_RSA_MSR);
			}
			if (mode & UART_RSA_MSR_FIFO)
				port->uartclk = 14745600;
		}
		if (port->uartclk == 14745600)
			serial_out(up, UART_RSA_FRR, 0);
	}
}

// A 16850 interrupts at 0x60 bytes in either direction.
static void serial8250_set_16850_triggers(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (port->type == PORT_16850) {
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		// Receive and transmit trigger levels of 0x60 bytes.
		unsigned int fctr = (serial_in(up, UART_FCTR) & 0x7f) | 0x30;
		serial_port_out(port, UART_FCTR, static_cast<int>(fctr));
		serial_port_out(port, UART_TRG, 0x60);
		serial_port_out(port, UART_FCTR, static_cast<int>(fctr | 0x80));
		serial_port_out(port, UART_TRG, 0x60);
		serial_port_out(port, UART_LCR, 0);
	}
}

// With an interrupt line: checks that the chip raises its transmit
// interrupt again when the enable is toggled.
static void serial8250_test_thre_interrupt(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (!port->irq)
		return;
	// Does the chip raise its transmit interrupt again when the
	// enable is toggled? Some never do: they get the back-up timer.
	unsigned int iir1, iir;
	if (port->irqflags & IRQH_SHARED)
		disable_irq_nosync(port->irq);
	{
		SpinLockIrqSaveGuard guard(port->lock);

		wait_for_xmitr(up, UART_LSR_THRE);
		serial_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir1 = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);
		serial_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);
	}
	if (port->irqflags & IRQH_SHARED)
		enable_irq(port->irq);

	if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) ||
	    (port->flags & UPF_BUG_THRE)) {
		up->bugs |= UART_BUG_THRE;
		pr_debug("ttyS%d - using backup timer\n", static_cast<int>(port->line));
	}
}

// Raises the modem control lines (OUT2 opens the interrupt gate), and
// checks whether an idle transmitter interrupts when it is enabled.
static void serial8250_set_lines_and_test_txen(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	SpinLockIrqSaveGuard guard(port->lock);

	if (up->port.flags & UPF_FOURPORT) {
		if (!up->port.irq)
			up->port.mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		// OUT2 opens the interrupt gate on PCs.
		up->port.mctrl |= TIOCM_OUT2;
	}
	port->ops->set_mctrl(port, port->mctrl);

	if (!skip_txen_test && !(up->port.flags & UPF_NO_TXEN_TEST)) {
		// An idle transmitter that does not interrupt when enabled
		// is started by hand at each start_tx.
		serial_port_out(port, UART_IER, UART_IER_THRI);
		unsigned int lsr = serial_port_in(port, UART_LSR);
		unsigned int iir = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);

		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) {
			if (!(up->bugs & UART_BUG_TXEN)) {
				up->bugs |= UART_BUG_TXEN;
				pr_debug("ttyS%d - enabling bad tx status workarounds\n",
					 static_cast<int>(port->line));
			}
		} else {
			up->bugs &= static_cast<unsigned short>(~UART_BUG_TXEN);
		}
	}
}

static int serial8250_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (port->type == PORT_8250_CIR)
		return -ENODEV;

	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	if (!up->capabilities)
		up->capabilities = static_cast<unsigned short>(uart_config[port->type].flags);
	up->mcr = 0;

	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	serial8250_wake_chip(up);

	// No interrupts may be pending while the chain is joined.
	serial8250_clear_fifos(up);

	serial_port_in(port, UART_LSR);
	serial_port_in(port, UART_RX);
	serial_port_in(port, UART_IIR);
	serial_port_in(port, UART_MSR);

	// A line status of 0xFF means there is no chip (or it is asleep).
	if (!(port->flags & UPF_BUGGY_UART) && serial_port_in(port, UART_LSR) == 0xff) {
		printk_ratelimited(KERN_INFO "ttyS%d: LSR safety check engaged!\n",
				   static_cast<int>(port->line));
		return -ENODEV;
	}

	serial8250_set_16850_triggers(up);

	serial8250_test_thre_interrupt(up);

	if (up->bugs & UART_BUG_THRE) {
		up->timer.function = serial8250_backup_timeout;
		up->timer.data = reinterpret_cast<unsigned long>(up);
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + BACKUP_SLACK);
	}

	if (!port->irq) {
		up->timer.data = reinterpret_cast<unsigned long>(up);
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
	} else {
		int retval = serial_link_irq_chain(up);
		if (retval)
			return retval;
	}

	serial_port_out(port, UART_LCR, UART_LCR_WLEN8);

	serial8250_set_lines_and_test_txen(up);

	// Clear what the tests left pending.
	serial_port_in(port, UART_LSR);
	serial_port_in(port, UART_RX);
	serial_port_in(port, UART_IIR);
	serial_port_in(port, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	// No DMA engine serves these ports here.
	up->dma = nullptr;

	// Received data and line status; modem status follows the line
	// settings.
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_port_out(port, UART_IER, up->ier);

	if (port->flags & UPF_FOURPORT) {
		unsigned long icp = (port->iobase & 0xfe0) | 0x01f;
		outb(0x80, static_cast<u16>(icp));
		inb(static_cast<u16>(icp));
	}
	return 0;
}

static void serial8250_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->ier = 0;
	serial_port_out(port, UART_IER, 0);

	{
		SpinLockIrqSaveGuard guard(port->lock);
		if (port->flags & UPF_FOURPORT) {
			// Reset the board's interrupt gate.
			port->mctrl |= TIOCM_OUT1;
			inb(static_cast<u16>((port->iobase & 0xfe0) | 0x1f));
		} else {
			port->mctrl &= ~TIOCM_OUT2;
		}
		port->ops->set_mctrl(port, port->mctrl);
	}

	serial_port_out(port, UART_LCR, static_cast<int>(serial_port_in(port, UART_LCR) & ~UART_LCR_SBC));
	serial8250_clear_fifos(up);

	if (port->type == PORT_RSA && port->uartclk == 14745600) {
		SpinLockIrqGuard guard(port->lock);
		unsigned int mode = serial_in(up, UART_RSA_MSR);
		if (mode & UART_RSA_MSR_FIFO) {
			serial_out(up, UART_RSA_MSR, static_cast<int>(mode & ~UART_RSA_MSR_FIFO));
			mode = serial_in(up, UART_RSA_MSR);
		}
		if (!(mode & UART_RSA_MSR_FIFO))
			port->uartclk = 1843200;
	}

	// Read data port to reset things.
	serial_port_in(port, UART_RX);

	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (port->irq)
		serial_unlink_irq_chain(up);
}

// ---------------------------------------------------------------------
// Modem lines, break, transmitter state

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	SpinLockIrqSaveGuard guard(port->lock);
	unsigned int lsr = serial_port_in(port, UART_LSR);
	up->lsr_saved_flags |= static_cast<unsigned char>(lsr & UART_LSR_BRK_ERROR_BITS);
	return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

// One bit of a register and the modem line bit it stands for.
struct line_bit {
	unsigned int from, to;
};

// The modem status register's lines as the terminal reports them.
static constexpr line_bit modem_status_lines[] = {
	{UART_MSR_DCD, TIOCM_CAR},
	{UART_MSR_RI, TIOCM_RNG},
	{UART_MSR_DSR, TIOCM_DSR},
	{UART_MSR_CTS, TIOCM_CTS},
};

// The terminal's modem lines as the modem control register sets them.
static constexpr line_bit modem_control_bits[] = {
	{TIOCM_RTS, UART_MCR_RTS}, {TIOCM_DTR, UART_MCR_DTR},	{TIOCM_OUT1, UART_MCR_OUT1},
	{TIOCM_OUT2, UART_MCR_OUT2}, {TIOCM_LOOP, UART_MCR_LOOP},
};

template <size_t N> static constexpr unsigned int translate_bits(unsigned int value, const line_bit (&map)[N])
{
	unsigned int result = 0;
	for (const line_bit &bit : map)
		if (value & bit.from)
			result |= bit.to;
	return result;
}

static_assert(translate_bits(UART_MSR_DCD | UART_MSR_CTS, modem_status_lines) == (TIOCM_CAR | TIOCM_CTS));
static_assert(translate_bits(TIOCM_DTR | TIOCM_LOOP | TIOCM_CAR, modem_control_bits) == (UART_MCR_DTR | UART_MCR_LOOP));

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	return translate_bits(serial8250_modem_status(up), modem_status_lines);
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int mcr = translate_bits(mctrl, modem_control_bits);
	mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
	serial_port_out(port, UART_MCR, static_cast<int>(mcr));
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	SpinLockIrqSaveGuard guard(port->lock);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= static_cast<unsigned char>(~UART_LCR_SBC);
	serial_port_out(port, UART_LCR, up->lcr);
}

// ---------------------------------------------------------------------
// Line settings

static unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// Magic multiplier boards reach a quarter and an eighth of the clock.
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
		return 0x8001;
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
		return 0x8002;

	unsigned int quot = uart_get_divisor(port, baud);
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

extern "C" void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
					  struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned char fcr = 0;

	switch (termios->c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = UART_LCR_WLEN6;
		break;
	case CS7:
		cval = UART_LCR_WLEN7;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}

	if (termios->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB) {
		cval |= UART_LCR_PARITY;
	}
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff,
					       port->uartclk / 16);
	unsigned int quot = serial8250_get_divisor(port, baud);

	if (up->capabilities & UART_CAP_FIFO && port->fifosize > 1) {
		fcr = uart_config[port->type].fcr;
		if ((baud < 2400 && !up->dma) || ((termios->c_cflag & PARENB) && (up->bugs & UART_BUG_PARITY))) {
			fcr &= static_cast<unsigned char>(~UART_FCR_R_TRIG_MASK);
			fcr |= UART_FCR_R_TRIG_00;
		}
	}

	// Automatic RTS/CTS flow control by the modem-control register.
	if ((up->capabilities & UART_CAP_AFE && port->fifosize >= 32) ||
	    (port->flags & UPF_HARD_FLOW)) {
		up->mcr &= static_cast<unsigned char>(~UART_MCR_AFE);
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	{
		SpinLockIrqSaveGuard guard(port->lock);

		uart_update_timeout(port, termios->c_cflag, baud);

		port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
		if (termios->c_iflag & INPCK)
			port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
		if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
			port->read_status_mask |= UART_LSR_BI;

		// Which characters to ignore.
		port->ignore_status_mask = 0;
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
		if (termios->c_iflag & IGNBRK) {
			port->ignore_status_mask |= UART_LSR_BI;
			// Ignoring parity and breaks: ignore overruns too.
			if (termios->c_iflag & IGNPAR)
				port->ignore_status_mask |= UART_LSR_OE;
		}
		// All characters when the receiver is off.
		if ((termios->c_cflag & CREAD) == 0)
			port->ignore_status_mask |= UART_LSR_DR;

		up->ier &= static_cast<unsigned char>(~UART_IER_MSI);
		if (!(up->bugs & UART_BUG_NOMSR) &&
		    ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) ||
		     !(termios->c_cflag & CLOCAL)))
			up->ier |= UART_IER_MSI;
		if (up->capabilities & UART_CAP_UUE)
			up->ier |= UART_IER_UUE;
		if (up->capabilities & UART_CAP_RTOIE)
			up->ier |= UART_IER_RTOIE;

		serial_port_out(port, UART_IER, up->ier);

		if (up->capabilities & UART_CAP_EFR) {
			unsigned char efr = 0;
			// The chip's own RTS/CTS flow control.
			if (termios->c_cflag & CRTSCTS)
				efr |= UART_EFR_CTS;

			serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
			if (port->flags & UPF_EXAR_EFR)
				serial_port_out(port, UART_EXAR_EFR, efr);
			else
				serial_port_out(port, UART_EFR, efr);
		}

		// Divisor bank: National Semiconductor chips have their own.
		if (up->capabilities & UART_NATSEMI)
			serial_port_out(port, UART_LCR, UART_LCR_NSC_BANK);
		else
			serial_port_out(port, UART_LCR, cval | UART_LCR_DLAB);

		if (port->type == PORT_XR17V35X) {
			// The divisor in 32nds of the clock, taken from the doubled
			// clock so that the fraction keeps the remainder of the
			// division; the chip holds it in sixteenths, rounded.
			const u64 x32 = (2ull * port->uartclk) / baud;
			serial_dl_write(up, static_cast<int>(x32 / 32));
			serial_port_out(port, 0x2, static_cast<int>(((x32 % 32) + 1) / 2 & 0x0f));
		} else {
			serial_dl_write(up, static_cast<int>(quot));
		}

		// The TI16750 takes its FIFO control with the divisor bank
		// selected.
		if (port->type == PORT_16750)
			serial_port_out(port, UART_FCR, fcr);

		serial_port_out(port, UART_LCR, cval);
		up->lcr = cval;
		if (port->type != PORT_16750) {
			// The FIFO is enabled before its other bits are set.
			if (fcr & UART_FCR_ENABLE_FIFO)
				serial_port_out(port, UART_FCR, UART_FCR_ENABLE_FIFO);
			serial_port_out(port, UART_FCR, fcr);
		}
		serial8250_set_mctrl(port, port->mctrl);
	}

	// The speed the chip runs at, unless the line is being hung up.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}
EXPORT_SYMBOL(serial8250_do_set_termios);

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
				   struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

static void serial8250_set_ldisc(struct uart_port *port, int new_ldisc)
{
	if (new_ldisc == LDISC_PPS) {
		port->flags |= UPF_HARDPPS_CD;
		SpinLockIrqGuard guard(port->lock);
		serial8250_enable_ms(port);
	} else {
		port->flags &= ~UPF_HARDPPS_CD;
	}
}

// ---------------------------------------------------------------------
// Power

// Chips with a sleep mode enter it for every state but on.
static void serial8250_set_sleep(struct uart_8250_port *p, int sleep)
{
	if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
		serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
		return;
	}

	if (p->capabilities & UART_CAP_SLEEP) {
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, UART_EFR_ECB);
			serial_out(p, UART_LCR, 0);
		}
		serial_out(p, UART_IER, sleep ? UART_IERX_SLEEP : 0);
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, 0);
			serial_out(p, UART_LCR, 0);
		}
	}
}

extern "C" void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	serial8250_set_sleep(up_to_u8250p(port), state != 0);
}
EXPORT_SYMBOL(serial8250_do_pm);

static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}

const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = nullptr,
	.unthrottle = nullptr,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = nullptr,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};
