// The 8250/16550 UART driver: its 32 port slots, the chip types it knows
// and how it tells them apart, the legacy PC ports, registration of ports
// with the serial core, and its console.
//
// Lock order: serial_mutex, then the serial core's mutexes, then a port's
// lock.
#include "8250.h"

#include <uapi/varno/serial.h>
#include <varno/scope_exit.h>
#include <varno/boot_phases.h>
#include <varno/console.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/irqdesc.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/nmi.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tty.h>

#include <asm/io.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "8250."
#include <varno/moduleparam.h>

// ---------------------------------------------------------------------
// Chip types

const struct serial8250_config uart_config[PORT_MAX_8250 + 1] = {
	{"unknown", 1, 1, 0x00, 0},
	{"8250", 1, 1, 0x00, 0},
	{"16450", 1, 1, 0x00, 0},
	{"16550", 1, 1, 0x00, 0},
	{"16550A", 16, 16, 0x81, UART_CAP_FIFO},
	{"Cirrus", 1, 1, 0x00, 0},
	{"ST16650", 1, 1, 0x00, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"ST16650V2", 32, 16, 0x41, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"TI16750", 64, 64, 0xa1, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
	{"Startech", 1, 1, 0x00, 0},
	{"16C950/954", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_SLEEP},
	{"ST16654", 64, 32, 0x61, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"XR16850", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"RSA", 2048, 2048, 0xc1, UART_CAP_FIFO},
	{"NS16550A", 16, 16, 0x81, UART_CAP_FIFO | UART_NATSEMI},
	{"XScale", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
	{nullptr, 0, 0, 0x00, 0},
	{"OCTEON", 64, 64, 0x81, UART_CAP_FIFO},
	{"AR7", 16, 16, 0x01, UART_CAP_FIFO | UART_CAP_AFE},
	{"U6_16550A", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
	{"Tegra", 32, 8, 0x51, UART_CAP_FIFO | UART_CAP_RTOIE},
	{"XR17D15X", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
	{"LPC3220", 64, 32, 0x09, UART_CAP_FIFO},
	{"CIR port", 0, 0, 0x00, 0},
	{"XR17V35X", 256, 256, 0xf1, UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
	{"TruManage", 1, 1024, 0x00, UART_CAP_MINI},
	{"Altera 16550 FIFO32", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
	{"Altera 16550 FIFO64", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
	{"Altera 16550 FIFO128", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
};
static_assert(UART_CAP_FIFO == 0x100 && UART_CAP_EFR == 0x200 && UART_CAP_SLEEP == 0x400 &&
	      UART_CAP_AFE == 0x800 && UART_CAP_UUE == 0x1000 && UART_CAP_RTOIE == 0x2000 &&
	      UART_CAP_MINI == 0x4000 && UART_NATSEMI == 0x8);

// The four PC ports: base baud 115,200, type probed.
inline constexpr upf_t STD_COM_FLAGS = UPF_BOOT_AUTOCONF | UPF_SKIP_TEST;
const struct old_serial_port old_serial_port[4] = {
	{0, 115200, 0x3f8, 4, STD_COM_FLAGS, 0, UPIO_PORT, nullptr, 0, 0},
	{0, 115200, 0x2f8, 3, STD_COM_FLAGS, 0, UPIO_PORT, nullptr, 0, 0},
	{0, 115200, 0x3e8, 4, STD_COM_FLAGS, 0, UPIO_PORT, nullptr, 0, 0},
	{0, 115200, 0x2e8, 3, UPF_BOOT_AUTOCONF, 0, UPIO_PORT, nullptr, 0, 0},
};
static_assert(STD_COM_FLAGS == 0x10000040);

// ---------------------------------------------------------------------
// Parameters and driver state

unsigned int nr_uarts = 4;
unsigned int share_irqs = 1;
unsigned int skip_txen_test;
static unsigned long probe_rsa[4];
static unsigned int probe_rsa_count;

module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);
module_param_array(probe_rsa, ulong, &probe_rsa_count, 0444);

static struct uart_8250_port serial8250_ports[UART_NR];
// Serialises registering and unregistering ports.
static DEFINE_MUTEX(serial_mutex);
static struct platform_device *serial8250_isa_devs;
static void (*serial8250_isa_config)(int port, struct uart_port *up, unsigned short *capabilities);

struct uart_8250_port *serial8250_port(unsigned int line)
{
	return line < UART_NR ? &serial8250_ports[line] : nullptr;
}

extern "C" void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
							  unsigned short *capabilities))
{
	serial8250_isa_config = v;
}
EXPORT_SYMBOL(serial8250_set_isa_configurator);

// ---------------------------------------------------------------------
// Register access

static volatile u8 *reg_address(struct uart_port *p, int offset)
{
	return reinterpret_cast<volatile u8 *>(p->membase) + (offset << p->regshift);
}

static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	outb(static_cast<u8>(p->hub6 - 1 + offset), static_cast<u16>(p->iobase));
	return inb(static_cast<u16>(p->iobase + 1));
}

static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb(static_cast<u8>(p->hub6 - 1 + offset), static_cast<u16>(p->iobase));
	outb(static_cast<u8>(value), static_cast<u16>(p->iobase + 1));
}

static unsigned int mem_serial_in(struct uart_port *p, int offset) { return *reg_address(p, offset); }

static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	*reg_address(p, offset) = static_cast<u8>(value);
}

static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	return *reinterpret_cast<volatile u32 *>(reg_address(p, offset));
}

static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	*reinterpret_cast<volatile u32 *>(reg_address(p, offset)) = static_cast<u32>(value);
}

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	return inb(static_cast<u16>(p->iobase + (offset << p->regshift)));
}

