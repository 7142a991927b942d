// Tests of the serial core on a UART driver whose hardware is a record in
// memory: opening lines, the transmit ring, modem lines, the serial
// information requests, counters, close and the /proc text.
#include "serial_core_internal.h"
#include "../tty_internal.h"
#include "../../../kernel/sched/sync_ktest.h"

#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/serial.h>
#include <uapi/varno/stat.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_tty.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_port.h>

namespace {

constexpr unsigned int FAKE_TYPE = 1;
constexpr unsigned int FAKE_IRQ = 7;

// The hardware: what the core asked of it, and what it reports.
struct FakeUart {
	uart_port port;
	unsigned int mctrl_out = 0; // last set_mctrl
	unsigned int inputs = 0; // get_mctrl result
	bool transmitter_empty = true;
	int startups = 0;
	int startup_result = 0;
	int shutdowns = 0;
	int start_tx_calls = 0;
	int config_calls = 0;
	int break_state = 0;
	tcflag_t cflag = 0; // last set_termios
};

FakeUart *fake_of(uart_port *port) { return container_of(port, FakeUart, port); }

unsigned int fake_tx_empty(uart_port *p) { return fake_of(p)->transmitter_empty ? TIOCSER_TEMT : 0; }
void fake_set_mctrl(uart_port *p, unsigned int mctrl) { fake_of(p)->mctrl_out = mctrl; }
unsigned int fake_get_mctrl(uart_port *p) { return fake_of(p)->inputs; }
void fake_stop_tx(uart_port *) {}
// Sends nothing: what is written stays in the ring.
void fake_start_tx(uart_port *p) { fake_of(p)->start_tx_calls++; }
void fake_stop_rx(uart_port *) {}
void fake_enable_ms(uart_port *) {}
void fake_break_ctl(uart_port *p, int state) { fake_of(p)->break_state = state; }
int fake_startup(uart_port *p)
{
	fake_of(p)->startups++;
	return fake_of(p)->startup_result;
}
void fake_shutdown(uart_port *p) { fake_of(p)->shutdowns++; }
void fake_set_termios(uart_port *p, ktermios *termios, ktermios *old)
{
	unsigned int baud = uart_get_baud_rate(p, termios, old, 50, 115200);
	uart_update_timeout(p, termios->c_cflag, baud);
	fake_of(p)->cflag = termios->c_cflag;
}
const char *fake_type(uart_port *p) { return p->type == FAKE_TYPE ? "fake" : nullptr; }
void fake_release_port(uart_port *) {}
int fake_request_port(uart_port *) { return 0; }
void fake_config_port(uart_port *p, int flags)
{
	fake_of(p)->config_calls++;
	if (flags & UART_CONFIG_TYPE)
		p->type = FAKE_TYPE;
}

const uart_ops fake_ops = {
	.tx_empty = fake_tx_empty,
	.set_mctrl = fake_set_mctrl,
	.get_mctrl = fake_get_mctrl,
	.stop_tx = fake_stop_tx,
	.start_tx = fake_start_tx,
	.throttle = nullptr,
	.unthrottle = nullptr,
	.send_xchar = nullptr,
	.stop_rx = fake_stop_rx,
	.enable_ms = fake_enable_ms,
	.break_ctl = fake_break_ctl,
	.startup = fake_startup,
	.shutdown = fake_shutdown,
	.flush_buffer = nullptr,
	.set_termios = fake_set_termios,
	.set_ldisc = nullptr,
	.pm = nullptr,
	.type = fake_type,
	.release_port = fake_release_port,
	.request_port = fake_request_port,
	.config_port = fake_config_port,
	.verify_port = nullptr,
	.ioctl = nullptr,
};

// Closes fd and lets its release run: the uart has then been shut down
// shutdowns times.
void close_expecting_shutdowns(struct ktest *__kt, long fd, const FakeUart &u, int shutdowns)
{
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(u.shutdowns, shutdowns);
}

// A registered driver of three lines: line 0 has a working port, line 1
// none, line 2 a port whose type is unknown. Device nodes /ktser0-2.
class FakeSerial : public KtestPrivateFiles {
public:
	FakeSerial()
	{
		drv_.driver_name = "ktserial";
		drv_.dev_name = "ttyKT";
		drv_.major = 0;
		drv_.minor = 0;
		drv_.nr = 3;
		if (uart_register_driver(&drv_))
			return;
		registered_ = true;

		setup_port(uarts_[0], 0, 0x1234, UPF_BOOT_AUTOCONF);
		setup_port(uarts_[2], 2, 0x2e8, 0);
		added_[0] = uart_add_one_port(&drv_, &uarts_[0].port) == 0;
		added_[1] = uart_add_one_port(&drv_, &uarts_[2].port) == 0;

		for (int i = 0; i < 3; i++) {
			char name[16];
			snprintf(name, sizeof(name), "/ktser%d", i);
			dev_t dev = MKDEV(static_cast<unsigned int>(drv_.tty_driver->major),
					  static_cast<unsigned int>(drv_.tty_driver->minor_start + i));
			sys_unlink(name);
			nodes_ok_ &= sys_mknod(name, S_IFCHR | 0600, new_encode_dev(dev)) == 0;
		}
	}

