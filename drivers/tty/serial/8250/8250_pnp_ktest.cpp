// The Plug-and-Play serial driver against devices of the tests' own PnP
// protocol: a device with an I/O range and an interrupt becomes an 8250
// port and gives it back when removed, one without a usable range is
// refused, unknown devices are taken only when they look like modems on a
// legacy range, an infrared port leaves a placeholder slot, and the
// console's port is taken over with its console.
#include "8250.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_pnp.h>
#include <varno/platform_device.h>
#include <varno/pnp.h>
#include <varno/serial_8250.h>
#include <varno/string.h>

namespace {

// What the console's slot looked like, to compare after a test.
struct SlotState {
	unsigned long iobase;
	unsigned int type;
	unsigned int irq;
	struct device *dev;
};

SlotState slot_state(unsigned int line)
{
	struct uart_8250_port *up = serial8250_port(line);
	return {up->port.iobase, up->port.type, up->port.irq, up->port.dev};
}

bool same_slot(const SlotState &a, const SlotState &b)
{
	return a.iobase == b.iobase && a.type == b.type && a.irq == b.irq && a.dev == b.dev;
}

// The line whose parent is the device, or -1.
int line_of(struct pnp_dev *dev)
{
	for (unsigned int line = 0; line < UART_NR; line++)
		if (serial8250_port(line)->port.dev == &dev->dev)
			return static_cast<int>(line);
	return -1;
}

// Registers legacy port `line` again as the platform device registers it
// at start-up, for a case that gave its slot to a PnP device and back
// (unregistering leaves the slot unconfigured).
int restore_legacy_port(unsigned int line, struct device *platform, unsigned long irqflags)
{
	const struct old_serial_port &old = old_serial_port[line];
	struct uart_8250_port uart = {};
	uart.port.iobase = old.port;
	uart.port.irq = old.irq;
	uart.port.irqflags = irqflags;
	uart.port.uartclk = old.baud_base * 16;
	uart.port.flags = old.flags;
	uart.port.iotype = old.io_type;
	uart.port.dev = platform;
	return serial8250_register_8250_port(&uart);
}

unsigned long stored(struct pnp_dev *dev) { return reinterpret_cast<unsigned long>(dev_get_drvdata(&dev->dev)); }

} // namespace

KTEST(serial_pnp, driver_is_registered_on_the_pnp_bus)
{
	KT_EXPECT(serial_pnp_driver.driver.bus == &pnp_bus_type);
	KT_EXPECT_STREQ(serial_pnp_driver.name, "serial");
}

KTEST(serial_pnp, io_range_and_irq_become_a_port_that_removal_gives_back)
{
	const SlotState console_before = slot_state(0);
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc_active("PNP0501", "Communications Port");
	KT_ASSERT(dev);
	KT_ASSERT(pnp_add_io_resource(dev, 0xe840, 0xe847, 0));
	KT_ASSERT(pnp_add_irq_resource(dev, 5, PNP_IRQ_SHAREABLE));
	KT_ASSERT_EQ(pnp_add_device(dev), 0);

	KT_ASSERT(dev->driver == &serial_pnp_driver);
	const int line = line_of(dev);
	KT_ASSERT(line >= 0);
	KT_EXPECT(line != 0);
	KT_EXPECT_EQ(stored(dev), static_cast<unsigned long>(line) + 1);
	struct uart_8250_port *up = serial8250_port(static_cast<unsigned int>(line));
	KT_EXPECT_EQ(up->port.line, static_cast<unsigned int>(line));
	KT_EXPECT_EQ(up->port.iobase, 0xe840UL);
	KT_EXPECT_EQ(up->port.iotype, UPIO_PORT);
	KT_EXPECT_EQ(up->port.irq, 5u);
	KT_EXPECT_EQ(up->port.uartclk, 1843200u);
	KT_EXPECT_EQ(up->port.flags & (UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ),
		     UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ);
	KT_EXPECT(!(up->port.flags & UPF_FIXED_TYPE));
	// Nothing answers on the range, so probing found no chip type.
	KT_EXPECT_EQ(up->port.type, PORT_UNKNOWN);

	KT_EXPECT_EQ(serial_pnp_suspend(dev, pm_message_t{2}), 0);
	KT_EXPECT_EQ(serial_pnp_resume(dev), 0);

	pnp_remove_device(dev);
	KT_EXPECT_EQ(line_of(dev), -1);
	KT_EXPECT_EQ(serial8250_port(static_cast<unsigned int>(line))->port.type, PORT_UNKNOWN);
	KT_EXPECT(same_slot(slot_state(0), console_before));
}