static void io_serial_out(struct uart_port *p, int offset, int value)
{
	outb(static_cast<u8>(value), static_cast<u16>(p->iobase + (offset << p->regshift)));
}

static int default_serial_dl_read(struct uart_8250_port *up)
{
	return static_cast<int>(serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8);
}

static void default_serial_dl_write(struct uart_8250_port *up, int value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;

	switch (p->iotype) {
	case UPIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UPIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UPIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	up->cur_iotype = p->iotype;
	p->handle_irq = serial8250_default_handle_irq;
}

void serial_out_sync(struct uart_8250_port *up, int offset, int value)
{
	struct uart_port *p = &up->port;

	switch (p->iotype) {
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
		p->serial_out(p, offset, value);
		p->serial_in(p, UART_LCR);
		break;
	default:
		p->serial_out(p, offset, value);
	}
}

// Indexed control registers of the 16C950.
static void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

static unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	unsigned int value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

extern "C" void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, uart_config[p->port.type].fcr);
}
EXPORT_SYMBOL_GPL(serial8250_clear_and_reinit_fifos);

// ---------------------------------------------------------------------
// RSA boards

static bool is_rsa_probe_port(const struct uart_8250_port *up)
{
	for (unsigned int i = 0; i < probe_rsa_count && i < 4; i++)
		if (probe_rsa[i] == up->port.iobase)
			return true;
	return false;
}

static bool rsa_enable_locked(struct uart_8250_port *up)
{
	lockdep_assert_held(&up->port.lock);
	unsigned int mode = serial_in(up, UART_RSA_MSR);
	if (!(mode & UART_RSA_MSR_FIFO)) {
		serial_out(up, UART_RSA_MSR, static_cast<int>(mode | UART_RSA_MSR_FIFO));
		mode = serial_in(up, UART_RSA_MSR);
	}
	if (mode & UART_RSA_MSR_FIFO) {
		up->port.uartclk = 14745600;
		return true;
	}
	return false;
}

// ---------------------------------------------------------------------
// Resources

static unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
	if (pt->port.iotype == UPIO_AU)
		return 0x1000;
	return 8u << pt->port.regshift;
}

// How a port's registers are reached, which decides the region it claims.
enum class port_space { memory, io, none };

static port_space serial8250_space(const struct uart_port *port)
{
	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM:
		return port->mapbase ? port_space::memory : port_space::none;
	case UPIO_HUB6:
	case UPIO_PORT:
		return port_space::io;
	default:
		return port_space::none;
	}
}