	~FakeSerial()
	{
		for (int i = 0; i < 3; i++) {
			char name[16];
			snprintf(name, sizeof(name), "/ktser%d", i);
			sys_unlink(name);
		}
		if (!registered_)
			return;
		if (added_[0])
			uart_remove_one_port(&drv_, &uarts_[0].port);
		if (added_[1])
			uart_remove_one_port(&drv_, &uarts_[2].port);
		uart_unregister_driver(&drv_);
	}

	bool ok() const { return registered_ && added_[0] && added_[1] && nodes_ok_; }
	FakeUart &uart(int line) { return uarts_[line]; }
	uart_driver &driver() { return drv_; }

	long open(int line, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
	{
		char name[16];
		snprintf(name, sizeof(name), "/ktser%d", line);
		return sys_open(name, flags, 0);
	}

private:
	static void setup_port(FakeUart &u, unsigned int line, unsigned long iobase, upf_t flags)
	{
		u.port.iobase = iobase;
		u.port.irq = FAKE_IRQ;
		u.port.uartclk = 1843200;
		u.port.fifosize = 16;
		u.port.iotype = UPIO_PORT;
		u.port.line = line;
		u.port.flags = flags;
		u.port.ops = &fake_ops;
	}

	uart_driver drv_{};
	FakeUart uarts_[3]{};
	bool registered_ = false;
	bool added_[2] = {false, false};
	bool nodes_ok_ = true;
};

// Line 0 of a FakeSerial, opened; ready() when the driver, the file and
// its tty are all there. The test closes fd.
struct OpenSerialLine {
	FakeSerial serial;
	long fd = serial.ok() ? serial.open(0) : -ENODEV;
	tty_struct *tty = fd >= 0 ? ktest_tty_of_fd(fd) : nullptr;

	bool ready() const { return serial.ok() && tty; }
};

// Runs without capabilities while this lives.
struct WithoutCapabilities {
	const struct cred *old = nullptr;
	struct cred *cred = nullptr;
	WithoutCapabilities()
	{
		cred = prepare_creds();
		if (!cred)
			return;
		cred->cap_effective = CAP_EMPTY_SET;
		old = override_creds(cred);
	}
	~WithoutCapabilities()
	{
		if (!cred)
			return;
		revert_creds(old);
		put_cred(cred);
	}
};

KTEST(serial_core, open_needs_a_port)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	// Adding configured line 0's port; line 2's stays of unknown type.
	KT_EXPECT_EQ(s.uart(0).config_calls, 1);
	KT_EXPECT_EQ(s.uart(0).port.type, FAKE_TYPE);
	KT_EXPECT_EQ(s.uart(2).port.type, PORT_UNKNOWN);
	// A second port on a taken line, or past the last line, is refused.
	FakeUart extra{};
	extra.port.ops = &fake_ops;
	extra.port.line = 0;
	KT_EXPECT_EQ(uart_add_one_port(&s.driver(), &extra.port), -EINVAL);
	extra.port.line = 3;
	KT_EXPECT_EQ(uart_add_one_port(&s.driver(), &extra.port), -EINVAL);

