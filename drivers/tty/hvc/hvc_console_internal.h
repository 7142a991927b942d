// The hypervisor console's kernel console and tty driver, for its own
// in-kernel tests: the console record and its operations.
#pragma once

#include <varno/console.h>
#include <varno/tty.h>
#include <varno/types.h>

extern "C" {
// The kernel console "hvc"; its index is the console slot it prints to.
extern struct console hvc_console;
// The tty driver, null until the first hvc_alloc created it.
extern struct tty_driver *hvc_driver;

void hvc_console_print(struct console *co, const char *b, unsigned count);
int hvc_console_setup(struct console *co, char *options);
struct tty_driver *hvc_console_device(struct console *c, int *index);
// The polling thread's current interval, in milliseconds.
u32 hvc_poll_interval(void);
}
