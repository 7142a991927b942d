// The PCI serial boards QEMU gives (one, two or four 16550A ports behind
// one I/O BAR, known by class alone): the ports the board guess finds and
// where they are, a table row that repeats the guess, a board number past
// the table, suspend and resume, and the steps of bus-error recovery.
#include "8250.h"

#include <varno/8250_pci.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>

#include <asm/io.h>

namespace {

// QEMU's PCI serial boards: the vendor and, by device, the port count.
constexpr u16 QEMU_SERIAL_VENDOR = 0x1b36;
struct qemu_board {
	u16 device;
	unsigned int ports;
};
constexpr qemu_board qemu_boards[] = {{0x0002, 1}, {0x0003, 2}, {0x0004, 4}};

// The first QEMU serial board, with a reference, and its port count.
struct pci_dev *find_board(unsigned int *ports)
{
	for (const qemu_board &b : qemu_boards) {
		struct pci_dev *dev = pci_get_device(QEMU_SERIAL_VENDOR, b.device, nullptr);
		if (dev) {
			*ports = b.ports;
			return dev;
		}
	}
	return nullptr;
}

struct serial_private *card(struct pci_dev *dev) { return static_cast<struct serial_private *>(pci_get_drvdata(dev)); }

// The class row the PCI core bound the board with.
const struct pci_device_id *bound_row(struct pci_dev *dev) { return pci_match_id(serial_pci_driver.id_table, dev); }

// Every port of the card sits 8 bytes after the last in BAR 0, runs at
// 1.8432 MHz on the card's interrupt and was found to be a 16550A.
void expect_ports_in_bar0(struct ktest *__kt, struct pci_dev *dev, unsigned int ports)
{
	struct serial_private *priv = card(dev);
	KT_ASSERT(priv != nullptr);
	// Ports beyond the driver's free slots fail to register and end the
	// loop; those before them stay.
	unsigned int taken = 0;
	for (unsigned int line = 0; line < nr_uarts; line++) {
		struct uart_8250_port *up = serial8250_port(line);
		if (up && up->port.type != PORT_UNKNOWN && up->port.dev != &dev->dev)
			taken++;
	}
	const unsigned int room = nr_uarts - taken;
	KT_ASSERT_EQ(priv->nr, ports < room ? ports : room);
	ports = priv->nr;
	for (unsigned int i = 0; i < ports; i++) {
		KT_ASSERT(priv->line[i] >= 0);
		struct uart_8250_port *up = serial8250_port(static_cast<unsigned int>(priv->line[i]));
		KT_ASSERT(up != nullptr);
		KT_EXPECT_EQ(up->port.iobase, static_cast<unsigned long>(pci_resource_start(dev, 0) + 8 * i));
		KT_EXPECT_EQ(up->port.iotype, UPIO_PORT);
		KT_EXPECT_EQ(up->port.uartclk, 1843200u);
		KT_EXPECT_EQ(up->port.irq, dev->irq);
		KT_EXPECT_EQ(up->port.type, PORT_16550A);
		KT_EXPECT(up->port.flags & UPF_SHARE_IRQ);
		KT_EXPECT(up->port.dev == &dev->dev);
	}
}

} // namespace

// Each card family gets its row of the quirk table, searched in order:
// rows with subsystem ids before the vendor's catch-all, everything else
// the default placement of the last row.
KTEST(serial_pci, quirk_rows_are_chosen_by_ids_in_order)
{
	struct row {
		u16 vendor, device, subvendor, subdevice;
		bool probe, init, exit, default_setup, last;
	};
	const row rows[] = {
		{0x1409, 0x7168, 0x1409, 0x4075, true, true, false, false, false},
		{0x1409, 0x1234, 0x0000, 0x0000, false, false, false, false, false},
		{0x1093, 0xd2b0, 0x0000, 0x0000, false, true, true, true, false},
		{0x1093, 0x70e2, 0x0000, 0x0000, false, true, true, false, false},
		{0x10b5, 0x9050, 0xd84d, 0x4055, false, true, true, true, false},
		{0x10b5, 0x9050, 0x1234, 0x5678, false, false, false, true, true},
		{0x8086, 0x0f0a, 0x0000, 0x0000, false, false, false, false, false},
		{0x8086, 0x0936, 0x0000, 0x0000, false, false, false, true, false},
		{0x9710, 0x9900, 0xa000, 0x3002, false, true, false, false, false},
		{0x1b36, 0x0003, 0x1af4, 0x1100, false, false, false, true, true},
	};
	struct pci_dev any{};
	any.vendor = 0xfffe;
	const struct pci_serial_quirk *last = find_quirk(&any);
	KT_ASSERT(last != nullptr);
	KT_EXPECT_EQ(last->vendor, PCI_ANY);
	for (const row &r : rows) {
		struct pci_dev dev{};
		dev.vendor = r.vendor;
		dev.device = r.device;
		dev.subsystem_vendor = r.subvendor;
		dev.subsystem_device = r.subdevice;
		const struct pci_serial_quirk *q = find_quirk(&dev);
		KT_ASSERT(q != nullptr);
		KT_EXPECT_EQ(q->probe != nullptr, r.probe);
		KT_EXPECT_EQ(q->init != nullptr, r.init);
		KT_EXPECT_EQ(q->exit != nullptr, r.exit);
		KT_EXPECT_EQ(q->setup == pci_default_setup, r.default_setup);
		KT_EXPECT_EQ(q == last, r.last);
	}
}