	KT_EXPECT_EQ(s.open(1), -ENXIO);

	long fd = s.open(0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(s.uart(0).startups, 1);
	// The driver's settings: 9600 8N1, receiver on, hang up on close.
	KT_EXPECT_EQ(s.uart(0).cflag & (CBAUD | CSIZE | CREAD | HUPCL | CLOCAL),
		     static_cast<tcflag_t>(B9600 | CS8 | CREAD | HUPCL | CLOCAL));
	KT_EXPECT_EQ(s.uart(0).port.timeout, 9u);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0);
	flush_delayed_fput();
	// The last close took the hardware down and dropped DTR and RTS.
	KT_EXPECT_EQ(s.uart(0).shutdowns, 1);
	KT_EXPECT_EQ(s.uart(0).mctrl_out & (TIOCM_DTR | TIOCM_RTS), 0u);
}

KTEST(serial_core, transmit_ring_holds_4095_bytes)
{
	OpenSerialLine line;
	KT_ASSERT(line.ready());
	auto &[s, fd, tty] = line;

	static unsigned char data[5000];
	memset(data, 'x', sizeof(data));
	KT_EXPECT_EQ(tty->ops->write_room(tty), 4095);
	KT_EXPECT_EQ(tty->ops->write(tty, data, 5000), 4095);
	KT_EXPECT_EQ(tty->ops->write_room(tty), 0);
	KT_EXPECT_EQ(tty->ops->chars_in_buffer(tty), 4095);
	KT_EXPECT_EQ(tty->ops->put_char(tty, 'y'), 0);
	KT_EXPECT(s.uart(0).start_tx_calls > 0);

	// Pending bytes keep the line status from reporting empty.
	unsigned int lsr = 99;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCSERGETLSR, reinterpret_cast<unsigned long>(&lsr)), 0);
	KT_EXPECT_EQ(lsr, 0u);

	tty->ops->flush_buffer(tty);
	KT_EXPECT_EQ(tty->ops->chars_in_buffer(tty), 0);
	KT_EXPECT_EQ(tty->ops->write_room(tty), 4095);
	KT_EXPECT_EQ(tty->ops->put_char(tty, 'y'), 1);
	KT_EXPECT_EQ(tty->ops->chars_in_buffer(tty), 1);
	tty->ops->flush_buffer(tty);
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCSERGETLSR, reinterpret_cast<unsigned long>(&lsr)), 0);
	KT_EXPECT_EQ(lsr, static_cast<unsigned int>(TIOCSER_TEMT));

	// Across the wrap: the ring keeps its order and its limit.
	KT_EXPECT_EQ(tty->ops->write(tty, data, 3000), 3000);
	tty->ops->flush_buffer(tty);
	KT_EXPECT_EQ(tty->ops->write(tty, data, 3000), 3000);
	KT_EXPECT_EQ(tty->ops->write(tty, data, 3000), 1095);
	KT_EXPECT_EQ(tty->ops->chars_in_buffer(tty), 4095);
	// Nothing drains the ring: empty it so that the close does not wait.
	tty->ops->flush_buffer(tty);
	sys_close(static_cast<unsigned int>(fd));
}

