// The early serial console chosen with "earlycon=" (and "console=" naming
// an early UART): a boot console, dropped by the kernel log once a real
// console registers.
#include <varno/console.h>
#include <varno/earlycon.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

#include <asm/fixmap.h>
#include <asm/page.h>

static struct console early_con = {
	.name = "uart",
	.write = nullptr,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.early_setup = nullptr,
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};
static_assert((CON_PRINTBUFFER | CON_BOOT) == 9);

static struct earlycon_device early_console_dev = {
	.con = &early_con,
	.port = {},
	.options = {},
	.baud = 0,
};

// Maps the page of the registers at the slot kept for the early console,
// uncached.
static void *earlycon_map(unsigned long paddr)
{
	set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, paddr & PAGE_MASK);
	return reinterpret_cast<void *>(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (paddr & ~PAGE_MASK));
}

// Runs the chip's set-up with `options` and registers the console it
// fills in; a set-up that gives no write routine leaves none.
static int __init earlycon_start(struct earlycon_device *device,
				 int (*setup)(struct earlycon_device *, const char *), const char *options)
{
	early_con.data = device;
	const int err = setup(device, options);
	if (err < 0)
		return err;
	if (!early_con.write)
		return -ENODEV;
	register_console(&early_con);
	return 0;
}

extern "C" int __init setup_earlycon(char *buf, const char *match,
				     int (*setup)(struct earlycon_device *, const char *))
{
	struct earlycon_device *device = &early_console_dev;
	struct uart_port *port = &device->port;

	if (!buf || !match || !setup)
		return 0;

	size_t len = strlen(match);
	if (strncmp(buf, match, len) != 0)
		return 0;
	if (buf[len]) {
		if (buf[len] != ',')
			return 0;
		buf += len + 1;
	} else {
		buf = nullptr;
	}

	struct earlycon_description d = {};
	int err = earlycon_parse_options(&d, buf);
	if (err == 0) {
		static_assert(sizeof(d.options) == sizeof(device->options));
		port->iotype = d.iotype;
		port->regshift = d.regshift;
		port->iobase = d.iobase;
		port->mapbase = d.mapbase;
		port->uartclk = EARLYCON_UARTCLK;
		device->baud = d.baud;
		memcpy(device->options, d.options, sizeof(device->options));

		if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM32)
			pr_info("Early serial console at MMIO%s 0x%llx (options '%s')\n",
				port->iotype == UPIO_MEM32 ? "32" : "",
				static_cast<unsigned long long>(port->mapbase), device->options);
		else
			pr_info("Early serial console at I/O port 0x%lx (options '%s')\n", port->iobase,
				device->options);
	}

	if (port->mapbase)
		port->membase = static_cast<unsigned char *>(earlycon_map(port->mapbase));

	// A chip set-up may read a description the generic forms do not know.
	return earlycon_start(device, setup, err < 0 ? buf : nullptr);
}

extern "C" int __init of_setup_earlycon(unsigned long addr,
					int (*setup)(struct earlycon_device *, const char *))
{
	struct earlycon_device *device = &early_console_dev;
	struct uart_port *port = &device->port;

	port->iotype = UPIO_MEM;
	port->mapbase = addr;
	port->uartclk = EARLYCON_UARTCLK;
	port->membase = static_cast<unsigned char *>(earlycon_map(addr));

	return earlycon_start(device, setup, nullptr);
}