static int serial8250_request_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (serial8250_space(port)) {
	case port_space::memory:
		if (!request_mem_region(port->mapbase, size, "serial"))
			return -EBUSY;
		if (port->flags & UPF_IOREMAP) {
			port->membase = static_cast<unsigned char *>(ioremap_nocache(port->mapbase, size));
			if (!port->membase) {
				release_mem_region(port->mapbase, size);
				return -ENOMEM;
			}
		}
		return 0;
	case port_space::io:
		return request_region(port->iobase, size, "serial") ? 0 : -EBUSY;
	case port_space::none:
		return 0;
	}
	return 0;
}

static void serial8250_release_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (serial8250_space(port)) {
	case port_space::memory:
		if (port->flags & UPF_IOREMAP) {
			iounmap(port->membase);
			port->membase = nullptr;
		}
		release_mem_region(port->mapbase, size);
		break;
	case port_space::io:
		release_region(port->iobase, size);
		break;
	case port_space::none:
		break;
	}
}

// The RSA registers sit in the eight ports below the standard ones.
static unsigned long serial8250_rsa_start(const struct uart_8250_port *up)
{
	return up->port.iobase - (8ul << up->port.regshift);
}

static int serial8250_request_rsa_resource(struct uart_8250_port *up)
{
	if (serial8250_space(&up->port) != port_space::io)
		return -EINVAL;
	return request_region(serial8250_rsa_start(up), 8u << up->port.regshift, "serial-rsa") ? 0 : -EBUSY;
}

static void serial8250_release_rsa_resource(struct uart_8250_port *up)
{
	if (serial8250_space(&up->port) == port_space::io)
		release_region(serial8250_rsa_start(up), 8u << up->port.regshift);
}

void serial8250_release_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_release_std_resource(up);
	if (port->type == PORT_RSA)
		serial8250_release_rsa_resource(up);
}

int serial8250_request_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (port->type == PORT_8250_CIR)
		return -ENODEV;

	int ret = serial8250_request_std_resource(up);
	if (ret == 0 && port->type == PORT_RSA) {
		ret = serial8250_request_rsa_resource(up);
		if (ret < 0)
			serial8250_release_std_resource(up);
	}
	return ret;
}

// ---------------------------------------------------------------------
// Telling the chips apart

// The divisor latch's reset value identifies some chips.
static unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	unsigned int old_lcr = serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);

	unsigned int old_dll = serial_in(p, UART_DLL);
	unsigned int old_dlm = serial_in(p, UART_DLM);

	serial_out(p, UART_DLL, 0);
	serial_out(p, UART_DLM, 0);

	unsigned int id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;

	serial_out(p, UART_DLL, static_cast<int>(old_dll));
	serial_out(p, UART_DLM, static_cast<int>(old_dlm));
	serial_out(p, UART_LCR, static_cast<int>(old_lcr));
	return id;
}

// Counts the bytes a looped-back burst leaves in the receiver.
static int size_fifo(struct uart_8250_port *up)
{
	BootWait wait;
	unsigned int old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	unsigned int old_fcr = serial_in(up, UART_FCR);
	unsigned int old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	int old_dl = serial_dl_read(up);
	serial_dl_write(up, 0x0001);
	serial_out(up, UART_LCR, 0x03);
	for (int count = 0; count < 256; count++)
		serial_out(up, UART_TX, count);
	mdelay(20);
	int count;
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, static_cast<int>(old_fcr));
	serial_out(up, UART_MCR, static_cast<int>(old_mcr));
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, static_cast<int>(old_lcr));
	return count;
}

// The chip has an EFR: one of the ST16650V2, ST16654, XR16850 or 16C950.
static void autoconfig_has_efr(struct uart_8250_port *up)
{
	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;

	// The 16C950 shows its identity in the indexed registers.
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0x00);
	unsigned int id1 = serial_icr_read(up, UART_ID1);
	unsigned int id2 = serial_icr_read(up, UART_ID2);
	unsigned int id3 = serial_icr_read(up, UART_ID3);
	unsigned int rev = serial_icr_read(up, UART_REV);

	if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// This revision miscounts divisors whose low byte is 0.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}

	unsigned int id = autoconfig_read_divisor_id(up);
	id2 = id >> 8;
	if (id2 == 0x10 || id2 == 0x12 || id2 == 0x14) {
		up->port.type = PORT_16850;
		return;
	}

	if (size_fifo(up) == 64)
		up->port.type = PORT_16654;
	else
		up->port.type = PORT_16650V2;
}

