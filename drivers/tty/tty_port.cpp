// Tty ports: initialisation and destruction, the link between a port and
// its driver's line, and the generic open and close sequences drivers
// build on (activation on first open, waiting for carrier, draining on
// the last close, the close delay, hangup).
//
// port->lock guards tty, count, blocked_open and the flag changes of open
// and close; port->mutex serialises activate against shutdown. Callers of
// open and close hold the tty lock, which is released around every sleep
// here.
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/kref.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include <uapi/varno/fcntl.h>

namespace {

bool port_flag(struct tty_port *port, int bit)
{
	return test_bit(bit, &port->flags);
}

bool tty_clocal(struct tty_struct *tty)
{
	return tty->termios.c_cflag & CLOCAL;
}

// The extra pause after draining, in jiffies: long enough for the
// hardware FIFO to empty at the line's speed.
constexpr long drain_delay_jiffies(unsigned int speed, int drain_delay)
{
	if (speed <= 1200)
		return 2 * HZ;
	long timeout = (static_cast<long>(HZ) * 10 * drain_delay) / speed;
	return timeout > HZ / 10 ? timeout : HZ / 10;
}
static_assert(drain_delay_jiffies(9600, 100) == 26);
static_assert(drain_delay_jiffies(1200, 100) == 500);
static_assert(drain_delay_jiffies(0, 100) == 500);
static_assert(drain_delay_jiffies(115200, 100) == 25);

void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	MutexGuard guard(port->mutex);
	// A console's line stays up whatever its users do.
	if (port->console)
		return;
	if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
		// Dropping DTR makes an attached modem hang up.
		if (tty && (tty->termios.c_cflag & HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
}

void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);
	// The tty's final release must come first: its flip-buffer worker
	// still uses the port.
	if (WARN_ON(port->itty))
		return;
	if (port->xmit_buf)
		free_pages(reinterpret_cast<unsigned long>(port->xmit_buf), 0);
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

} // namespace

extern "C" void tty_port_init(struct tty_port *port)
{
	memset(static_cast<void *>(port), 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = TTY_PORT_CLOSE_DELAY;
	port->closing_wait = TTY_PORT_CLOSING_WAIT;
	kref_init(&port->kref);
}

extern "C" void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

extern "C" struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
						   unsigned index, struct device *device)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device(driver, index, device);
}

extern "C" struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
							unsigned index, struct device *device, void *drvdata,
							const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

extern "C" int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

extern "C" int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	MutexGuard guard(port->buf_mutex);
	if (!port->xmit_buf)
		port->xmit_buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
	return port->xmit_buf ? 0 : -ENOMEM;
}

extern "C" void tty_port_free_xmit_buf(struct tty_port *port)
{
	MutexGuard guard(port->buf_mutex);
	if (port->xmit_buf) {
		free_pages(reinterpret_cast<unsigned long>(port->xmit_buf), 0);
		port->xmit_buf = nullptr;
	}
}

extern "C" void tty_port_destroy(struct tty_port *port)
{
	cancel_work_sync(&port->buf.work);
	tty_buffer_free_all(port);
}

extern "C" void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

extern "C" struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	SpinLockIrqSaveGuard guard(port->lock);
	return tty_kref_get(port->tty);
}

extern "C" void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	SpinLockIrqSaveGuard guard(port->lock);
	tty_kref_put(port->tty);
	port->tty = tty_kref_get(tty);
}

extern "C" void tty_port_tty_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

extern "C" void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty && (!check_clocal || !tty_clocal(tty)))
		tty_hangup(tty);
	tty_kref_put(tty);
}

extern "C" int tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return 1;
	return port->ops->carrier_raised(port);
}

extern "C" void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 1);
}

extern "C" void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 0);
}