// A board number beyond the table is refused before the card is touched.
KTEST(serial_pci, board_number_past_the_table_is_refused)
{
	struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (!dev)
		KT_SKIP("no PCI functions on this machine");
	const int enabled = atomic_read(&dev->enable_cnt);
	struct pci_device_id row = PCI_DEVICE_DATA(dev->vendor, dev->device, pbn_count);
	KT_EXPECT_EQ(pciserial_init_one(dev, &row), -EINVAL);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), enabled);
	pci_dev_put(dev);
}

// A function of another class gets no guessed board.
KTEST(serial_pci, guess_refuses_other_classes)
{
	struct pci_dev *host = pci_get_class(0x060000, nullptr);
	if (!host)
		KT_SKIP("no PCI host bridge on this machine");
	pciserial_board board = pci_boards[pbn_default];
	KT_EXPECT_EQ(serial_pci_guess_board(host, &board), -ENODEV);
	KT_EXPECT_EQ(board.num_ports, 1u);
	struct pci_device_id row = PCI_DEVICE_DATA(host->vendor, host->device, pbn_default);
	const int enabled = atomic_read(&host->enable_cnt);
	// The probe's last disable turns bus mastering off: the bridge gets
	// its command register back afterwards.
	u16 cmd = 0;
	pci_read_config_word(host, PCI_COMMAND, &cmd);
	KT_EXPECT_EQ(pciserial_init_one(host, &row), -ENODEV);
	// The failed probe disabled what it enabled.
	KT_EXPECT_EQ(atomic_read(&host->enable_cnt), enabled);
	pci_write_config_word(host, PCI_COMMAND, cmd);
	pci_dev_put(host);
}

KTEST(serial_pci, class_only_board_gets_its_guessed_ports)
{
	unsigned int ports = 0;
	struct pci_dev *dev = find_board(&ports);
	if (!dev)
		KT_SKIP("no QEMU PCI serial board on this machine");
	KT_EXPECT(dev->driver == &serial_pci_driver);
	const struct pci_device_id *row = bound_row(dev);
	KT_ASSERT(row != nullptr);
	KT_EXPECT_EQ(row->driver_data, static_cast<unsigned long>(pbn_default));
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 1);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	KT_EXPECT(cmd & PCI_COMMAND_IO);
	expect_ports_in_bar0(__kt, dev, ports);
	pci_dev_put(dev);
}

// A table row whose board is what the guess finds still binds the card
// (with a report that the row is redundant); removal unregisters the ports
// and disables the card, and binding by the class row again restores it.
KTEST(serial_pci, redundant_row_still_binds_and_removal_undoes_it)
{
	unsigned int ports = 0;
	struct pci_dev *dev = find_board(&ports);
	if (!dev)
		KT_SKIP("no QEMU PCI serial board on this machine");
	KT_ASSERT(card(dev) != nullptr);
	const struct pci_device_id *class_row = bound_row(dev);
	KT_ASSERT(class_row != nullptr);
	const int first_line = card(dev)->line[0];

	pciserial_remove_one(dev);
	KT_EXPECT(card(dev) == nullptr);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
	KT_EXPECT_EQ(serial8250_port(static_cast<unsigned int>(first_line))->port.type, PORT_UNKNOWN);

	const pci_board_num_t same[] = {pbn_default, pbn_b0_1_115200, pbn_b0_2_115200, pbn_default, pbn_b0_4_115200};
	struct pci_device_id row = PCI_DEVICE_DATA(dev->vendor, dev->device, same[ports]);
	KT_EXPECT_EQ(pciserial_init_one(dev, &row), 0);
	expect_ports_in_bar0(__kt, dev, ports);
	pciserial_remove_one(dev);

	KT_ASSERT_EQ(pciserial_init_one(dev, class_row), 0);
	expect_ports_in_bar0(__kt, dev, ports);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 1);
	pci_dev_put(dev);
}

// Suspend puts the lines to sleep and saves the header; resume enables
// the card again and wakes its lines, whose registers answer.
KTEST(serial_pci, suspend_and_resume_keep_the_ports)
{
	unsigned int ports = 0;
	struct pci_dev *dev = find_board(&ports);
	if (!dev)
		KT_SKIP("no QEMU PCI serial board on this machine");
	KT_ASSERT(card(dev) != nullptr);
	KT_EXPECT_EQ(pciserial_suspend_one(dev, pm_message_t{2}), 0);
	KT_EXPECT(dev->state_saved);
	KT_EXPECT_EQ(pciserial_resume_one(dev), 0);
	KT_EXPECT(!dev->state_saved);
	// One enable still, which removal undoes.
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 1);
	expect_ports_in_bar0(__kt, dev, ports);
	const u16 scratch = static_cast<u16>(pci_resource_start(dev, 0) + UART_SCR);
	outb(0x5a, scratch);
	KT_EXPECT_EQ(inb(scratch), 0x5a);
	pci_dev_put(dev);
}

// A permanent failure disconnects; a frozen channel asks for a reset,
// after which the card is enabled again and its ports resumed.
KTEST(serial_pci, bus_error_recovery_steps)
{
	unsigned int ports = 0;
	struct pci_dev *dev = find_board(&ports);
	if (!dev)
		KT_SKIP("no QEMU PCI serial board on this machine");
	const struct pci_error_handlers *eh = serial_pci_driver.err_handler;
	KT_ASSERT(eh != nullptr);
	KT_EXPECT_EQ(eh->error_detected(dev, pci_channel_io_perm_failure), PCI_ERS_RESULT_DISCONNECT);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 1);
	pci_save_state(dev);
	KT_EXPECT_EQ(eh->error_detected(dev, pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
	KT_EXPECT_EQ(eh->slot_reset(dev), PCI_ERS_RESULT_RECOVERED);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 1);
	eh->resume(dev);
	expect_ports_in_bar0(__kt, dev, ports);
	pci_dev_put(dev);
}