// Only the 8250 and 16450 have no FIFO; the 16450 has a scratch register.
static void autoconfig_8250(struct uart_8250_port *up)
{
	up->port.type = PORT_8250;

	unsigned int scratch = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0xa5);
	unsigned int status1 = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	unsigned int status2 = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, static_cast<int>(scratch));

	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

static void autoconfig_16550a(struct uart_8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	if (up->port.flags & UPF_EXAR_EFR) {
		unsigned int status1 = serial_in(up, UART_EXAR_DVID);
		if (status1 == 0x82 || status1 == 0x84 || status1 == 0x88) {
			up->port.type = PORT_XR17V35X;
			up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
			return;
		}
	}

	// The ST16650 answers the EFR probe in the divisor bank.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, UART_EFR_PROBE);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		}
		serial_out(up, UART_EFR, 0);
		if (up->port.type == PORT_16650)
			return;
	}

	// Chips with an EFR in the 0xBF bank; some clones fake one.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	if (serial_in(up, UART_EFR) == 0 &&
	    !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
		autoconfig_has_efr(up);
		return;
	}

	// National Semiconductor: its bank 0xE0 mirrors the loopback bit.
	serial_out(up, UART_LCR, 0);
	unsigned int status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, UART_LCR_NSC_BANK);
	unsigned int status2 = serial_in(up, 0x02);
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, static_cast<int>(status1 ^ UART_MCR_LOOP));
		serial_out(up, UART_LCR, UART_LCR_NSC_BANK);
		status2 = serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, static_cast<int>(status1));

		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_out(up, UART_LCR, UART_LCR_NSC_BANK);
			int quot = serial_dl_read(up);
			quot <<= 3;
			unsigned int ecr2 = serial_in(up, 0x04);
			if ((ecr2 & 0x30) != 0x10)
				serial_out(up, 0x04, static_cast<int>((ecr2 & 0x4f) | 0x10));
			serial_dl_write(up, quot);
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_NATSEMI;
			return;
		}
	}

	// The TI16750 reports its 64-byte FIFO only with the divisor bank
	// selected.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (status1 == 6 && status2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	// XScale: the unit-enable bit of IER holds its value.
	unsigned int iersave = serial_in(up, UART_IER);
	serial_out(up, UART_IER, static_cast<int>(iersave & ~UART_IER_UUE));
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, static_cast<int>(iersave | UART_IER_UUE));
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, static_cast<int>(iersave));

	if (up->port.flags & UPF_EXAR_EFR) {
		up->port.type = PORT_XR17D15X;
		up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
		return;
	}

	if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UART_CAP_AFE;
	}
}

