// A terminal line for the in-kernel tests of the settings, discipline and
// port code: a tty object with a driver of its own that records what the
// terminal layer asks of it. Not registered anywhere, so no device number
// or file reaches it.
#pragma once

#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>

namespace tty_fake {

struct FakeLine {
	struct tty_driver driver;
	struct tty_operations ops;
	struct tty_struct tty;
	struct tty_port port;

	// What the driver was asked.
	unsigned char written[64];
	int written_len;
	int writes;
	int flushes;
	int throttles;
	int unthrottles;
	int set_termios_calls;
	int stops;
	int starts;
	int xchars;
	int wait_until_sent_calls;
	int wait_until_sent_timeout;
	int set_ldisc_calls;

	// What the driver reports or does.
	int chars_in_buffer;
	// set_termios clears CLOCAL again (a line that has no soft carrier).
	bool refuse_clocal;
};

inline FakeLine *line_of(struct tty_struct *tty)
{
	return container_of(tty, FakeLine, tty);
}

inline int fake_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	FakeLine *f = line_of(tty);
	f->writes++;
	for (int i = 0; i < count && f->written_len < static_cast<int>(sizeof(f->written)); i++)
		f->written[f->written_len++] = buf[i];
	return count;
}

inline int fake_chars_in_buffer(struct tty_struct *tty)
{
	return line_of(tty)->chars_in_buffer;
}

inline void fake_flush_buffer(struct tty_struct *tty)
{
	line_of(tty)->flushes++;
}

inline void fake_throttle(struct tty_struct *tty)
{
	line_of(tty)->throttles++;
}

inline void fake_unthrottle(struct tty_struct *tty)
{
	line_of(tty)->unthrottles++;
}

inline void fake_set_termios(struct tty_struct *tty, struct ktermios *)
{
	FakeLine *f = line_of(tty);
	f->set_termios_calls++;
	if (f->refuse_clocal)
		tty->termios.c_cflag &= ~CLOCAL;
}

inline void fake_stop(struct tty_struct *tty)
{
	line_of(tty)->stops++;
}

inline void fake_start(struct tty_struct *tty)
{
	line_of(tty)->starts++;
}

inline void fake_wait_until_sent(struct tty_struct *tty, int timeout)
{
	FakeLine *f = line_of(tty);
	f->wait_until_sent_calls++;
	f->wait_until_sent_timeout = timeout;
}

inline void fake_set_ldisc(struct tty_struct *tty)
{
	line_of(tty)->set_ldisc_calls++;
}

// Sets the line up with every driver operation the tests look at, the
// standard settings and no discipline. driver_flags: TTY_DRIVER_*.
inline void fake_line_init(FakeLine *f, unsigned long driver_flags = 0)
{
	memset(static_cast<void *>(f), 0, sizeof(*f));
	f->ops.write = fake_write;
	f->ops.chars_in_buffer = fake_chars_in_buffer;
	f->ops.flush_buffer = fake_flush_buffer;
	f->ops.throttle = fake_throttle;
	f->ops.unthrottle = fake_unthrottle;
	f->ops.set_termios = fake_set_termios;
	f->ops.stop = fake_stop;
	f->ops.start = fake_start;
	f->ops.wait_until_sent = fake_wait_until_sent;
	f->ops.set_ldisc = fake_set_ldisc;

	f->driver.magic = TTY_DRIVER_MAGIC;
	kref_init(&f->driver.kref);
	f->driver.driver_name = "fake";
	f->driver.name = "ttyfake";
	f->driver.num = 1;
	f->driver.type = TTY_DRIVER_TYPE_SERIAL;
	f->driver.subtype = SERIAL_TYPE_NORMAL;
	f->driver.init_termios = tty_std_termios;
	f->driver.flags = driver_flags;
	f->driver.ops = &f->ops;

	struct tty_struct *tty = &f->tty;
	tty->magic = TTY_MAGIC;
	// The test's own reference: the tty is never released through it.
	kref_init(&tty->kref);
	tty->driver = &f->driver;
	tty->ops = &f->ops;
	init_ldsem(&tty->ldisc_sem);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	spin_lock_init(&tty->ctrl_lock);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_LIST_HEAD(&tty->tty_files);
	tty->termios = tty_std_termios;
	strcpy(tty->name, "ttyfake0");

	tty_port_init(&f->port);
	f->port.itty = tty;
	tty->port = &f->port;
}

// Ends the line's flip-buffer work before the record is used again.
inline void fake_line_fini(FakeLine *f)
{
	f->port.itty = nullptr;
	tty_port_destroy(&f->port);
}

// A fake line in use for one test: set up at once and ended when the test
// ends, however it ends. The record itself stays the caller's.
class FakeLineScope {
public:
	explicit FakeLineScope(FakeLine *f, unsigned long driver_flags = 0) : f_(f) { fake_line_init(f, driver_flags); }
	~FakeLineScope() { fake_line_fini(f_); }
	FakeLineScope(const FakeLineScope &) = delete;
	FakeLineScope &operator=(const FakeLineScope &) = delete;

private:
	FakeLine *f_;
};

// The driver's settings change is recorded but not needed.
inline void fake_line_without_set_termios(FakeLine *f)
{
	f->ops.set_termios = nullptr;
}

} // namespace tty_fake