KTEST(serial_core, modem_lines_and_counters)
{
	OpenSerialLine line;
	KT_ASSERT(line.ready());
	auto &[s, fd, tty] = line;
	FakeUart &u = s.uart(0);

	u.inputs = TIOCM_CTS | TIOCM_CAR;
	KT_EXPECT_EQ(tty->ops->tiocmset(tty, TIOCM_DTR | TIOCM_RTS, 0), 0);
	KT_EXPECT_EQ(u.mctrl_out & (TIOCM_DTR | TIOCM_RTS), static_cast<unsigned int>(TIOCM_DTR | TIOCM_RTS));
	KT_EXPECT_EQ(tty->ops->tiocmget(tty), TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR);
	KT_EXPECT_EQ(tty->ops->tiocmset(tty, 0, TIOCM_RTS), 0);
	KT_EXPECT_EQ(tty->ops->tiocmget(tty), TIOCM_DTR | TIOCM_CTS | TIOCM_CAR);

	KT_EXPECT_EQ(tty->ops->break_ctl(tty, -1), 0);
	KT_EXPECT_EQ(u.break_state, -1);

	u.port.icount.rx = 12;
	u.port.icount.overrun = 2;
	u.port.icount.buf_overrun = 3;
	serial_icounter_struct icount;
	memset(&icount, 0xff, sizeof(icount));
	KT_EXPECT_EQ(tty->ops->get_icount(tty, &icount), 0);
	KT_EXPECT_EQ(icount.rx, 12);
	KT_EXPECT_EQ(icount.overrun, 2);
	KT_EXPECT_EQ(icount.buf_overrun, 3);
	KT_EXPECT_EQ(icount.tx, 0);

	// A line that fails its reads and writes refuses the modem requests.
	set_bit(TTY_IO_ERROR, &tty->flags);
	KT_EXPECT_EQ(tty->ops->tiocmget(tty), -EIO);
	KT_EXPECT_EQ(tty->ops->tiocmset(tty, TIOCM_DTR, 0), -EIO);
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCMIWAIT, TIOCM_CTS), -EIO);
	clear_bit(TTY_IO_ERROR, &tty->flags);
	sys_close(static_cast<unsigned int>(fd));
}

KTEST(serial_core, serial_information)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	long fd = s.open(0);
	KT_ASSERT(fd >= 0);
	unsigned int ufd = static_cast<unsigned int>(fd);

	serial_struct ss;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
	KT_EXPECT_EQ(ss.type, static_cast<int>(FAKE_TYPE));
	KT_EXPECT_EQ(ss.line, 0);
	KT_EXPECT_EQ(ss.port, 0x1234u);
	KT_EXPECT_EQ(ss.port_high, 0u);
	KT_EXPECT_EQ(ss.irq, static_cast<int>(FAKE_IRQ));
	KT_EXPECT_EQ(ss.baud_base, 115200);
	KT_EXPECT_EQ(ss.xmit_fifo_size, 16);
	KT_EXPECT_EQ(ss.close_delay, 50);
	KT_EXPECT_EQ(ss.closing_wait, 3000);
	KT_EXPECT_EQ(ss.io_type, static_cast<char>(UPIO_PORT));
	KT_EXPECT_EQ(static_cast<upf_t>(ss.flags), static_cast<upf_t>(UPF_BOOT_AUTOCONF));
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGSERIAL, 16), -EFAULT);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSERGWILD, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSERSWILD, 0), 0);

	{
		WithoutCapabilities user;
		// The owner may turn on low latency and pick a speed substitute.
		serial_struct mine = ss;
		mine.flags |= static_cast<int>(UPF_LOW_LATENCY | UPF_SPD_VHI);
		KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&mine)), 0);
		KT_EXPECT_EQ(s.uart(0).port.flags & (UPF_LOW_LATENCY | UPF_SPD_MASK),
			     static_cast<upf_t>(UPF_LOW_LATENCY | UPF_SPD_VHI));
		// The substitute applies at once: 38,400 is not what the line
		// runs, so the settings keep their 9600.
		KT_EXPECT_EQ(s.uart(0).cflag & CBAUD, static_cast<tcflag_t>(B9600));

		serial_struct other = mine;
		other.irq = 5;
		KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&other)), -EPERM);
		other = mine;
		other.baud_base = 9600;
		KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&other)), -EPERM);
		other = mine;
		other.flags |= static_cast<int>(UPF_SKIP_TEST);
		KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&other)), -EPERM);
		KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSERCONFIG, 0), -EPERM);
	}

	// The administrator: bad values are refused, good ones taken.
	serial_struct admin = ss;
	admin.baud_base = 4800;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&admin)), -EINVAL);
	admin = ss;
	admin.irq = -1;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&admin)), -EINVAL);
	admin = ss;
	admin.close_delay = 100;
	admin.closing_wait = ASYNC_CLOSING_WAIT_NONE;
	admin.xmit_fifo_size = 64;
	admin.irq = 2; // the cascade: stands for 9
	int startups = s.uart(0).startups;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&admin)), 0);
	KT_EXPECT_EQ(s.uart(0).port.irq, 9u);
	KT_EXPECT_EQ(s.uart(0).port.fifosize, 64u);
	// The interrupt changed: the line was shut down and started again.
	KT_EXPECT_EQ(s.uart(0).startups, startups + 1);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
	KT_EXPECT_EQ(ss.close_delay, 100);
	KT_EXPECT_EQ(ss.closing_wait, ASYNC_CLOSING_WAIT_NONE);
	KT_EXPECT_EQ(ss.irq, 9);

	// Reconfiguring needs the only user.
	long fd2 = s.open(0);
	KT_ASSERT(fd2 >= 0);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSERCONFIG, 0), -EBUSY);
	admin = ss;
	admin.irq = 7;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&admin)), -EBUSY);
	sys_close(static_cast<unsigned int>(fd2));
	flush_delayed_fput();
	int configs = s.uart(0).config_calls;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSERCONFIG, 0), 0);
	KT_EXPECT_EQ(s.uart(0).config_calls, configs + 1);
	sys_close(ufd);
}

