// The loopback tty driver of the in-kernel tests.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>

#include "tty_loopback_ktest.h"

namespace {

constinit struct tty_loopback_line lines[TTY_LOOPBACK_LINES];
constinit struct tty_driver *loop_driver;
DEFINE_MUTEX(loop_register_mutex);

struct tty_loopback_line *line_of(struct tty_struct *tty)
{
	return &lines[tty->index];
}

int loop_install(struct tty_driver *driver, struct tty_struct *tty)
{
	line_of(tty)->installs++;
	return tty_standard_install(driver, tty);
}

int loop_open(struct tty_struct *tty, struct file *)
{
	struct tty_loopback_line *l = line_of(tty);
	l->opens++;
	if (l->open_result) {
		int r = l->open_result;
		l->open_result = 0;
		return r;
	}
	return 0;
}

void loop_close(struct tty_struct *tty, struct file *)
{
	line_of(tty)->closes++;
}

void loop_shutdown(struct tty_struct *tty)
{
	line_of(tty)->shutdowns++;
}

int loop_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct tty_loopback_line *l = line_of(tty);
	if (l->nwrites < static_cast<int>(sizeof(l->write_sizes) / sizeof(l->write_sizes[0])))
		l->write_sizes[l->nwrites] = count;
	l->nwrites++;
	if (l->loop) {
		int n = tty_insert_flip_string(&l->port, buf, static_cast<size_t>(count));
		tty_flip_buffer_push(&l->port);
		return n;
	}
	size_t room = TTY_LOOPBACK_CAPTURE - l->ncaptured;
	size_t n = static_cast<size_t>(count) < room ? static_cast<size_t>(count) : room;
	memcpy(l->captured + l->ncaptured, buf, n);
	l->ncaptured += n;
	// Accepts everything: a full capture drops the rest.
	return count;
}

int loop_write_room(struct tty_struct *)
{
	return 65536;
}

int loop_chars_in_buffer(struct tty_struct *)
{
	return 0;
}

void loop_hangup(struct tty_struct *tty)
{
	line_of(tty)->hangups++;
}

int loop_break_ctl(struct tty_struct *tty, int state)
{
	struct tty_loopback_line *l = line_of(tty);
	if (state == -1) {
		l->breaks_on++;
		l->break_on_at = jiffies;
		l->break_held_write_lock = mutex_is_locked(&tty->atomic_write_lock);
	} else {
		l->breaks_off++;
		l->break_held = jiffies - l->break_on_at;
	}
	return 0;
}

int loop_tiocmget(struct tty_struct *tty)
{
	return static_cast<int>(line_of(tty)->mctrl);
}

int loop_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct tty_loopback_line *l = line_of(tty);
	l->mctrl = (l->mctrl | set) & ~clear;
	return 0;
}

int loop_ioctl(struct tty_struct *, unsigned int, unsigned long)
{
	return -ENOIOCTLCMD;
}

constinit const struct tty_operations loop_ops = {
	.install = loop_install,
	.open = loop_open,
	.close = loop_close,
	.shutdown = loop_shutdown,
	.write = loop_write,
	.write_room = loop_write_room,
	.chars_in_buffer = loop_chars_in_buffer,
	.ioctl = loop_ioctl,
	.hangup = loop_hangup,
	.break_ctl = loop_break_ctl,
	.tiocmget = loop_tiocmget,
	.tiocmset = loop_tiocmset,
};

} // namespace

extern "C" struct tty_driver *tty_loopback_driver(void)
{
	MutexGuard guard(loop_register_mutex);
	if (loop_driver)
		return loop_driver;

	struct tty_driver *d = tty_alloc_driver(TTY_LOOPBACK_LINES, TTY_DRIVER_REAL_RAW);
	if (IS_ERR(d))
		return nullptr;
	d->driver_name = "loopback";
	d->name = "ttyloop";
	d->major = 0; // dynamic
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_SYSTEM;
	d->init_termios = tty_std_termios;
	tty_set_operations(d, &loop_ops);
	for (unsigned int i = 0; i < TTY_LOOPBACK_LINES; i++) {
		tty_port_init(&lines[i].port);
		tty_port_link_device(&lines[i].port, d, i);
	}
	if (tty_register_driver(d)) {
		tty_driver_kref_put(d);
		return nullptr;
	}
	loop_driver = d;
	return d;
}

extern "C" struct tty_loopback_line *tty_loopback_line(unsigned int index)
{
	return index < TTY_LOOPBACK_LINES ? &lines[index] : nullptr;
}

extern "C" void tty_loopback_reset(unsigned int index)
{
	struct tty_loopback_line *l = &lines[index];
	l->loop = false;
	l->opens = l->closes = l->hangups = l->installs = l->shutdowns = 0;
	l->breaks_on = l->breaks_off = 0;
	l->break_on_at = l->break_held = 0;
	l->break_held_write_lock = false;
	l->mctrl = 0;
	l->ncaptured = 0;
	l->nwrites = 0;
	l->open_result = 0;
}

extern "C" int tty_loopback_input(unsigned int index, const char *bytes, size_t count)
{
	struct tty_loopback_line *l = &lines[index];
	int n = tty_insert_flip_string(&l->port, reinterpret_cast<const unsigned char *>(bytes), count);
	tty_flip_buffer_push(&l->port);
	return n;
}
