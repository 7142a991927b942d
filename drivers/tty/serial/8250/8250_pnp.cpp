// Serial ports and modems described by the firmware's Plug-and-Play tables,
// turned into ports of the 8250 driver. A bound device keeps its 8250 line
// + 1 as its driver data, so 0 means it holds no line.
#include "8250.h"

#include <varno/8250_pnp_rules.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pnp.h>
#include <varno/serial_8250.h>
#include <varno/string.h>

namespace rules = serial_pnp_rules;

static_assert(rules::IOTYPE_PORT == UPIO_PORT && rules::IOTYPE_MEM == UPIO_MEM);
static_assert(rules::FLAG_IOREMAP == UPF_IOREMAP);
static_assert(rules::FLAGS_FIXED == (UPF_FIXED_PORT | UPF_FIXED_TYPE));
static_assert(rules::FLAGS_AUTOCONF == (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST));
static_assert(rules::FLAG_SHARE_IRQ == UPF_SHARE_IRQ);
static_assert(rules::TYPE_CIR == PORT_8250_CIR);

namespace {

constexpr unsigned int table_size = sizeof(rules::dev_table) / sizeof(rules::dev_table[0]);

// The bus's record of the table, copied from the rules so there is one list.
template <unsigned int N>
struct IdTable {
	struct pnp_device_id rows[N];
};

constexpr IdTable<table_size> make_id_table()
{
	IdTable<table_size> t{};
	for (unsigned int i = 0; i < table_size; i++) {
		for (unsigned int c = 0; c < PNP_ID_LEN; c++)
			t.rows[i].id[c] = rules::dev_table[i].id[c];
		t.rows[i].driver_data = rules::dev_table[i].driver_data;
	}
	return t;
}

constinit const IdTable<table_size> pnp_dev_table = make_id_table();

// The line a device holds, or -1.
int stored_line(struct pnp_dev *dev)
{
	const auto data = reinterpret_cast<unsigned long>(dev_get_drvdata(&dev->dev));
	return data ? static_cast<int>(data - 1) : -1;
}

// The device's possible configurations allow one of the legacy ranges.
bool check_resources(struct pnp_dev *dev)
{
	for (unsigned long base : rules::guess_bases)
		if (pnp_possible_config(dev, RESF_IO, base, rules::GUESS_RANGE_SIZE))
			return true;
	return false;
}

// An unknown device is taken only when it looks like a modem that can sit
// on a legacy range.
int serial_pnp_guess_board(struct pnp_dev *dev)
{
	if (!(rules::check_name(dev->name) || (dev->card && rules::check_name(dev->card->name))))
		return -ENODEV;
	return check_resources(dev) ? 0 : -ENODEV;
}

rules::device_resources read_resources(struct pnp_dev *dev)
{
	rules::device_resources res{};
	if (struct resource *irq = pnp_get_resource(dev, RESF_IRQ, 0); pnp_resource_enabled(irq)) {
		res.has_irq = true;
		res.irq = static_cast<unsigned int>(irq->start);
		res.irq_shareable = irq->flags & PNP_IRQ_SHAREABLE;
	}
	for (unsigned int n = 0; n < 3; n++)
		if (struct resource *io = pnp_get_resource(dev, RESF_IO, n); pnp_resource_enabled(io)) {
			res.has_io[n] = true;
			res.io_start[n] = io->start;
		}
	if (struct resource *mem = pnp_get_resource(dev, RESF_MEM, 0); pnp_resource_enabled(mem)) {
		res.has_mem = true;
		res.mem_start = mem->start;
	}
	return res;
}

} // namespace

extern "C" int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
	const unsigned long flags = dev_id->driver_data;
	if (flags & rules::UNKNOWN_DEV)
		if (int ret = serial_pnp_guess_board(dev))
			return ret;

	rules::port_placement place{};
	if (int ret = rules::place_port(flags, read_resources(dev), place))
		return ret;

	struct uart_8250_port uart = {};
	uart.port.irq = place.irq;
	uart.port.iobase = place.iobase;
	uart.port.mapbase = place.mapbase;
	uart.port.iotype = place.iotype;
	uart.port.flags = place.flags;
	uart.port.type = place.type;
	uart.port.uartclk = place.uartclk;
	const bool cir = flags & rules::CIR_PORT;
	// An infrared placeholder is left registered while the device stays
	// unbound, so nothing would unregister it when the device goes: it
	// must not name the device as its parent.
	if (!cir)
		uart.port.dev = &dev->dev;

	const int line = serial8250_register_8250_port(&uart);
	if (line < 0 || cir)
		return -ENODEV;
	dev_set_drvdata(&dev->dev, reinterpret_cast<void *>(static_cast<unsigned long>(line) + 1));
	return 0;
}

extern "C" void serial_pnp_remove(struct pnp_dev *dev)
{
	const int line = stored_line(dev);
	if (line < 0)
		return;
	serial8250_unregister_port(line);
	dev_set_drvdata(&dev->dev, nullptr);
}

extern "C" int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t)
{
	const int line = stored_line(dev);
	if (line < 0)
		return -ENODEV;
	serial8250_suspend_port(line);
	return 0;
}

extern "C" int serial_pnp_resume(struct pnp_dev *dev)
{
	const int line = stored_line(dev);
	if (line < 0)
		return -ENODEV;
	serial8250_resume_port(line);
	return 0;
}

namespace {

constexpr struct pnp_driver make_serial_pnp_driver()
{
	struct pnp_driver drv = {};
	drv.name = "serial";
	drv.id_table = pnp_dev_table.rows;
	drv.probe = serial_pnp_probe;
	drv.remove = serial_pnp_remove;
	drv.suspend = serial_pnp_suspend;
	drv.resume = serial_pnp_resume;
	return drv;
}

} // namespace

constinit struct pnp_driver serial_pnp_driver = make_serial_pnp_driver();

extern "C" int serial8250_pnp_init(void) { return pnp_register_driver(&serial_pnp_driver); }
EXPORT_SYMBOL(serial8250_pnp_init);

extern "C" void serial8250_pnp_exit(void) { pnp_unregister_driver(&serial_pnp_driver); }
EXPORT_SYMBOL(serial8250_pnp_exit);