static void autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	unsigned short old_capabilities = up->capabilities;
	bool changed_caps;
	{
		SpinLockIrqSaveGuard guard(port->lock);

		up->capabilities = 0;
		up->bugs = 0;

		if (!(port->flags & UPF_BUGGY_UART)) {
			// The interrupt-enable register must hold what is written
			// to its low nibble.
			unsigned int scratch = serial_in(up, UART_IER);
			serial_out(up, UART_IER, 0);
			unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
			serial_out(up, UART_IER, 0x0f);
			unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
			serial_out(up, UART_IER, static_cast<int>(scratch));
			if (scratch2 != 0 || scratch3 != 0x0f)
				return;
		}

		unsigned int save_mcr = serial_in(up, UART_MCR);
		unsigned int save_lcr = serial_in(up, UART_LCR);

		// Looped back, RTS and OUT2 come back as CTS and carrier.
		if (!(port->flags & UPF_SKIP_TEST)) {
			serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
			unsigned int status1 = serial_in(up, UART_MSR) & 0xf0;
			serial_out(up, UART_MCR, static_cast<int>(save_mcr));
			if (status1 != 0x90)
				return;
		}

		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, 0);
		serial_out(up, UART_LCR, 0);

		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		unsigned int scratch = serial_in(up, UART_IIR) >> 6;

		switch (scratch) {
		case 0:
			autoconfig_8250(up);
			break;
		case 1:
			port->type = PORT_UNKNOWN;
			break;
		case 2:
			port->type = PORT_16550;
			break;
		case 3:
			autoconfig_16550a(up);
			break;
		}

		if (port->type == PORT_16550A && is_rsa_probe_port(up) &&
		    serial8250_request_rsa_resource(up) == 0) {
			if (rsa_enable_locked(up))
				port->type = PORT_RSA;
			else
				serial8250_release_rsa_resource(up);
		}

		serial_out(up, UART_LCR, static_cast<int>(save_lcr));

		port->fifosize = uart_config[port->type].fifo_size;
		old_capabilities = up->capabilities;
		up->capabilities = static_cast<unsigned short>(uart_config[port->type].flags);
		up->tx_loadsz = uart_config[port->type].tx_loadsz;

		if (port->type != PORT_UNKNOWN) {
			if (port->type == PORT_RSA)
				serial_out(up, UART_RSA_FRR, 0);
			serial_out(up, UART_MCR, static_cast<int>(save_mcr));
			serial8250_clear_fifos(up);
			serial_in(up, UART_RX);
			if (up->capabilities & UART_CAP_UUE)
				serial_out(up, UART_IER, UART_IER_UUE);
			else
				serial_out(up, UART_IER, 0);
		}
		changed_caps = up->capabilities != old_capabilities;
	}
	if (changed_caps)
		printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n",
		       static_cast<int>(port->line), old_capabilities, up->capabilities);
}

void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (port->type == PORT_8250_CIR)
		return;

	if (serial8250_request_std_resource(up) < 0)
		return;

	bool probeflag = serial8250_request_rsa_resource(up) == 0;
	if (probeflag)
		serial8250_release_rsa_resource(up);

	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	// RSA probing needs the RSA region; a port without it is never one.
	unsigned long rsa_probe[4];
	unsigned int rsa_count = probe_rsa_count;
	if (!probeflag) {
		memcpy(rsa_probe, probe_rsa, sizeof(rsa_probe));
		probe_rsa_count = 0;
	}
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	if (!probeflag) {
		memcpy(probe_rsa, rsa_probe, sizeof(rsa_probe));
		probe_rsa_count = rsa_count;
	}

	if (port->type == PORT_16550A && port->iotype == UPIO_AU)
		up->bugs |= UART_BUG_NOMSR;
	if (port->type == PORT_TEGRA)
		up->bugs |= UART_BUG_NOMSR;

	// Probing the interrupt line (UART_CONFIG_IRQ) needs the interrupt
	// probe of the interrupt core, which this kernel does not have: a
	// port keeps the interrupt it was given.

	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);

	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
		port->handle_irq = exar_handle_irq;
}

int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
	if (ser->irq < 0 || ser->irq >= nr_irqs || ser->baud_base < 9600 || ser->type < 0 ||
	    ser->type > static_cast<int>(PORT_MAX_8250) || ser->type == PORT_CIRRUS ||
	    ser->type == PORT_STARTECH)
		return -EINVAL;
	// Memory registers are reached through membase: a port that has no
	// mapping, and cannot map the new address itself, would be probed
	// through a null pointer.
	bool memory = ser->io_type == UPIO_MEM || ser->io_type == UPIO_MEM32;
	bool reachable = (port->flags & UPF_IOREMAP) ? ser->iomem_base != nullptr : port->membase != nullptr;
	if (memory && !reachable)
		return -EINVAL;
	// Register offsets and the region of 8 << shift bytes are shifted by
	// it: past 28 the region's 32-bit size would overflow.
	if (ser->iomem_reg_shift > 28)
		return -EINVAL;
	return 0;
}

const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;
	if (type >= PORT_MAX_8250 + 1)
		type = 0;
	return uart_config[type].name;
}

// ---------------------------------------------------------------------
// Slots

