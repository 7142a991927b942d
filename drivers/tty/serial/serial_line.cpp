// Serial line arithmetic the UART drivers and their consoles share: speeds,
// divisors, drain timeouts, console options and port matching. Nothing here
// touches a tty, so it can be tested on its own.
#include "serial_core_internal.h"

#include <varno/bug.h>
#include <varno/jiffies.h>
#include <varno/termios.h>

namespace {

// What a termios speed of 38,400 stands for under each speed-flag pattern.
unsigned int substitute_for_38400(const uart_port *port)
{
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		return 57600;
	case UPF_SPD_VHI:
		return 115200;
	case UPF_SPD_SHI:
		return 230400;
	case UPF_SPD_WARP:
		return 460800;
	default:
		return 38400;
	}
}

struct baud_rate {
	unsigned int rate;
	unsigned int cflag;
};

// Console speeds, fastest first; the terminator's code serves every baud
// below the slowest entry.
constinit const baud_rate baud_rates[] = {
	{921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
	{57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
	{4800, B4800},     {2400, B2400},     {1200, B1200},     {0, B38400},
};

} // namespace

extern "C" {

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				struct ktermios *old, unsigned int min, unsigned int max)
{
	unsigned int altbaud = substitute_for_38400(port);
	bool hung_up = false;

	for (int attempt = 0; attempt < 2; attempt++) {
		unsigned int baud = tty_termios_baud_rate(termios);

		// The speed flags stand in for 38,400 only on the first try: a
		// substitute out of range falls back to the settings' own.
		if (attempt == 0 && baud == 38400)
			baud = altbaud;
		// B0 means hang up; the line itself still needs a speed.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;

		// Out of range: fall back to the old settings, else to the
		// nearest limit, and write what was chosen back.
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	WARN_ON(1);
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// A failed speed choice gives 0: no divisor rather than a division fault.
	if (baud == 0)
		return 0;
	unsigned long clocks = 16ul * baud;
	return static_cast<unsigned int>((port->uartclk + clocks / 2) / clocks);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;

	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;

	// Time to send a full FIFO, plus 20 ms of slack.
	unsigned long fifo_bits = static_cast<unsigned long>(bits) * port->fifosize;
	unsigned long drain = baud ? HZ * fifo_bits / baud : 0;
	port->timeout = static_cast<unsigned int>(drain + HZ / 50);
}

int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return 0;

	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
		return port1->mapbase == port2->mapbase;
	}
	return 0;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;
	unsigned long rate = 0;

	// Leading digits are the speed; saturate rather than wrap.
	for (; *s >= '0' && *s <= '9'; s++) {
		rate = rate * 10 + static_cast<unsigned long>(*s - '0');
		if (rate > 0x7fffffff)
			rate = 0x7fffffff;
	}
	*baud = static_cast<int>(rate);
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

unsigned int uart_console_cflag(int baud, int parity, int bits, int flow)
{
	unsigned int cflag = CREAD | HUPCL | CLOCAL;
	const baud_rate *rate = baud_rates;

	while (rate->rate && static_cast<long>(rate->rate) > baud)
		rate++;
	cflag |= rate->cflag;

	cflag |= bits == 7 ? CS7 : CS8;

	switch (parity) {
	case 'o':
	case 'O':
		cflag |= PARODD | PARENB;
		break;
	case 'e':
	case 'E':
		cflag |= PARENB;
		break;
	}

	if (flow == 'r')
		cflag |= CRTSCTS;
	return cflag;
}

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;

	auto has_address = [](const uart_port &port) { return port.iobase || port.membase; };

	if (idx >= 0 && idx < nr && has_address(ports[idx]))
		return &ports[idx];
	// Otherwise the first port that has an address; none leaves the
	// console's choice alone.
	for (idx = 0; idx < nr; idx++) {
		if (has_address(ports[idx])) {
			co->index = static_cast<short>(idx);
			return &ports[idx];
		}
	}
	return nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	auto *drv = static_cast<uart_driver *>(co->data);
	*index = co->index;
	return drv->tty_driver;
}

} // extern "C"