KTEST(serial_core, carrier_loss_hangs_up)
{
	OpenSerialLine line;
	KT_ASSERT(line.ready());
	auto &[s, fd, tty] = line;
	FakeUart &u = s.uart(0);
	tty_port *port = &s.driver().state[0].port;

	// With CLOCAL (the driver's default) a dropped carrier is only counted.
	{
		SpinLockIrqSaveGuard lock(u.port.lock);
		uart_handle_dcd_change(&u.port, 0);
	}
	KT_EXPECT_EQ(u.port.icount.dcd, 1u);
	KT_EXPECT(!test_bit(ASYNCB_CHECK_CD, &port->flags));

	// Without it the line hangs up: the hardware goes down, the ring with
	// it, and the file fails its writes.
	set_bit(ASYNCB_CHECK_CD, &port->flags);
	{
		SpinLockIrqSaveGuard lock(u.port.lock);
		uart_handle_dcd_change(&u.port, 0);
	}
	KT_EXPECT_EQ(u.port.icount.dcd, 2u);
	for (int i = 0; i < 200 && u.shutdowns == 0; i++)
		msleep(10);
	KT_EXPECT_EQ(u.shutdowns, 1);
	KT_EXPECT(s.driver().state[0].xmit.buf == nullptr);
	KT_EXPECT_EQ(port->count, 0);
	static const char text[] = "x";
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), text, 1), -EIO);
	close_expecting_shutdowns(KT_CURRENT, fd, u, 1);

	// The line opens again afterwards.
	fd = s.open(0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(u.startups, 2);
	close_expecting_shutdowns(KT_CURRENT, fd, u, 2);
}

