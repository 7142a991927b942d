// HyperTransport interrupts over a stand-in function whose interrupt
// capability's index and data registers are emulated: creation bounded by
// the highest definition, the message the architecture writes, and writes
// of only the words that changed.
#include "standin_ktest.h"

#include <acpi/acnamesp.h>
#include <acpi/acpi_bus.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/htirq.h>
#include <asm/io_apic.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/ktest.h>
#include <varno/pci.h>

namespace {

constexpr int HT_POS = 0x60;

// The capability's registers by index, and the writes each index took.
constinit u32 ht_regs[0x40];
constinit int ht_writes[0x40];
constinit u8 ht_index;

bool ht_write(unsigned int devfn, int where, int size, u32 val)
{
	if (where == HT_POS + HT_IRQ_INDEX_REG && size == 1) {
		ht_index = static_cast<u8>(val & 0x3f);
		// The data port shows the selected register.
		pci_standin::put(devfn, HT_POS + HT_IRQ_DATA_REG, 4, ht_regs[ht_index]);
		return false;
	}
	if (where == HT_POS + HT_IRQ_DATA_REG && size == 4) {
		ht_regs[ht_index] = val;
		ht_writes[ht_index]++;
		pci_standin::put(devfn, where, 4, val);
		return false;
	}
	return true;
}

void add_ht_irq_capability(pci_standin::Function &f, unsigned int highest)
{
	for (auto &r : ht_regs)
		r = 0;
	for (auto &w : ht_writes)
		w = 0;
	ht_regs[HT_IRQ_INDEX_MAX] = highest << 16;
	pci_standin::spaces[f.devfn()].on_write = ht_write;
	pci_standin::add_capability(f.devfn(), HT_POS, PCI_CAP_ID_HT);
	f.set_config(HT_POS + 3, 1, HT_CAPTYPE_IRQ);
}

} // namespace

KTEST(pci_htirq, create_write_mask_destroy)
{
	pci_standin::Function f;
	struct pci_dev *dev = f.dev();
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_EQ(ht_create_irq(dev, 0), -EINVAL);
	add_ht_irq_capability(f, 3);
	KT_EXPECT_EQ(pci_find_ht_capability(dev, HT_CAPTYPE_IRQ), HT_POS);
	KT_EXPECT_EQ(ht_create_irq(dev, 4), -EINVAL);
	const int irq = ht_create_irq(dev, 3);
	KT_ASSERT(irq > 0);
	constexpr unsigned int idx = 0x10 + 2 * 3;
	// The first message programs both words, masked.
	KT_EXPECT_EQ(ht_writes[idx], 1);
	KT_EXPECT_EQ(ht_writes[idx + 1], 1);
	KT_EXPECT_EQ(ht_regs[idx] & 0xf8000000u, HT_IRQ_LOW_BASE);
	KT_EXPECT(ht_regs[idx] & HT_IRQ_LOW_IRQ_MASKED);
	KT_EXPECT(irq_get_chip(static_cast<unsigned int>(irq)) == &ht_irq_chip);

	struct ht_irq_msg msg;
	fetch_ht_irq_msg(static_cast<unsigned int>(irq), &msg);
	KT_EXPECT_EQ(msg.address_lo, ht_regs[idx]);
	// Only the high word differs: only it is written.
	msg.address_hi ^= 0x1;
	write_ht_irq_msg(static_cast<unsigned int>(irq), &msg);
	KT_EXPECT_EQ(ht_writes[idx], 1);
	KT_EXPECT_EQ(ht_writes[idx + 1], 2);
	KT_EXPECT_EQ(ht_regs[idx + 1], msg.address_hi);

	struct irq_data *data = irq_get_irq_data(static_cast<unsigned int>(irq));
	KT_ASSERT(data != nullptr);
	unmask_ht_irq(data);
	KT_EXPECT(!(ht_regs[idx] & HT_IRQ_LOW_IRQ_MASKED));
	KT_EXPECT_EQ(ht_writes[idx], 2);
	mask_ht_irq(data);
	const u32 masked_low = ht_regs[idx];
	mask_ht_irq(data);
	KT_EXPECT_EQ(ht_regs[idx], masked_low);
	KT_EXPECT(masked_low & HT_IRQ_LOW_IRQ_MASKED);
	KT_EXPECT_EQ(ht_writes[idx + 1], 2);
	ht_destroy_irq(static_cast<unsigned int>(irq));
	KT_EXPECT(irq_get_handler_data(static_cast<unsigned int>(irq)) == nullptr);
}

// An IO-APIC function without an ACPI companion naming its first GSI is
// refused before the device is touched; x86 would refuse the rest anyway.
KTEST(pci_htirq, ioapic_function_needs_its_gsi_base)
{
	pci_standin::Function f;
	struct pci_dev *dev = f.dev();
	KT_ASSERT(dev != nullptr);
	dev->class_ = 0x080010;
	KT_EXPECT(pci_match_id(ioapic_driver.id_table, dev) != nullptr);
	dev->class_ = 0x080020;
	KT_EXPECT(pci_match_id(ioapic_driver.id_table, dev) != nullptr);
	dev->class_ = 0x080000;
	KT_EXPECT(pci_match_id(ioapic_driver.id_table, dev) == nullptr);
	const u16 cmd = static_cast<u16>(f.config(PCI_COMMAND, 2));
	KT_EXPECT_EQ(ioapic_driver.probe(dev, nullptr), -EINVAL);
	KT_EXPECT_EQ(f.config(PCI_COMMAND, 2), cmd);
	KT_EXPECT_STREQ(ioapic_driver.name, "ioapic");
}

namespace {

constinit bool master_was_set;

bool note_master(unsigned int, int where, int size, u32 val)
{
	if (where == PCI_COMMAND && size == 2 && (val & PCI_COMMAND_MASTER))
		master_was_set = true;
	return true;
}

} // namespace

// With a companion whose "_GSB" names its first GSI, the function is
// enabled and its window claimed; x86 then refuses the controller, and
// every step is undone: the function ends disabled and bound to nothing.
KTEST(pci_htirq, ioapic_refused_by_the_platform_is_left_as_found)
{
	pci_standin::Function f;
	struct pci_dev *dev = f.dev();
	KT_ASSERT(dev != nullptr);
	dev->class_ = 0x080010;
	const struct acpi_node_object objects[] = {{"_GSB", ACPI_TYPE_INTEGER, 24, nullptr, 0, nullptr}};
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node node = {{'A', 'P', 'I', 'C'}, &root, objects, 1};
	struct acpi_device companion;
	memset(&companion, 0, sizeof(companion));
	companion.handle = &node;
	dev->dev.acpi_node = &companion;
	master_was_set = false;
	pci_standin::spaces[f.devfn()].on_write = note_master;
	const u16 cmd = static_cast<u16>(f.config(PCI_COMMAND, 2));
	KT_EXPECT_EQ(ioapic_driver.probe(dev, nullptr), -ENODEV);
	// It got as far as bus mastering before the platform said no.
	KT_EXPECT(master_was_set);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
	KT_EXPECT(!(f.config(PCI_COMMAND, 2) & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO)));
	KT_EXPECT_EQ(f.config(PCI_COMMAND, 2) & ~static_cast<u32>(PCI_COMMAND_MASTER), static_cast<u32>(cmd & ~PCI_COMMAND_MASTER));
	KT_EXPECT(pci_get_drvdata(dev) == nullptr);
	dev->dev.acpi_node = nullptr;
}
