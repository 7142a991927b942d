// The serial core's own helpers, shared by its source files and tests.
#pragma once

#include <varno/serial_core.h>

// c_cflag of a console line from its option letters (receiver on, hang up
// on close, local), as uart_set_options programs it.
extern "C" unsigned int uart_console_cflag(int baud, int parity, int bits, int flow);

struct seq_file;

// The text of the driver's /proc/tty/driver file; m->private_ is the tty
// driver.
extern "C" int uart_proc_show(struct seq_file *m, void *v);
