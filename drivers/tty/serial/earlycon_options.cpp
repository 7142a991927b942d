// Reading the UART description of "earlycon=": the address forms and the
// line options after them. Pure text work, shared by every early UART.
#include <varno/earlycon_options.h>
#include <varno/errno.h>
#include <varno/sprintf.h>
#include <varno/string.h>

// Access types, as the serial core numbers them.
static constexpr unsigned char IO_PORT = 0;
static constexpr unsigned char IO_MEM = 2;
static constexpr unsigned char IO_MEM32 = 3;

extern "C" int earlycon_parse_options(struct earlycon_description *d, const char *options)
{
	char *end = nullptr;
	unsigned long long addr;

	if (!options)
		return -EINVAL;

	if (strncmp(options, "mmio,", 5) == 0) {
		d->iotype = IO_MEM;
		options += 5;
	} else if (strncmp(options, "mmio32,", 7) == 0) {
		d->iotype = IO_MEM32;
		d->regshift = 2;
		options += 7;
	} else if (strncmp(options, "io,", 3) == 0) {
		d->iotype = IO_PORT;
		options += 3;
	} else if (strncmp(options, "0x", 2) == 0) {
		d->iotype = IO_MEM;
	} else {
		return -EINVAL;
	}

	addr = simple_strtoull(options, &end, 0);
	if (end == options)
		return -EINVAL;
	if (d->iotype == IO_PORT)
		d->iobase = static_cast<unsigned long>(addr);
	else
		d->mapbase = addr;

	options = strchr(options, ',');
	if (options) {
		options++;
		d->baud = static_cast<unsigned int>(simple_strtoul(options, nullptr, 0));
		size_t length = strcspn(options, " ");
		if (length > sizeof(d->options) - 1)
			length = sizeof(d->options) - 1;
		memcpy(d->options, options, length);
		d->options[length] = '\0';
	}
	return 0;
}

extern "C" unsigned int early_serial8250_probe_baud(unsigned int uartclk, unsigned int divisor)
{
	// A latch that reads 0 tells no speed: leave the chip as it is.
	if (divisor == 0)
		return 0;
	return (uartclk / 16) / divisor;
}

extern "C" unsigned int early_serial8250_divisor(unsigned int uartclk, unsigned int baud)
{
	if (baud == 0)
		return 0;
	return static_cast<unsigned int>((uartclk + 8ull * baud) / (16ull * baud));
}