// The tty layer releases a file whose open failed without the tty locked
// in between, and a hangup may come there (a carrier drop, the session
// leader leaving). It cuts the file off, so the file's release gives
// nothing back to the line: the hangup must take the count that open left,
// also though no open of the line has finished. Otherwise the line counts
// a user no file holds, and the next tty's last close finds "tty->count =
// 1 port count = 2" and skips the shutdown. The steps of the open are
// taken here one by one, in the order that parts the counts.
KTEST(serial_core, a_hangup_between_a_failed_open_and_its_release_takes_its_count)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	FakeUart &u = s.uart(0);
	tty_port *port = &s.driver().state[0].port;

	struct file *filp = get_empty_filp();
	KT_ASSERT(!IS_ERR_OR_NULL(filp));
	filp->f_op = &tty_fops;
	filp->f_flags = O_RDWR | O_NOCTTY | O_NONBLOCK;
	KT_ASSERT_EQ(tty_alloc_file(filp), 0);

	// A first open: a new tty with the file on its list, whose start-up
	// fails for a user who may not repair the port.
	tty_struct *tty;
	{
		MutexGuard guard(tty_mutex);
		tty = tty_init_dev(s.driver().tty_driver, 0);
	}
	KT_ASSERT(!IS_ERR_OR_NULL(tty));
	tty_add_file(tty, filp);
	u.startup_result = -EIO;
	int opened;
	{
		WithoutCapabilities user;
		opened = tty->ops->open(tty, filp);
	}
	KT_EXPECT_EQ(opened, -EIO);
	KT_EXPECT_EQ(port->count, 1);
	KT_EXPECT(!test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags));
	tty_unlock(tty);

	// The hangup, then the release of the file it cut off.
	tty_vhangup(tty);
	KT_EXPECT(tty_hung_up_p(filp));
	KT_EXPECT_EQ(port->count, 0);
	tty_release(nullptr, filp);
	put_filp(filp);
	KT_EXPECT_EQ(port->count, 0);

	// The next open is the line's only user, and its close takes the
	// hardware down.
	u.startup_result = 0;
	const int startups = u.startups, shutdowns = u.shutdowns;
	long fd = s.open(0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(port->count, 1);
	KT_EXPECT_EQ(u.startups, startups + 1);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(port->count, 0);
	KT_EXPECT_EQ(u.shutdowns, shutdowns + 1);
}

namespace {

// Holds a line's port mutex, as a close or a hangup in progress does, until
// told to let go or until the line has no users left (which only a fault
// brings, whose close then waits for the mutex).
struct MutexHolder {
	struct mutex *mutex;
	tty_port *port;
	long inherited_fd; // the test's open line, in this thread's copy of its files
	int held;
	int release;
	struct completion done;
};

int hold_port_mutex(void *arg)
{
	auto *h = static_cast<MutexHolder *>(arg);
	// A kernel thread starts with a copy of its parent's open files: the
	// copy of the line's file would keep it open past the test's close
	// until this thread's exit had put it.
	sys_close(static_cast<unsigned int>(h->inherited_fd));
	{
		MutexGuard guard(*h->mutex);
		__atomic_store_n(&h->held, 1, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&h->release, __ATOMIC_ACQUIRE) && __atomic_load_n(&h->port->count, __ATOMIC_RELAXED) > 0)
			schedule_timeout_uninterruptible(1);
	}
	complete(&h->done);
	return 0;
}

} // namespace

// An open cut short by a signal while another holds the line's mutex is
// released like every failed open, through the driver's close: it must
// take back only what that open gave, and leave the line up for the file
// that holds it.
KTEST(serial_core, an_open_cut_short_on_the_line_mutex_leaves_the_other_user)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	FakeUart &u = s.uart(0);
	tty_port *port = &s.driver().state[0].port;
	long fd = s.open(0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(port->count, 1);

	static MutexHolder holder;
	holder = MutexHolder{&port->mutex, port, fd, 0, 0, {}};
	init_completion(&holder.done);
	KT_ASSERT(sync_ktest::spawn(hold_port_mutex, &holder));
	KT_ASSERT(sync_ktest::yield_until([] { return __atomic_load_n(&holder.held, __ATOMIC_ACQUIRE) != 0; }));

	long second;
	{
		sync_ktest::PendingSignal signal(SIGUSR1);
		second = s.open(0);
	}
	KT_EXPECT_EQ(second, -ERESTARTSYS);
	KT_EXPECT_EQ(port->count, 1);
	__atomic_store_n(&holder.release, 1, __ATOMIC_RELEASE);
	wait_for_completion(&holder.done);
	KT_EXPECT_EQ(port->count, 1);
	KT_EXPECT_EQ(u.shutdowns, 0);
	KT_EXPECT(s.driver().state[0].xmit.buf != nullptr);

	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(port->count, 0);
	KT_EXPECT_EQ(u.shutdowns, 1);
}

