// The early console on an 8250-compatible UART: polled output from the
// first moments of boot, before the tty layer and the 8250 driver exist,
// and the hand-over of its line to the 8250 console.
//
// It runs before other processors and interrupts are active and takes no
// locks. The write routine stays out of the start-up sections: a boot
// console that is the only console is kept after boot.
#include "8250.h"

#include <varno/console.h>
#include <varno/earlycon.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include <asm/io.h>
#include <asm/processor.h>


// The device the early console drives, for the hand-over.
static struct earlycon_device *early_device;

// The early accessors apply no register shift; the 32-bit form always
// spaces registers 4 bytes apart.
static unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	switch (port->iotype) {
	case UPIO_MEM:
		return *(reinterpret_cast<volatile u8 *>(port->membase) + offset);
	case UPIO_MEM32:
		return *reinterpret_cast<volatile u32 *>(port->membase + (offset << 2));
	case UPIO_PORT:
		return inb(static_cast<u16>(port->iobase + offset));
	default:
		return 0;
	}
}

static void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	switch (port->iotype) {
	case UPIO_MEM:
		*(reinterpret_cast<volatile u8 *>(port->membase) + offset) = static_cast<u8>(value);
		break;
	case UPIO_MEM32:
		*reinterpret_cast<volatile u32 *>(port->membase + (offset << 2)) = static_cast<u32>(value);
		break;
	case UPIO_PORT:
		outb(static_cast<u8>(value), static_cast<u16>(port->iobase + offset));
		break;
	default:
		break;
	}
}

static void wait_for_xmitr_early(struct uart_port *port)
{
	while ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
		cpu_relax();
}

static void serial_putc(struct uart_port *port, int c)
{
	wait_for_xmitr_early(port);
	serial8250_early_out(port, UART_TX, c);
}

static void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	struct earlycon_device *device = static_cast<struct earlycon_device *>(console->data);
	struct uart_port *port = &device->port;

	unsigned int ier = serial8250_early_in(port, UART_IER);
	serial8250_early_out(port, UART_IER, 0);

	uart_console_write(port, s, count, serial_putc);

	wait_for_xmitr_early(port);
	serial8250_early_out(port, UART_IER, static_cast<int>(ier));
}

static unsigned int __init probe_baud(struct uart_port *port)
{
	unsigned int lcr = serial8250_early_in(port, UART_LCR);
	serial8250_early_out(port, UART_LCR, static_cast<int>(lcr | UART_LCR_DLAB));
	unsigned int dll = serial8250_early_in(port, UART_DLL);
	unsigned int dlm = serial8250_early_in(port, UART_DLM);
	serial8250_early_out(port, UART_LCR, static_cast<int>(lcr));

	return early_serial8250_probe_baud(port->uartclk, dll | dlm << 8);
}

static void __init init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;

	serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8); // 8n1
	serial8250_early_out(port, UART_IER, 0);              // no interrupts
	serial8250_early_out(port, UART_FCR, 0);              // no FIFO
	serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);

	// Without a known speed the firmware's divisor stays.
	unsigned int divisor = early_serial8250_divisor(port->uartclk, device->baud);
	if (divisor == 0)
		return;
	unsigned int c = serial8250_early_in(port, UART_LCR);
	serial8250_early_out(port, UART_LCR, static_cast<int>(c | UART_LCR_DLAB));
	serial8250_early_out(port, UART_DLL, static_cast<int>(divisor & 0xff));
	serial8250_early_out(port, UART_DLM, static_cast<int>(divisor >> 8 & 0xff));
	serial8250_early_out(port, UART_LCR, static_cast<int>(c & ~UART_LCR_DLAB));
}

extern "C" int __init early_serial8250_setup(struct earlycon_device *device, const char *)
{
	if (!(device->port.membase || device->port.iobase))
		return 0;

	if (!device->baud) {
		device->baud = probe_baud(&device->port);
		if (device->baud)
			snprintf(device->options, sizeof(device->options), "%u", device->baud);
	}

	init_port(device);

	early_device = device;
	device->con->write = early_serial8250_write;
	return 0;
}

extern "C" int __init setup_early_serial8250_console(char *cmdline)
{
	const char *match = "uart8250";
	if (cmdline && strnlen(cmdline, 5) == 5 && cmdline[4] == ',')
		match = "uart";
	return setup_earlycon(cmdline, match, early_serial8250_setup);
}

static int __init uart8250_setup_earlycon(char *buf)
{
	return setup_earlycon(buf, "uart8250", early_serial8250_setup);
}
early_param("earlycon", uart8250_setup_earlycon);

static int __init uart_setup_earlycon(char *buf)
{
	return setup_earlycon(buf, "uart", early_serial8250_setup);
}
early_param("earlycon", uart_setup_earlycon);

// The 8250 console continues on the ttyS line of the early console's
// hardware, with its options.
int serial8250_find_port_for_earlycon(void)
{
	struct earlycon_device *device = early_device;
	struct uart_port *port = device ? &device->port : nullptr;

	if (!port || (!port->membase && !port->iobase))
		return -ENODEV;

	int line = serial8250_find_port(port);
	if (line < 0)
		return -ENODEV;

	int ret = update_console_cmdline(const_cast<char *>("uart"), 8250, const_cast<char *>("ttyS"),
					 line, device->options);
	if (ret < 0)
		ret = update_console_cmdline(const_cast<char *>("uart"), 0, const_cast<char *>("ttyS"),
					     line, device->options);
	return ret < 0 ? -ENODEV : ret;
}