KTEST(serial_pnp, device_without_io_or_memory_is_refused)
{
	const SlotState console_before = slot_state(0);
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc_active("PNP0501", "Communications Port");
	KT_ASSERT(dev);
	KT_ASSERT(pnp_add_irq_resource(dev, 4, 0));
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	KT_EXPECT(dev->driver == nullptr);
	KT_EXPECT_EQ(dev->status, PNP_STATUS_READY);
	KT_EXPECT_EQ(line_of(dev), -1);
	KT_EXPECT_EQ(stored(dev), 0UL);

	// Called directly, the probe names the error the bus saw.
	const struct pnp_device_id id = {"PNP0501", 0};
	KT_EXPECT_EQ(serial_pnp_probe(dev, &id), -ENODEV);
	KT_EXPECT(same_slot(slot_state(0), console_before));
}

KTEST(serial_pnp, calls_without_a_stored_line)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc_active("KTS0001", "Unbound");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	const SlotState console_before = slot_state(0);
	KT_EXPECT_EQ(serial_pnp_suspend(dev, pm_message_t{2}), -ENODEV);
	KT_EXPECT_EQ(serial_pnp_resume(dev), -ENODEV);
	serial_pnp_remove(dev);
	KT_EXPECT(same_slot(slot_state(0), console_before));
}

KTEST(serial_pnp, unknown_device_bound_only_as_a_modem_on_a_legacy_range)
{
	struct Case {
		const char *name;
		unsigned long option_base; // the range its configurations allow
		bool bound;
	};
	constexpr Case cases[] = {
		{"Generic 56K DataFax", 0x3e8, true},
		{"Generic Serial Device", 0x3e8, false},
		{"Voice Modem", 0xe8a0, false},
	};
	const SlotState console_before = slot_state(0);
	// The first case takes legacy slot 2 (0x3e8), which is given back.
	const SlotState legacy_before = slot_state(2);
	KT_ASSERT_EQ(legacy_before.iobase, old_serial_port[2].port);
	const unsigned long legacy_irqflags = serial8250_port(2)->port.irqflags;
	for (const Case &c : cases) {
		PnpTestProtocol protocol;
		KT_ASSERT(protocol.ok());
		struct pnp_dev *dev = protocol.alloc_active("PNPC999", c.name);
		KT_ASSERT(dev);
		KT_ASSERT_EQ(pnp_register_port_resource(dev, 0, c.option_base, c.option_base, 0, 8, 0), 0);
		KT_ASSERT(pnp_add_io_resource(dev, c.option_base, c.option_base + 7, 0));
		KT_ASSERT_EQ(pnp_add_device(dev), 0);
		KT_EXPECT_EQ(dev->driver == &serial_pnp_driver, c.bound);
		const int line = line_of(dev);
		KT_EXPECT_EQ(line >= 0, c.bound);
		if (line >= 0)
			KT_EXPECT_EQ(serial8250_port(static_cast<unsigned int>(line))->port.iobase, c.option_base);
		protocol.finish();
		KT_EXPECT_EQ(line_of(dev), -1);
		if (line == 2)
			KT_EXPECT_EQ(restore_legacy_port(2, legacy_before.dev, legacy_irqflags), 2);
	}
	KT_EXPECT(same_slot(slot_state(0), console_before));
	KT_EXPECT(same_slot(slot_state(2), legacy_before));
}