void serial8250_isa_init_ports(void)
{
	static bool first = true;

	if (!first)
		return;
	first = false;

	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;

	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->line = i;
		spin_lock_init(&port->lock);
		setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		up->cur_iotype = UART_CUR_IOTYPE_NONE;
		port->ops = &serial8250_pops;
	}

	unsigned long irqflag = share_irqs ? static_cast<unsigned long>(IRQH_SHARED) : 0ul;

	for (unsigned int i = 0; i < 4 && i < nr_uarts; i++) {
		const struct old_serial_port &old = old_serial_port[i];
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->iobase = old.port;
		port->irq = old.irq == 2 ? 9 : old.irq;
		port->irqflags = old.irqflags;
		port->uartclk = old.baud_base * 16;
		port->flags = old.flags;
		port->hub6 = old.hub6;
		port->membase = old.iomem_base;
		port->iotype = old.io_type;
		port->regshift = static_cast<unsigned char>(old.iomem_reg_shift);
		set_io_from_upio(port);
		port->irqflags |= irqflag;
		if (serial8250_isa_config)
			serial8250_isa_config(static_cast<int>(i), port, &up->capabilities);
	}
}

static void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.dev)
			continue;

		up->port.dev = dev;

		if (up->port.flags & UPF_FIXED_TYPE) {
			const struct serial8250_config &cfg = uart_config[up->port.type];
			if (!up->port.fifosize)
				up->port.fifosize = cfg.fifo_size;
			if (!up->tx_loadsz)
				up->tx_loadsz = cfg.tx_loadsz;
			if (!up->capabilities)
				up->capabilities = static_cast<unsigned short>(cfg.flags);
		}
		uart_add_one_port(drv, &up->port);
	}
}

extern "C" int serial8250_find_port(struct uart_port *p)
{
	for (unsigned int line = 0; line < nr_uarts; line++) {
		struct uart_port *port = &serial8250_ports[line].port;
		if (uart_match_port(p, port))
			return static_cast<int>(line);
	}
	return -ENODEV;
}

extern "C" int __init early_serial_setup(struct uart_port *port)
{
	if (port->line >= UART_NR)
		return -ENODEV;

	serial8250_isa_init_ports();
	struct uart_port *p = &serial8250_ports[port->line].port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;

	set_io_from_upio(p);
	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	else
		p->handle_irq = serial8250_default_handle_irq;
	return 0;
}

// ---------------------------------------------------------------------
// The console

void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	wait_for_xmitr(up, UART_LSR_THRE);
	serial_port_out(port, UART_TX, ch);
}

// Prints by polling with the port's interrupts masked, so that the
// interrupt handler does not run the transmit path meanwhile.
// The slot a console index stands for: set-up gives an index beyond the
// slots (or a negative one) slot 0, and the console list may hand the
// index of the command line back afterwards.
static struct uart_8250_port *serial8250_console_port(const struct console *co)
{
	unsigned int index = co->index < 0 ? 0u : static_cast<unsigned int>(co->index);
	if (index >= nr_uarts)
		index = 0;
	return &serial8250_ports[index];
}

// Writes the message with the port's interrupts masked, under the port
// lock unless a crashed holder keeps it; local interrupts are off.
// A braille display's console sends frames, not text: its bytes go out
// as they are, where every other console's line feed gets a carriage
// return before it.
static void serial8250_console_emit(struct uart_8250_port *up, const struct console *co, const char *s,
				    unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned int ier = serial_port_in(port, UART_IER);
	if (up->capabilities & UART_CAP_UUE)
		serial_port_out(port, UART_IER, UART_IER_UUE);
	else
		serial_port_out(port, UART_IER, 0);

	if (co->flags & CON_BRL) {
		for (unsigned int i = 0; i < count; i++)
			serial8250_console_putchar(port, s[i]);
	} else {
		uart_console_write(port, s, count, serial8250_console_putchar);
	}

	wait_for_xmitr(up, UART_LSR_THRE | UART_LSR_TEMT);
	serial_port_out(port, UART_IER, static_cast<int>(ier));

	// A modem-status change seen while waiting must not be lost.
	if (up->msr_saved_flags)
		serial8250_modem_status(up);
}

