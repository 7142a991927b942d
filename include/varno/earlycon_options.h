// The UART description of "earlycon=" and the early 8250 speed arithmetic:
// pure text and number work, kept apart from the console records.
#pragma once

#include <cstddef>
#include <varno/types.h>

// The clock of the early UARTs: a base baud of 115,200.
inline constexpr unsigned int EARLYCON_UARTCLK = 1843200;

// What the text describes. iotype takes the serial core's UPIO_* values.
struct earlycon_description {
	unsigned char iotype;
	unsigned char regshift;
	unsigned long iobase;
	unsigned long long mapbase;
	unsigned int baud; // 0: not given
	char options[16];  // the line options, NUL-terminated
};

extern "C" {
// Reads "mmio,ADDR[,OPTIONS]", "mmio32,ADDR[,OPTIONS]", "io,PORT[,OPTIONS]"
// or "0xADDR[,OPTIONS]". 0, or -EINVAL when the text names no address.
int earlycon_parse_options(struct earlycon_description *d, const char *text);

// The speed an early 8250 runs at: the firmware's divisor read back
// (uartclk / 16 / divisor), or 0 when the divisor latch reads 0.
unsigned int early_serial8250_probe_baud(unsigned int uartclk, unsigned int divisor);
// The divisor for `baud`, rounded to nearest; 0 when baud is 0.
unsigned int early_serial8250_divisor(unsigned int uartclk, unsigned int baud);
}
