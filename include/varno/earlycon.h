// Early serial consoles: a UART driven by polling from the first moments
// of boot, chosen with "earlycon=".
#pragma once

#include <varno/console.h>
#include <varno/serial_core.h>

struct earlycon_device {
	struct console *con;
	// Only iobase, membase, mapbase, iotype, regshift and uartclk are used.
	struct uart_port port;
	char options[16]; // the line options, NUL-terminated
	unsigned int baud; // 0: not given
};

// The clock of the early UARTs: a base baud of 115,200.
inline constexpr unsigned int EARLYCON_UARTCLK = 1843200;

extern "C" {
// Reads "mmio,ADDR[,OPTIONS]", "mmio32,ADDR[,OPTIONS]", "io,PORT[,OPTIONS]"
// or "0xADDR[,OPTIONS]" into the device. 0, or -EINVAL when the text names
// no address.
int earlycon_parse_options(struct earlycon_device *device, const char *options);

// "earlycon=NAME[,...]": when buf names `match`, sets the console up on
// the UART the rest of it describes with the chip's `setup`.
int setup_earlycon(char *buf, const char *match,
		   int (*setup)(struct earlycon_device *, const char *options));
int of_setup_earlycon(unsigned long addr,
		      int (*setup)(struct earlycon_device *, const char *options));

int early_serial8250_setup(struct earlycon_device *device, const char *options);
int setup_early_serial8250_console(char *cmdline);

// The speed an early 8250 runs at: the firmware's divisor read back
// (uartclk / 16 / divisor), or 0 when the divisor latch reads 0.
unsigned int early_serial8250_probe_baud(unsigned int uartclk, unsigned int divisor);
// The divisor for `baud`, rounded to nearest; 0 when baud is 0.
unsigned int early_serial8250_divisor(unsigned int uartclk, unsigned int baud);
}