static void serial8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = serial8250_console_port(co);
	struct uart_port *port = &up->port;

	// A slot without registers has nothing to print on.
	if (!port->iobase && !port->membase)
		return;

	touch_nmi_watchdog();

	IrqSaveGuard irqs_off;
	// A crashed or interrupted holder of the lock must not silence the
	// console: then the message goes out without it.
	if (port->sysrq || oops_in_progress) {
		SpinLockIrqsOffGuard port_lock(port->lock, try_to_lock);
		serial8250_console_emit(up, co, s, count);
		return;
	}
	SpinLockIrqsOffGuard port_lock(port->lock);
	serial8250_console_emit(up, co, s, count);
}

static int serial8250_console_setup(struct console *co, char *options)
{
	int baud = 9600;
	int bits = 8;
	int parity = 'n';
	int flow = 'n';

	if (co->index < 0 || static_cast<unsigned int>(co->index) >= nr_uarts)
		co->index = 0;
	struct uart_port *port = &serial8250_console_port(co)->port;
	if (!port->iobase && !port->membase)
		return -ENODEV;

	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);

	return uart_set_options(port, co, baud, parity, bits, flow);
}

static int serial8250_console_early_setup(void) { return serial8250_find_port_for_earlycon(); }

struct console serial8250_console = {
	.name = "ttyS",
	.write = serial8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = serial8250_console_setup,
	.early_setup = serial8250_console_early_setup,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.cflag = 0,
	.data = &serial8250_reg,
	.next = nullptr,
};
static_assert((CON_PRINTBUFFER | CON_ANYTIME) == 17);

static int __init serial8250_console_init(void)
{
	serial8250_isa_init_ports();
	register_console(&serial8250_console);
	return 0;
}
console_initcall(serial8250_console_init, 4);

// ---------------------------------------------------------------------
// The serial driver and the platform device

struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &serial8250_console,
	.state = nullptr,
	.tty_driver = nullptr,
};

static int serial8250_probe(struct platform_device *dev)
{
	auto *p = static_cast<struct plat_serial8250_port *>(dev_get_platdata(&dev->dev));
	unsigned long irqflag = share_irqs ? static_cast<unsigned long>(IRQH_SHARED) : 0ul;

	for (int i = 0; p && p->flags != 0; p++, i++) {
		static struct uart_8250_port uart;
		memset(&uart, 0, sizeof(uart));

		uart.port.iobase = p->iobase;
		uart.port.membase = static_cast<unsigned char *>(p->membase);
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags | irqflag;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.hub6 = p->hub6;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		int ret = serial8250_register_8250_port(&uart);
		if (ret < 0)
			dev_err(&dev->dev,
				"unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->iobase, static_cast<unsigned long long>(p->mapbase), p->irq, ret);
	}
	return 0;
}

static int serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.dev == &dev->dev)
			serial8250_unregister_port(static_cast<int>(i));
	}
	return 0;
}

static int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port(static_cast<int>(i));
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.shutdown = nullptr,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = {.name = "serial8250"},
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

// The slot for a new port: the one already describing the same hardware,
// else a free legacy slot.
static struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];

	return nullptr;
}