extern "C" int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	DEFINE_WAIT(wait);

	// A close in progress must end before the next open completes.
	if (tty_hung_up_p(filp) || port_flag(port, ASYNCB_CLOSING)) {
		for (;;) {
			prepare_to_wait(&port->close_wait, &wait, TASK_INTERRUPTIBLE);
			if (!port_flag(port, ASYNCB_CLOSING) || signal_pending(current))
				break;
			tty_unlock(tty);
			schedule();
			tty_lock(tty);
		}
		finish_wait(&port->close_wait, &wait);
		return port_flag(port, ASYNCB_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
	}

	// A line in an error state, or a non-blocking open, passes at once.
	if (test_bit(TTY_IO_ERROR, &tty->flags)) {
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		return 0;
	}
	if (filp->f_flags & O_NONBLOCK) {
		if (tty->termios.c_cflag & CBAUD)
			tty_port_raise_dtr_rts(port);
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		return 0;
	}

	bool do_clocal = tty_clocal(tty);
	int retval = 0;

	{
		SpinLockIrqSaveGuard guard(port->lock);
		if (!tty_hung_up_p(filp))
			port->count--;
		port->blocked_open++;
	}

	for (;;) {
		if ((tty->termios.c_cflag & CBAUD) && port_flag(port, ASYNCB_INITIALIZED))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !port_flag(port, ASYNCB_INITIALIZED)) {
			retval = port_flag(port, ASYNCB_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		// The carrier is never asked for with CLOCAL set.
		if (!port_flag(port, ASYNCB_CLOSING) && (do_clocal || tty_port_carrier_raised(port)))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	{
		SpinLockIrqSaveGuard guard(port->lock);
		// A hangup meanwhile set count to 0; it stays so.
		if (!tty_hung_up_p(filp))
			port->count++;
		port->blocked_open--;
		if (retval == 0)
			set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	}
	return retval;
}

extern "C" int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	{
		SpinLockIrqGuard guard(port->lock);
		if (!tty_hung_up_p(filp))
			++port->count;
	}
	tty_port_tty_set(port, tty);

	{
		// The count stays incremented on failure: the caller's close
		// undoes it.
		MutexGuard guard(port->mutex);
		if (!port_flag(port, ASYNCB_INITIALIZED)) {
			clear_bit(TTY_IO_ERROR, &tty->flags);
			if (port->ops && port->ops->activate) {
				int retval = port->ops->activate(port, tty);
				if (retval)
					return retval;
			}
			set_bit(ASYNCB_INITIALIZED, &port->flags);
		}
	}
	return tty_port_block_til_ready(port, tty, filp);
}

extern "C" int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	{
		SpinLockIrqSaveGuard guard(port->lock);
		if (tty_hung_up_p(filp))
			return 0;
		if (tty->count == 1 && port->count != 1) {
			pr_warn("tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
			port->count = 1;
		}
		if (--port->count < 0) {
			pr_warn("tty_port_close_start: count = %d\n", port->count);
			port->count = 0;
		}
		if (port->count)
			return 0;
		set_bit(ASYNCB_CLOSING, &port->flags);
		tty->closing = 1;
	}

	if (port_flag(port, ASYNCB_INITIALIZED)) {
		// A stalled line must not hold the close up.
		if (tty->flow_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) {
			tty_unlock(tty);
			tty_wait_until_sent(tty, port->closing_wait);
			tty_lock(tty);
		}
		if (port->drain_delay) {
			unsigned int speed = tty_termios_baud_rate(&tty->termios);
			schedule_timeout_interruptible(drain_delay_jiffies(speed, port->drain_delay));
		}
	}
	tty_ldisc_flush(tty);
	return 1;
}

extern "C" void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	bool blocked;
	{
		SpinLockIrqSaveGuard guard(port->lock);
		tty->closing = 0;
		blocked = port->blocked_open != 0;
	}
	// Openers waiting for carrier go on after the close delay.
	if (blocked) {
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		wake_up_interruptible(&port->open_wait);
	}
	{
		SpinLockIrqSaveGuard guard(port->lock);
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		clear_bit(ASYNCB_CLOSING, &port->flags);
	}
	wake_up_interruptible(&port->close_wait);
}

extern "C" void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	set_bit(TTY_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

extern "C" void tty_port_hangup(struct tty_port *port)
{
	struct tty_struct *tty;
	{
		SpinLockIrqSaveGuard guard(port->lock);
		port->count = 0;
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		tty = port->tty;
		if (tty)
			set_bit(TTY_IO_ERROR, &tty->flags);
		// Its reference is dropped after the shutdown.
		port->tty = nullptr;
	}
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}
