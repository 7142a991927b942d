// Early serial consoles: a UART driven by polling from the first moments
// of boot, chosen with "earlycon=".
#pragma once

#include <varno/console.h>
#include <varno/earlycon_options.h>
#include <varno/serial_core.h>

struct earlycon_device {
	struct console *con;
	// Only iobase, membase, mapbase, iotype, regshift and uartclk are used.
	struct uart_port port;
	char options[16]; // the line options, NUL-terminated
	unsigned int baud; // 0: not given
};

extern "C" {
// "earlycon=NAME[,...]": when buf names `match`, sets the console up on
// the UART the rest of it describes with the chip's `setup`.
int setup_earlycon(char *buf, const char *match,
		   int (*setup)(struct earlycon_device *, const char *options));
int of_setup_earlycon(unsigned long addr,
		      int (*setup)(struct earlycon_device *, const char *options));

int early_serial8250_setup(struct earlycon_device *device, const char *options);
int setup_early_serial8250_console(char *cmdline);
}