KTEST(serial_pnp, infrared_port_leaves_a_placeholder_and_is_refused)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc_active("WEC1022", "Consumer IR");
	KT_ASSERT(dev);
	KT_ASSERT(pnp_add_io_resource(dev, 0xe860, 0xe867, 0));
	KT_ASSERT(pnp_add_io_resource(dev, 0xe870, 0xe877, 0));
	KT_ASSERT(pnp_add_io_resource(dev, 0xe880, 0xe887, 0));
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	KT_EXPECT(dev->driver == nullptr);
	KT_EXPECT_EQ(stored(dev), 0UL);

	int placeholder = -1;
	for (unsigned int line = 0; line < UART_NR; line++)
		if (serial8250_port(line)->port.type == PORT_8250_CIR && serial8250_port(line)->port.iobase == 0xe880)
			placeholder = static_cast<int>(line);
	KT_ASSERT(placeholder >= 0);
	struct uart_8250_port *up = serial8250_port(static_cast<unsigned int>(placeholder));
	KT_EXPECT_EQ(up->port.flags & (UPF_FIXED_PORT | UPF_FIXED_TYPE), UPF_FIXED_PORT | UPF_FIXED_TYPE);
	// The unbound device is not its parent, so removing it leaves nothing
	// pointing at it.
	KT_EXPECT(up->port.dev != &dev->dev);
	// Give the slot back for the tests that follow.
	serial8250_unregister_port(placeholder);
	KT_EXPECT_EQ(up->port.type, PORT_UNKNOWN);
}

// Firmware that describes the console's port: the device takes over the
// slot and the console stays on its line through the re-registration.
// Removing the device leaves the slot unconfigured, and so without its
// console, as unregistering gives; the case then registers the legacy
// port again, as the platform device would, to have its console back.
KTEST(serial_pnp, device_describing_the_console_port_takes_it_over)
{
	const SlotState console_before = slot_state(0);
	if (!uart_console(&serial8250_port(0)->port) || console_before.iobase != 0x3f8)
		KT_SKIP("ttyS0 at 0x3f8 carries no enabled console on this boot");
	// The slot may already be a PnP device's of the machine's own (QEMU's
	// namespace describes its serial port): unregistering gives the slot
	// to the legacy platform device all the same.
	struct device *platform = bus_find_device_by_name(&platform_bus_type, nullptr, "serial8250");
	KT_ASSERT(platform);
	put_device(platform);
	struct device *machine_port = console_before.dev != platform ? console_before.dev : nullptr;
	const unsigned long irqflags = serial8250_port(0)->port.irqflags;
	{
		PnpTestProtocol protocol;
		KT_ASSERT(protocol.ok());
		struct pnp_dev *dev = protocol.alloc_active("PNP0501", "Communications Port");
		KT_ASSERT(dev);
		KT_ASSERT(pnp_add_io_resource(dev, 0x3f8, 0x3ff, 0));
		KT_ASSERT(pnp_add_irq_resource(dev, 4, 0));
		KT_ASSERT_EQ(pnp_add_device(dev), 0);
		KT_EXPECT(dev->driver == &serial_pnp_driver);
		KT_EXPECT_EQ(line_of(dev), 0);
		KT_EXPECT_EQ(stored(dev), 1ul);
		KT_EXPECT_EQ(slot_state(0).iobase, 0x3f8ul);
		KT_EXPECT_EQ(slot_state(0).type, console_before.type);
		KT_EXPECT(uart_console(&serial8250_port(0)->port));
	}
	// The device is gone: the slot is the platform device's again, bare.
	const SlotState after = slot_state(0);
	KT_EXPECT_EQ(after.type, static_cast<unsigned int>(PORT_UNKNOWN));
	KT_EXPECT(after.dev == platform);
	KT_EXPECT(!uart_console(&serial8250_port(0)->port));

	KT_ASSERT_EQ(restore_legacy_port(0, platform, irqflags), 0);
	KT_EXPECT(uart_console(&serial8250_port(0)->port));
	if (machine_port) {
		// The machine's own device takes the slot over again, as at boot.
		device_release_driver(machine_port);
		KT_EXPECT_EQ(device_attach(machine_port), 1);
	}
	KT_EXPECT(same_slot(slot_state(0), console_before));
	KT_EXPECT(uart_console(&serial8250_port(0)->port));
}