KTEST(serial_core, suspend_and_resume)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	FakeUart &u = s.uart(0);
	tty_port *port = &s.driver().state[0].port;

	// A closed line only records that it sleeps.
	KT_EXPECT_EQ(uart_suspend_port(&s.driver(), &u.port), 0);
	KT_EXPECT_EQ(u.port.suspended, 1);
	KT_EXPECT_EQ(u.shutdowns, 0);
	KT_EXPECT_EQ(uart_resume_port(&s.driver(), &u.port), 0);
	KT_EXPECT_EQ(u.port.suspended, 0);
	KT_EXPECT_EQ(u.startups, 0);

	// An open line goes down with its modem lines and comes back up with
	// them.
	long fd = s.open(0);
	KT_ASSERT(fd >= 0);
	unsigned int lines = u.port.mctrl;
	KT_EXPECT(lines & TIOCM_DTR);
	KT_EXPECT_EQ(uart_suspend_port(&s.driver(), &u.port), 0);
	KT_EXPECT_EQ(u.shutdowns, 1);
	KT_EXPECT_EQ(u.mctrl_out, 0u);
	KT_EXPECT(test_bit(ASYNCB_SUSPENDED, &port->flags));
	KT_EXPECT(!test_bit(ASYNCB_INITIALIZED, &port->flags));
	KT_EXPECT_EQ(uart_resume_port(&s.driver(), &u.port), 0);
	KT_EXPECT_EQ(u.startups, 2);
	KT_EXPECT_EQ(u.mctrl_out, lines);
	KT_EXPECT(!test_bit(ASYNCB_SUSPENDED, &port->flags));
	KT_EXPECT(test_bit(ASYNCB_INITIALIZED, &port->flags));
	close_expecting_shutdowns(KT_CURRENT, fd, u, 2);
}

static int device_has_devt(struct device *dev, const void *data)
{
	return dev->devt == *static_cast<const dev_t *>(data);
}

KTEST(serial_core, an_added_line_can_wake_the_system)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	dev_t devt = MKDEV(static_cast<unsigned int>(s.driver().tty_driver->major),
			   static_cast<unsigned int>(s.driver().tty_driver->minor_start));
	struct device *dev = class_find_device(tty_class, nullptr, &devt, device_has_devt);
	KT_ASSERT(dev);
	KT_EXPECT(dev->power.can_wakeup);
	// Capable is not enabled: until user space asks, suspend powers it down.
	KT_EXPECT(!device_may_wakeup(dev));
	put_device(dev);
}

KTEST(serial_core, proc_text)
{
	FakeSerial s;
	KT_ASSERT(s.ok());
	FakeUart &u = s.uart(0);
	u.port.icount.tx = 5;
	u.port.icount.rx = 6;
	u.port.icount.frame = 1;
	u.port.icount.overrun = 2;
	u.port.mctrl = TIOCM_RTS | TIOCM_DTR;
	u.inputs = TIOCM_CTS | TIOCM_CAR | TIOCM_RNG;

	seq_file m{};
	m.size = 1024;
	m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
	KT_ASSERT(m.buf);
	m.private_ = s.driver().tty_driver;
	KT_EXPECT_EQ(uart_proc_show(&m, nullptr), 0);
	KT_ASSERT(m.count < m.size);
	m.buf[m.count] = '\0';
	KT_EXPECT_STREQ(m.buf, "serinfo:1.0 driver revision:\n"
			       "0: uart:fake port:00001234 irq:7 tx:5 rx:6 fe:1 oe:2 RTS|CTS|DTR|CD|RI\n"
			       "2: uart:unknown port:000002E8 irq:7\n");
	kfree(m.buf);
}

} // namespace
