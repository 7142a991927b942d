// A tty driver for in-kernel tests: "ttyloop0".."ttyloop3" on a dynamic
// major. What is written to a line is kept in its capture buffer, or, with
// `loop` set, handed back as the line's input; tests inject input with
// tty_loopback_input. Every operation is counted.
#pragma once

#include <varno/kdev_t.h>
#include <varno/tty.h>
#include <varno/tty_port.h>
#include <varno/types.h>

inline constexpr unsigned int TTY_LOOPBACK_LINES = 4;
inline constexpr size_t TTY_LOOPBACK_CAPTURE = 8192;

struct tty_loopback_line {
	struct tty_port port;
	bool loop; // written bytes come back as input
	int opens, closes, hangups, installs, shutdowns;
	int breaks_on, breaks_off;
	// When the last break went on, how long it was held (jiffies), and
	// whether writers were shut out while it was on.
	unsigned long break_on_at, break_held;
	bool break_held_write_lock;
	unsigned int mctrl; // modem lines set through tiocmset
	// Capture of written bytes, and the sizes of the last write calls.
	unsigned char captured[TTY_LOOPBACK_CAPTURE];
	size_t ncaptured;
	int write_sizes[8];
	int nwrites;
	int open_result; // returned by the next open when non-zero
};

extern "C" {
// Registers the driver on first use; NULL when that failed.
struct tty_driver *tty_loopback_driver(void);
struct tty_loopback_line *tty_loopback_line(unsigned int index);
// Resets a line's counters and capture (not its port).
void tty_loopback_reset(unsigned int index);
// Queues bytes as the line's input and pushes them to the discipline.
int tty_loopback_input(unsigned int index, const char *bytes, size_t count);
}

static inline dev_t tty_loopback_devt(unsigned int index)
{
	struct tty_driver *d = tty_loopback_driver();
	return d ? MKDEV(d->major, d->minor_start) + index : 0;
}