extern "C" int serial8250_register_8250_port(struct uart_8250_port *up)
{
	int ret = -ENOSPC;

	if (up->port.uartclk == 0)
		return -EINVAL;
	// A fixed type indexes the chip table: one beyond it is refused before
	// any slot is touched.
	if ((up->port.flags & UPF_FIXED_TYPE) && up->port.type > PORT_MAX_8250)
		return -EINVAL;

	MutexGuard guard(serial_mutex);

	struct uart_8250_port *uart = serial8250_find_match_or_unused(&up->port);
	if (uart && uart->port.type != PORT_8250_CIR) {
		if (uart->port.dev)
			uart_remove_one_port(&serial8250_reg, &uart->port);

		uart->port.iobase = up->port.iobase;
		uart->port.membase = up->port.membase;
		uart->port.irq = up->port.irq;
		uart->port.irqflags = up->port.irqflags;
		uart->port.uartclk = up->port.uartclk;
		uart->port.fifosize = up->port.fifosize;
		uart->port.regshift = up->port.regshift;
		uart->port.iotype = up->port.iotype;
		uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
		uart->bugs = up->bugs;
		uart->port.mapbase = up->port.mapbase;
		uart->port.private_data = up->port.private_data;
		uart->tx_loadsz = up->tx_loadsz;
		uart->capabilities = up->capabilities;
		if (!uart->tx_loadsz)
			uart->tx_loadsz = uart->port.fifosize;
		if (up->port.dev)
			uart->port.dev = up->port.dev;

		if (up->port.flags & UPF_FIXED_TYPE) {
			const struct serial8250_config &cfg = uart_config[up->port.type];
			uart->port.type = up->port.type;
			if (!uart->port.fifosize)
				uart->port.fifosize = cfg.fifo_size;
			if (!uart->tx_loadsz)
				uart->tx_loadsz = cfg.tx_loadsz;
			if (!uart->capabilities)
				uart->capabilities = static_cast<unsigned short>(cfg.flags);
		}

		set_io_from_upio(&uart->port);
		// Hooks given by the caller take the place of the defaults.
		if (up->port.serial_in)
			uart->port.serial_in = up->port.serial_in;
		if (up->port.serial_out)
			uart->port.serial_out = up->port.serial_out;
		if (up->port.handle_irq)
			uart->port.handle_irq = up->port.handle_irq;
		if (up->port.set_termios)
			uart->port.set_termios = up->port.set_termios;
		if (up->port.pm)
			uart->port.pm = up->port.pm;
		if (up->port.handle_break)
			uart->port.handle_break = up->port.handle_break;
		if (up->dl_read)
			uart->dl_read = up->dl_read;
		if (up->dl_write)
			uart->dl_write = up->dl_write;
		if (up->dma)
			uart->dma = up->dma;

		if (serial8250_isa_config)
			serial8250_isa_config(0, &uart->port, &uart->capabilities);

		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret == 0)
			ret = static_cast<int>(uart->port.line);
	}
	return ret;
}
EXPORT_SYMBOL(serial8250_register_8250_port);

extern "C" void serial8250_unregister_port(int line)
{
	if (line < 0 || static_cast<unsigned int>(line) >= UART_NR)
		return;
	struct uart_8250_port *uart = &serial8250_ports[line];

	MutexGuard guard(serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->capabilities = 0;
		uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
}
EXPORT_SYMBOL(serial8250_unregister_port);

extern "C" void serial8250_suspend_port(int line)
{
	if (line < 0 || static_cast<unsigned int>(line) >= UART_NR)
		return;
	uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port);
}
EXPORT_SYMBOL(serial8250_suspend_port);

extern "C" void serial8250_resume_port(int line)
{
	if (line < 0 || static_cast<unsigned int>(line) >= UART_NR)
		return;
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	// National Semiconductor chips lose their high-speed mode in sleep.
	if (up->capabilities & UART_NATSEMI) {
		serial_port_out(port, UART_LCR, UART_LCR_NSC_BANK);
		unsigned int tmp = serial_port_in(port, 0x04);
		if ((tmp & 0x30) != 0x10)
			serial_port_out(port, 0x04, static_cast<int>((tmp & 0x4f) | 0x10));
		serial_port_out(port, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_reg, port);
}
EXPORT_SYMBOL(serial8250_resume_port);

static int __init serial8250_init(void)
{
	serial8250_isa_init_ports();

	printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n",
	       static_cast<int>(nr_uarts), share_irqs ? "en" : "dis");

	serial8250_reg.nr = UART_NR;
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;

	// Each step that succeeded is undone, newest first, when a later one fails.
	ScopeExit unregister_driver([] { uart_unregister_driver(&serial8250_reg); });
	ret = serial8250_pnp_init();
	if (ret)
		return ret;
	ScopeExit stop_pnp([] { serial8250_pnp_exit(); });
	serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
	if (!serial8250_isa_devs)
		return -ENOMEM;
	ScopeExit put_device([] {
		platform_device_put(serial8250_isa_devs);
		serial8250_isa_devs = nullptr;
	});

	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		return ret;

	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret) {
		platform_device_del(serial8250_isa_devs);
		return ret;
	}
	put_device.release();
	stop_pnp.release();
	unregister_driver.release();
	return 0;
}
device_initcall(serial8250_init);
